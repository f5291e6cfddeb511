// Start-up of the real worker binary: exit codes and the exact stderr lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "worker_process.h"

namespace zavik::worker::testing {
namespace {

struct Outcome {
  int code;
  std::string err;
  std::vector<std::string> frames;
};

// Runs the worker with `env`, writes `input` (then closes stdin) and collects everything.
Outcome run(const std::map<std::string, std::string>& env, std::string_view input = "",
            const std::vector<std::string>& args = {}) {
  WorkerProcess w(args, env);
  w.write(input);
  w.close_stdin();
  Outcome o;
  o.code = w.wait_exit();
  o.err = w.stderr_text();
  o.frames = w.remaining_frames();
  return o;
}

TEST(WorkerStartup, CrashSwitchExitsAt70WithoutReadingAnything) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--crash-on-start"}, {"serve", "--crash-on-start", "extra"}}) {
    auto o = run({}, "", args);
    EXPECT_EQ(o.code, 70);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.frames.empty());
  }
  // Case matters: anything else is ignored, and the missing configuration is reported.
  auto o = run({}, "", {"--Crash-On-Start"});
  EXPECT_EQ(o.code, 64);
  EXPECT_EQ(o.err, "worker configuration failed: missing ZAVIK_WORKER_AUTH_FILE\n");
}

TEST(WorkerStartup, EachMissingVariableIsNamedInOrder) {
  WorkerSandbox sb;
  EXPECT_EQ(run({}).err, "worker configuration failed: missing ZAVIK_WORKER_AUTH_FILE\n");
  const char* required[] = {"ZAVIK_WORKER_ID",         "ZAVIK_WORKER_TENANT_ID",
                            "ZAVIK_WORKER_USER_ID",    "ZAVIK_WORKER_ROLE",
                            "ZAVIK_WORKER_MEMBERSHIP_VERSION", "ZAVIK_WORKER_PROJECT_ID",
                            "ZAVIK_WORKER_PROJECT_ROOT",       "ZAVIK_WORKER_ROOT_FINGERPRINT",
                            "ZAVIK_WORKER_SESSION_STORE"};
  for (const char* name : required) {
    auto env = sb.env;
    env.erase(name);
    // A valid first line is waiting: it must not be read, and no store may appear.
    auto o = run(env, sb.initialize_line() + "\n");
    EXPECT_EQ(o.code, 64) << name;
    EXPECT_EQ(o.err, "worker configuration failed: missing " + std::string(name) + "\n");
    EXPECT_TRUE(o.frames.empty());
  }
  // A value that is not valid UTF-8 counts as missing.
  auto env = sb.env;
  env["ZAVIK_WORKER_ROLE"] = "own\xff";
  EXPECT_EQ(run(env).err, "worker configuration failed: missing ZAVIK_WORKER_ROLE\n");
  EXPECT_FALSE(std::filesystem::exists(sb.store));
}

TEST(WorkerStartup, AuthTokenFileFailures) {
  WorkerSandbox sb;
  struct Case {
    std::string content;  // empty name: the file does not exist
    bool create;
    std::string err;
  } cases[] = {
      {"", false, "worker configuration failed: No such file or directory (os error 2)\n"},
      {"tok\xff\xfe", true, "worker configuration failed: stream did not contain valid UTF-8\n"},
      // An empty token is refused: it would let anyone in.
      {" \t\r\n \xe2\x80\x83\n", true, "worker configuration failed: auth token is empty\n"},
  };
  for (const auto& c : cases) {
    auto env = sb.env;
    auto path = sb.dir / "token-case";
    std::filesystem::remove(path);
    if (c.create) sb.write_file("token-case", c.content);
    env["ZAVIK_WORKER_AUTH_FILE"] = path.string();
    auto o = run(env, sb.initialize_line() + "\n");
    EXPECT_EQ(o.code, 64);
    EXPECT_EQ(o.err, c.err);
  }
  auto env = sb.env;
  env["ZAVIK_WORKER_AUTH_FILE"] = sb.dir.string();  // a folder cannot be read as a file
  EXPECT_EQ(run(env).err, "worker configuration failed: Is a directory (os error 21)\n");
}

