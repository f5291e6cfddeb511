/*
 * Tests the core status report and how it is served. build_core_status builds the report from a
 * runtime-ownership record, a tool probe and a timestamp. tool_on_path looks a bare name up in a
 * PATH string. The command-line driver and talvo_quor_core_status read PATH from a given
 * environment, probe the tools and serve the report. The k constants are the exact blocker and
 * warning texts the report may carry. The builder tests fix the full wire text and the rules that
 * derive blockers, warnings and readiness flags. The driver tests plant stub executables and
 * look-alikes in scratch folders and check what the probe finds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core_support.h"
#include "json/parse.h"
#include "json/writer.h"
#include "platform/environment.h"
#include "talvo/shell/core_status.h"

namespace talvo::shell {
namespace {

namespace fs = std::filesystem;
using testing::DriverRun;
using testing::ScratchFolder;

const std::string kQuorc = "quorc is not available on PATH";
const std::string kQuorpack = "quorpack is not available on PATH";
const std::string kMsvc = "MSVC build tools are not available on PATH";
const std::string kNotWired =
    "Quor Core runtime facade is callable from Vessa but is not wired to "
    "storage/workflow/policy/audit/adapter/verifier/context/engine/memory/approval execution yet";
const std::string kOwnership =
    "Quor Core direct API ownership is disabled until it can append the Node audit hash chain atomically";
const std::string kQuorup = "quorup is not available on PATH";

// Keeps the array's order, so comparing the result against a vector also checks the order of
// blockers and warnings.
std::vector<std::string> texts(const json::Value* array) {
  std::vector<std::string> out;
  for (const json::Value& v : array->as_array()) out.push_back(v.as_string());
  return out;
}

// Starts from the store's real ownership record and overrides only the wired and implemented
// flags.
core::CoreRuntimeOwnership ownership(bool wired, bool implemented = true) {
  core::CoreRuntimeOwnership o = core::CoreStore::core_runtime_ownership();
  o.runtime_wired = wired;
  o.contracts_implemented = implemented;
  return o;
}

TEST(CoreStatus, FullReplyTextInMemberOrder) {
  // The probe fields, as the rows below show, are quorc, quorpack, quorup, cl and link in that
  // order. This probe has everything but link.
  CoreToolProbe all{true, true, true, true, false};
  std::string text = json::to_string(build_core_status(core::CoreStore::core_runtime_ownership(), all, 1234));
  const std::string file = R"({"exists":true,"relativePath":"crates/talvo-core/src/)";
  // Members appear in alphabetical order at every level, and the shared file prefix is reused for
  // each contract path. With the default ownership not wired, ready and available are false, and
  // kNotWired leads the blockers.
  EXPECT_EQ(text,
            R"({"activeBackend":"node_runtime","available":false,"blockers":[")" + kNotWired + R"(",")" + kOwnership +
                R"("],"checkedAt":"unix_ms:1234","contracts":{"files":{)"
                R"("adapter":)" + file + R"(adapters.cc"},"approval":)" + file + R"(approval.cc"},"audit":)" + file +
                R"(audit.cc"},"context":)" + file + R"(context.cc"},"engine":)" + file + R"(engine.cc"},"memory":)" +
                file + R"(memory.cc"},"policy":)" + file + R"(policy.cc"},"storage":)" + file +
                R"(storage.cc"},"verifier":)" + file + R"(verifier.cc"},"workflow":)" + file + R"(workflow.cc"}},)"
                R"("implemented":{"adapter":true,"approval":true,"audit":true,"context":true,"engine":true,)"
                R"("memory":true,"policy":true,"storage":true,"verifier":true,"workflow":true},"ready":false,)"
                R"("required":["storage","workflow","policy","audit","adapter","verifier","context","engine",)"
                R"("memory","approval"]},"facadeToolchainAvailable":false,"fallbackBackend":"node_runtime",)"
                R"("manifest":{"exists":true,"relativePath":"crates/talvo-core/CMakeLists.txt"},"notes":[)"
                R"("Desktop Vessa mode serves this Quor Core status locally from the linked talvo-core library.",)"
                R"("Every production API request forwards through the Node authentication and audit boundary.",)"
                R"("Quor Core direct ownership remains disabled until its writes can append the audit hash chain )"
                R"(atomically."],"runtime":{"facade":true,"files":{"facade":)" + file +
                R"(runtime.cc"}},"wired":false},"targetBackend":"quor_core","toolchainReady":true,)"
                R"("tools":{"msvc":true,"quorc":true,"quorpack":true,"quorup":true},"warnings":[]})");
}

TEST(CoreStatus, BuilderDerivesFlagsBlockersAndWarnings) {
  struct Row {
    const char* what;
    CoreToolProbe tools;
    core::CoreRuntimeOwnership owner;
    std::vector<std::string> blockers;
    std::vector<std::string> warnings;
    bool toolchain_ready;
    bool facade_available;
    bool contracts_ready;
    std::string tools_text;
  };
  // The rows expect the following rules. A missing quorc, quorpack or compiler (cl and link both
  // absent) each adds its own blocker, and toolchainReady needs all three. kNotWired appears only
  // when that toolchain is ready but the runtime is not wired. kOwnership is always present. A
  // missing quorup only adds a warning. facadeToolchainAvailable needs a ready toolchain and
  // wiring. contracts.ready needs wiring and implemented contracts.
  const Row rows[] = {
      {"no tool", {}, ownership(false), {kQuorc, kQuorpack, kMsvc, kOwnership}, {kQuorup}, false, false, false,
       R"({"msvc":false,"quorc":false,"quorpack":false,"quorup":false})"},
      {"all five", {true, true, true, true, true}, ownership(false), {kNotWired, kOwnership}, {}, true, false, false,
       R"({"msvc":true,"quorc":true,"quorpack":true,"quorup":true})"},
      {"link without cl", {true, true, true, false, true}, ownership(false), {kNotWired, kOwnership}, {}, true, false,
       false, R"({"msvc":true,"quorc":true,"quorpack":true,"quorup":true})"},
      {"only quorup missing", {true, true, false, true, false}, ownership(false), {kNotWired, kOwnership}, {kQuorup},
       true, false, false, R"({"msvc":true,"quorc":true,"quorpack":true,"quorup":false})"},
      {"only msvc missing", {true, true, true, false, false}, ownership(false), {kMsvc, kOwnership}, {}, false, false,
       false, R"({"msvc":false,"quorc":true,"quorpack":true,"quorup":true})"},
      {"wired, all tools", {true, true, true, true, false}, ownership(true), {kOwnership}, {}, true, true, true,
       R"({"msvc":true,"quorc":true,"quorpack":true,"quorup":true})"},
      {"wired, quorpack missing", {true, false, true, true, false}, ownership(true), {kQuorpack, kOwnership}, {},
       false, false, true, R"({"msvc":true,"quorc":true,"quorpack":false,"quorup":true})"},
      {"wired, contracts not implemented", {true, true, true, true, false}, ownership(true, false), {kOwnership}, {},
       true, true, false, R"({"msvc":true,"quorc":true,"quorpack":true,"quorup":true})"},
  };
  for (const Row& r : rows) {
    json::Value reply = build_core_status(r.owner, r.tools, 7);
    EXPECT_EQ(texts(reply.get("blockers")), r.blockers) << r.what;
    EXPECT_EQ(texts(reply.get("warnings")), r.warnings) << r.what;
    EXPECT_EQ(reply.get("toolchainReady")->as_bool(), r.toolchain_ready) << r.what;
    EXPECT_EQ(reply.get("facadeToolchainAvailable")->as_bool(), r.facade_available) << r.what;
    EXPECT_EQ(reply.get("contracts")->get("ready")->as_bool(), r.contracts_ready) << r.what;
    EXPECT_EQ(reply.get("runtime")->get("wired")->as_bool(), r.owner.runtime_wired) << r.what;
    // The report never claims to be available, whatever the probe and ownership.
    EXPECT_EQ(reply.get("available")->as_bool(), false) << r.what;
    EXPECT_EQ(json::to_string(*reply.get("tools")), r.tools_text) << r.what;
    // Every module's implemented flag mirrors the single contracts_implemented value.
    for (const auto& [module, implemented] : reply.get("contracts")->get("implemented")->as_object()) {
      EXPECT_EQ(implemented.as_bool(), r.owner.contracts_implemented) << r.what << " " << module;
    }
  }
}

// checkedAt is "unix_ms:" followed by plain decimal digits. Zero gives "unix_ms:0", and the
// largest uint64_t prints all 20 digits without wrapping or an exponent.
TEST(CoreStatus, CheckedAtIsPlainDecimalMilliseconds) {
  CoreToolProbe none;
  EXPECT_EQ(build_core_status(ownership(false), none, 0).get("checkedAt")->as_string(), "unix_ms:0");
  EXPECT_EQ(build_core_status(ownership(false), none, 18446744073709551615u).get("checkedAt")->as_string(),
            "unix_ms:18446744073709551615");
}

TEST(CoreStatus, EveryReportedFileExistsInTheSourceTree) {
  json::Value reply = build_core_status(ownership(false), {}, 1);
  std::vector<std::string> paths;
  // The recursive lambda takes itself as a parameter so it can call itself. It descends only into
  // objects, which is where every relativePath value sits.
  auto walk = [&](auto&& self, const json::Value& v) -> void {
    if (v.is_object()) {
      for (const auto& [key, member] : v.as_object()) {
        if (key == "relativePath") paths.push_back(member.as_string());
        self(self, member);
      }
    }
  };
  walk(walk, reply);
  ASSERT_EQ(paths.size(), 12u);  // ten modules, the facade, the manifest
  for (const std::string& p : paths) {
    // Each path is resolved against TALVO_SOURCE_ROOT and must name a regular file, so a renamed
    // or moved source file fails this test.
    EXPECT_TRUE(fs::is_regular_file(fs::path(TALVO_SOURCE_ROOT) / p)) << p;
  }
}

// A stub folder entry: an executable file, a plain file, a folder, or links to them.
enum class Entry { Executable, NotExecutable, Folder, LinkToExecutable, DanglingLink };

// The two-argument write_stub is the executable stub that Entry::Executable uses, while mode 0644
// leaves all execute bits off. LinkToExecutable writes name.real and links name to it;
// DanglingLink points at "missing", which is never created.
void plant(const fs::path& folder, const std::string& name, Entry kind) {
  switch (kind) {
    case Entry::Executable: testing::write_stub(folder, name); break;
    case Entry::NotExecutable: testing::write_stub(folder, name, 0644); break;
    case Entry::Folder: fs::create_directory(folder / name); break;
    case Entry::LinkToExecutable:
      testing::write_stub(folder, name + ".real");
      fs::create_symlink(folder / (name + ".real"), folder / name);
      break;
    case Entry::DanglingLink: fs::create_symlink(folder / "missing", folder / name); break;
  }
}

TEST(CoreStatus, ToolOnPathSearchesEachEntryInProcess) {
  ScratchFolder scratch;
  const fs::path a = scratch.path() / "a";
  const fs::path b = scratch.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  plant(a, "tool", Entry::Folder);
  plant(b, "tool", Entry::Executable);
  plant(a, "plain", Entry::NotExecutable);
  plant(a, "linked", Entry::LinkToExecutable);
  plant(a, "dangling", Entry::DanglingLink);
  struct Row {
    std::string tool;
    std::optional<std::string> path;
    bool found;
  };
  // The rows expect the following behaviour. A folder named tool is skipped and the search goes on
  // to the next entry. A trailing slash is accepted. A link to an executable counts, but a
  // dangling link does not. Matching is case-sensitive and no ".exe" is added. A name containing a
  // slash is never resolved as a path. An empty name, no PATH at all, or a missing folder all find
  // nothing.
  const Row rows[] = {
      {"tool", a.string(), false},  // a folder of that name
      {"tool", a.string() + ":" + b.string(), true},
      {"tool", b.string() + "/", true},
      {"plain", a.string(), false},
      {"linked", a.string(), true},
      {"dangling", a.string(), false},
      {"Tool", b.string(), false},
      {"tool.exe", b.string(), false},
      {"b/tool", scratch.path().string(), false},  // a name, never a path
      {"", b.string(), false},
      {"tool", std::nullopt, false},
      {"tool", "/nonexistent", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(tool_on_path(r.tool, r.path), r.found) << r.tool << " in " << r.path.value_or("(no PATH)");
  }
}

// Runs the driver's status command and returns the body, after checking the wire form.
json::Value driver_status(const std::optional<std::string>& path, const std::optional<fs::path>& cwd = std::nullopt) {
  // The time is taken before and after the run, so checkedAt must fall inside that window.
  std::uint64_t before = base::now_epoch_ms();
  DriverRun run = testing::run_core_command({"talvo_quor_core_status"}, path, cwd);
  std::uint64_t after = base::now_epoch_ms();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string prefix = R"({"status":200,"body":{"activeBackend")";
  EXPECT_EQ(run.out.substr(0, prefix.size()), prefix);
  // The only newline must be the last character, so the reply is exactly one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  auto parsed = json::parse(run.out);
  if (!parsed) {
    ADD_FAILURE() << run.out;
    return json::Value();
  }
  json::Value body = *parsed->get("body");
  std::string checked = body.get("checkedAt")->as_string();
  EXPECT_EQ(checked.substr(0, 8), "unix_ms:");
  std::string digits = checked.substr(8);
  EXPECT_FALSE(digits.empty());
  // A leading zero is refused, which also rules out a zero timestamp from a real run.
  EXPECT_NE(digits[0], '0');
  for (char c : digits) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << checked;
  // std::stoull reads the digits as an unsigned 64-bit number so they can be compared with the two
  // clock readings.
  std::uint64_t at = std::stoull(digits);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  return body;
}

TEST(CoreStatus, DriverProbesThePathItIsGiven) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, Entry>> stubs;
    std::string tools;
    std::vector<std::string> blockers;
    bool warning;
  };
  const auto exe = Entry::Executable;
  // Each row plants its stubs in a fresh scratch folder used as the whole PATH. The driver must
  // reach the same tools, blockers and warning that the builder rows derive.
  const Row rows[] = {
      {"no tool", {}, R"({"msvc":false,"quorc":false,"quorpack":false,"quorup":false})",
       {kQuorc, kQuorpack, kMsvc, kOwnership}, true},
      {"all five", {{"quorc", exe}, {"quorpack", exe}, {"quorup", exe}, {"cl", exe}, {"link", exe}},
       R"({"msvc":true,"quorc":true,"quorpack":true,"quorup":true})", {kNotWired, kOwnership}, false},
      {"link without cl", {{"quorc", exe}, {"quorpack", exe}, {"quorup", exe}, {"link", exe}},
       R"({"msvc":true,"quorc":true,"quorpack":true,"quorup":true})", {kNotWired, kOwnership}, false},
      {"only quorup missing", {{"quorc", exe}, {"quorpack", exe}, {"cl", exe}},
       R"({"msvc":true,"quorc":true,"quorpack":true,"quorup":false})", {kNotWired, kOwnership}, true},
      {"planted look-alikes",
       {{"quorc", Entry::Folder}, {"quorpack", Entry::NotExecutable}, {"quorup", Entry::DanglingLink},
        {"cl", Entry::LinkToExecutable}},
       R"({"msvc":true,"quorc":false,"quorpack":false,"quorup":false})", {kQuorc, kQuorpack, kOwnership}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScratchFolder stubs;
    for (const auto& [name, kind] : r.stubs) plant(stubs.path(), name, kind);
    json::Value body = driver_status(stubs.path().string());
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(json::to_string(*body.get("tools")), r.tools);
    EXPECT_EQ(texts(body.get("blockers")), r.blockers);
    EXPECT_EQ(texts(body.get("warnings")), r.warning ? std::vector<std::string>{kQuorup} : std::vector<std::string>{});
  }
}

TEST(CoreStatus, DriverPathEntriesFollowExecvp) {
  ScratchFolder work;
  fs::create_directories(work.path() / "bin");
  // Only cl is written, with no link, and msvc must still show true.
  for (std::string name : {"quorc", "quorpack", "quorup", "cl"}) testing::write_stub(work.path() / "bin", name);
  const std::string all = R"({"msvc":true,"quorc":true,"quorpack":true,"quorup":true})";
  const std::string none = R"({"msvc":false,"quorc":false,"quorpack":false,"quorup":false})";
  // An empty entry is the current folder; a relative entry is taken from it.
  EXPECT_EQ(json::to_string(*driver_status("/nonexistent::/also-missing", work.path() / "bin").get("tools")), all);
  // An empty PATH string counts as one empty entry, so it searches the current folder, unlike the
  // missing PATH below.
  EXPECT_EQ(json::to_string(*driver_status("", work.path() / "bin").get("tools")), all);
  EXPECT_EQ(json::to_string(*driver_status("bin", work.path()).get("tools")), all);
  EXPECT_EQ(json::to_string(*driver_status("/nonexistent", work.path() / "bin").get("tools")), none);
  // No PATH at all: nothing is found, not even in the current folder.
  EXPECT_EQ(json::to_string(*driver_status(std::nullopt, work.path() / "bin").get("tools")), none);
}

// The command reads PATH from the shell's environment layer, never from this process: the
// test process's own PATH must make no difference.
TEST(CoreStatus, PathComesFromTheShellEnvironment) {
  ScratchFolder work;
  for (std::string name : {"quorc", "quorpack", "quorup", "cl"}) testing::write_stub(work.path(), name);
  const std::string all = R"({"msvc":true,"quorc":true,"quorpack":true,"quorup":true})";
  const std::string none = R"({"msvc":false,"quorc":false,"quorpack":false,"quorup":false})";
  // The environment holds only PATH, pointing at the stubs, so finding all four tools can come
  // only from this map.
  platform::MapEnvironment stubs_only{{"PATH", work.path().string()}};
  EXPECT_EQ(json::to_string(*talvo_quor_core_status(stubs_only).get("tools")), all);
  // A map with no PATH key must find nothing.
  platform::MapEnvironment no_path{{"HOME", "/"}};
  EXPECT_EQ(json::to_string(*talvo_quor_core_status(no_path).get("tools")), none);
}

}  // namespace
}  // namespace talvo::shell