// Makes a folder refuse new files for as long as it lives. Permission bits do not stop root, so
// as root the folder is made immutable instead (the flag that `chattr +i` sets). `reason` says
// why neither worked, when the folder still takes files.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path path) : path_(std::move(path)) {
    if (::geteuid() == 0) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      }
      if (fd >= 0) ::close(fd);
      if (!immutable_) reason = "this file system cannot make a folder immutable";
    } else {
      std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    if (reason.empty() && std::ofstream(path_ / "probe").is_open()) {
      std::filesystem::remove(path_ / "probe");
      reason = "the folder still takes new files";
    }
  }
  ~UnwritableFolder() {
    if (immutable_) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  std::string reason;

 private:
  std::filesystem::path path_;
  bool immutable_ = false;
};

// A store folder that takes no new files is a store failure that names the folder, whether the
// store is new or already there; it is not a model configuration failure.
TEST(WorkerStartup, StoreFolderThatCannotBeWrittenIsNamed) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing store" : "new store");
    WorkerSandbox sb;
    const std::filesystem::path folder = sb.dir / "store-folder";
    std::filesystem::create_directories(folder);
    auto env = sb.env;
    env["ZAVIK_WORKER_SESSION_STORE"] = (folder / "sessions.db").string();
    if (existing) {
      auto first = run(env, sb.initialize_line() + "\n");
      ASSERT_EQ(first.code, 0) << first.err;
      ASSERT_TRUE(std::filesystem::exists(folder / "sessions.db"));
    }
    UnwritableFolder unwritable(folder);
    if (!unwritable.reason.empty()) GTEST_SKIP() << "cannot make a folder unwritable: " << unwritable.reason;
    auto o = run(env, sb.initialize_line() + "\n");
    EXPECT_EQ(o.code, 64);
    EXPECT_EQ(o.err, "worker startup failed: session store folder is not writable: " +
                         std::filesystem::canonical(folder).string() + "\n");
    EXPECT_TRUE(o.frames.empty());
  }
}

// A model configuration document: the three required texts, `members`, and `grant`.
std::string model_doc(std::string_view members, std::string_view grant = kGrantJson) {
  std::string d = R"({"provider":"openai","baseUrl":"https://api.example.com","modelId":"m")";
  if (!members.empty()) d += "," + std::string(members);
  d += R"(,"permissionGrant":)" + std::string(grant) + "}";
  return d;
}

// A tool descriptor object with every required key; `extra` members replace or add keys.
std::string tool_json(std::string_view extra = "") {
  std::string t = R"({"toolId":"read_file","version":"1","inputSchema":{},"outputSchema":null,)"
                  R"("sideEffect":"read_only","idempotency":"intrinsic","recovery":"retry_same_key",)"
                  R"("cancellation":"cooperative","approvalClass":"routine","timeoutMs":30000)";
  if (!extra.empty()) t += "," + std::string(extra);
  return t + "}";
}

TEST(WorkerStartup, ModelConfigurationDocumentFailures) {
  WorkerSandbox sb;
  std::string grant(kGrantJson);
  std::string bad_source = grant;
  bad_source.replace(bad_source.find("\"control_plane\""), 15, "\"Control_plane\"");
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing provider"},
      {"[1,2]", "missing provider"},
      {R"({"provider":"openai","baseUrl":"https://api.example.com","modelId":7})",
       "missing modelId"},
      {R"({"provider":"openai","baseUrl":"https://api.example.com","modelId":"m"})",
       "missing permissionGrant"},
      // Capabilities are read before the grant, whose {} would fail too.
      {R"({"provider":"openai","baseUrl":"https://api.example.com","modelId":"m","capabilities":["text","video"],"permissionGrant":{}})",
       "unknown variant `video`, expected one of `text`, `image`, `audio`, `tools`, `reasoning`"},
      {model_doc(R"("capabilities":["text","Text"])"),
       "unknown variant `Text`, expected one of `text`, `image`, `audio`, `tools`, `reasoning`"},
      {model_doc(R"("capabilities":"text")"), "invalid type: string \"text\", expected a sequence"},
      {R"({"provider":"openai","baseUrl":"https://api.example.com","modelId":"m","permissionGrant":"x"})",
       "invalid type: string \"x\", expected struct PermissionGrant"},
      {model_doc("", "{}"), "missing field `grantId`"},
      {model_doc("", bad_source),
       "unknown variant `Control_plane`, expected `authenticated_user` or `control_plane`"},
      // Tools are read first of the three records: a broken list hides a missing grant.
      {R"({"provider":"openai","baseUrl":"https://api.example.com","modelId":"m","tools":5})",
       "invalid type: integer `5`, expected a sequence"},
      {model_doc(R"("tools":[)" + tool_json() + "," + tool_json(R"("timeoutMs":1.5)") + "]"),
       "invalid type: floating point `1.5`, expected u64"},
      {model_doc(R"("tools":[{"toolId":"t","sideEffect":"Destructive"}])"),
       "unknown variant `Destructive`, expected one of `read_only`, `project_mutation`, "
       "`external_mutation`, `destructive`"},
      {model_doc(R"("tools":[{"toolId":"t"}],"capabilities":["video"])"),
       "missing field `version`"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"", "expected value at line 1 column 1"},
  };
  for (const auto& [doc, text] : cases) {
    auto env = sb.env;
    env["ZAVIK_WORKER_MODEL_CONFIG"] = sb.write_file("model.json", doc).string();
    auto o = run(env, sb.initialize_line() + "\n");
    EXPECT_EQ(o.code, 64) << doc;
    EXPECT_EQ(o.err, "worker configuration failed: " + text + "\n") << doc;
  }
  auto env = sb.env;
  env["ZAVIK_WORKER_MODEL_CONFIG"] = (sb.dir / "absent.json").string();
  EXPECT_EQ(run(env).err, "worker configuration failed: No such file or directory (os error 2)\n");
}

TEST(WorkerStartup, InputEndingBeforeTheFirstLineExitsAt65WithoutTouchingTheStore) {
  WorkerSandbox sb;
  auto o = run(sb.env, "");
  EXPECT_EQ(o.code, 65);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.frames.empty());
  EXPECT_FALSE(std::filesystem::exists(sb.store));
  // A first line that is not UTF-8 is a read failure too.
  auto bad = run(sb.env, "{\"id\":\"\xff\"}\n");
  EXPECT_EQ(bad.code, 65);
  EXPECT_EQ(bad.err, "");
  EXPECT_TRUE(bad.frames.empty());
}

TEST(WorkerStartup, BindingChecksFailAfterTheFirstLine) {
  WorkerSandbox sb;
  std::filesystem::create_directories(sb.project_root / "data");
  std::filesystem::create_symlink(sb.project_root, sb.dir / "link-to-root");
  std::string upper = sb.fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* var;
    std::string value;
    std::string err;
  } cases[] = {
      {"ZAVIK_WORKER_TENANT_ID", "   ", "worker model configuration is invalid"},
      {"ZAVIK_WORKER_MEMBERSHIP_VERSION", "\xe3\x80\x80", "worker model configuration is invalid"},
      {"ZAVIK_WORKER_PROJECT_ROOT", (sb.dir / "absent").string(), "project root is invalid"},
      {"ZAVIK_WORKER_ROOT_FINGERPRINT", upper, "project root fingerprint does not match"},
      {"ZAVIK_WORKER_SESSION_STORE", (sb.project_root / "data" / "s.db").string(),
       "session store must be outside the project root"},
      {"ZAVIK_WORKER_SESSION_STORE", (sb.dir / "link-to-root" / "s.db").string(),
       "session store must be outside the project root"},
      {"ZAVIK_WORKER_SESSION_STORE", (sb.dir / "no-such-folder" / "s.db").string(),
       "project root is invalid"},
  };
  for (const auto& c : cases) {
    auto env = sb.env;
    env[c.var] = c.value;
    auto o = run(env, sb.initialize_line() + "\n");
    EXPECT_EQ(o.code, 64) << c.var << "=" << c.value;
    EXPECT_EQ(o.err, "worker startup failed: " + c.err + "\n") << c.var << "=" << c.value;
    EXPECT_TRUE(o.frames.empty());
  }
}

TEST(WorkerStartup, ModelValuesAreCheckedWhenTheStateIsBuilt) {
  WorkerSandbox sb;
  const std::string docs[] = {
      R"({"provider":"openai","baseUrl":"http://api.example.com","modelId":"m","permissionGrant":)" +
          std::string(kGrantJson) + "}",
      R"({"provider":"openai","baseUrl":"https://api.example.com","modelId":"  ","permissionGrant":)" +
          std::string(kGrantJson) + "}",
      model_doc(R"("capabilities":["image"])"),
      model_doc(R"("capabilities":[])"),
      model_doc(R"("contextWindowTokens":0)"),
      model_doc(R"("inputUsdPerMillionTokens":-1)"),
  };
  for (const std::string& doc : docs) {
    auto env = sb.env;
    env["ZAVIK_WORKER_MODEL_CONFIG"] = sb.write_file("model.json", doc).string();
    auto o = run(env, sb.initialize_line() + "\n");
    EXPECT_EQ(o.code, 64) << doc;
    EXPECT_EQ(o.err, "worker startup failed: worker model configuration is invalid\n") << doc;
    EXPECT_FALSE(std::filesystem::exists(sb.store)) << doc;  // refused before any file
  }
  // The same document with "text" among its capabilities (in the one-key object form) passes
  // the checks and gets as far as the tool executor, after the store is opened; the grant is
  // not signed with this worker's key, so it stops there.
  auto env = sb.env;
  env["ZAVIK_WORKER_MODEL_CONFIG"] =
      sb.write_file("model.json", model_doc(R"("tools":[)" + tool_json() +
                                            R"(],"capabilities":["image",{"text":null}])"))
          .string();
  auto o = run(env, sb.initialize_line() + "\n");
  EXPECT_EQ(o.code, 64) << o.err;
  EXPECT_EQ(o.err, "worker startup failed: worker model configuration is invalid\n");
  EXPECT_TRUE(std::filesystem::exists(sb.store));
}

TEST(WorkerStartup, StoreIsBackedUpAndBoundToItsProject) {
  WorkerSandbox sb;
  auto backup = sb.store;
  backup.replace_extension("preflight.bak");

  // A first start creates the store and backs up the new, empty store.
  auto first = run(sb.env, sb.initialize_line() + "\n");
  EXPECT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(first.frames.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(sb.store));
  EXPECT_TRUE(std::filesystem::exists(backup));

  // A second start against the existing store backs it up before opening it, replacing the
  // old backup, and serves requests.
  std::filesystem::remove(backup);
  auto again = run(sb.env, sb.initialize_line() + "\n");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.frames.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(backup));
  EXPECT_FALSE(std::filesystem::exists(backup.string() + ".tmp"));

  // The same store under another project id is refused with the store's own text, and the
  // last good backup stays.
  auto before = std::filesystem::file_size(backup);
  auto env = sb.env;
  env["ZAVIK_WORKER_PROJECT_ID"] = "proj_other";
  auto other = run(env, sb.initialize_line() + "\n");
  EXPECT_EQ(other.code, 64);
  EXPECT_EQ(other.err,
            "worker startup failed: session store binding does not match worker scope\n");
  EXPECT_TRUE(other.frames.empty());
  EXPECT_TRUE(std::filesystem::exists(backup));
  EXPECT_EQ(std::filesystem::file_size(backup), before);
}

}  // namespace
}  // namespace zavik::worker::testing
