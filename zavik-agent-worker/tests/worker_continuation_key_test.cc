// The project continuation key of the real worker binary: made once per store beside it, read
// by every later start (also by workers started together), refused when its file is not what
// the worker wrote, and never seen anywhere else. A reasoning model on a loopback endpoint hands
// back a signature; the run goes on to its answer, and the transcript keeps the signature sealed
// under the key in the file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/testing/fake_http_server.h"
#include "json/codec.h"
#include "session_support.h"
#include "zavik/runtime/permission_grant.h"
#include "zavik/tools/grant_verifier.h"

namespace zavik::worker::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::FakeHttpServer;
using base::testing::FakeReply;
using base::testing::RecordedRequest;

constexpr std::string_view kAnswer = "forty-two";
constexpr std::string_view kModelId = "local-thinker";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path key_file(const WorkerSandbox& sb) { return sb.dir / "sessions.continuation.key"; }

// A reasoning model: it thinks, signs its thinking with `signature`, and answers.
void script_model(FakeHttpServer& model, const std::string& signature) {
  model.set_handler([signature](const RecordedRequest&) {
    FakeReply reply;
    reply.framing = FakeReply::Framing::Chunked;
    reply.header("Content-Type", "text/event-stream");
    reply.piece("data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"six times seven\"}}]}\n\n");
    reply.piece("data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_signature\":\"" + signature + "\"}}]}\n\n");
    reply.piece("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(kAnswer) + "\"}}]}\n\n");
    reply.piece("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n");
    return reply;
  });
}

// The sandbox's environment with a reasoning-capable model at `model`.
std::map<std::string, std::string> model_env(WorkerSandbox& sb, const FakeHttpServer& model) {
  auto env = sb.env;
  env["ZAVIK_WORKER_MODEL_CONFIG"] =
      sb.write_file("model.json", R"({"provider":"local","baseUrl":")" + model.url("/v1") + R"(","modelId":")" +
                                      std::string(kModelId) + R"(","capabilities":["text","reasoning"],)" +
                                      R"("permissionGrant":)" + signed_worker_grant(sb) + "}")
          .string();
  return env;
}

std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// Starts one run of `session` on an initialized worker and plays the host (credentials) up to
// the run's reply. Every frame read goes to `frames`; the reply is returned.
std::string run_session(WorkerProcess& w, const WorkerSandbox& sb, const std::string& session,
                        std::vector<std::string>& frames) {
  EXPECT_TRUE(w.write_line(sb.line("start-" + session, "session.start", "host-start-" + session,
                                   start_params(session, "run_1", "what is six times seven?"))));
  int answered = 0;
  for (;;) {
    auto frame = w.read_frame();
    if (!frame) {
      ADD_FAILURE() << "the worker stopped before its reply";
      return "";
    }
    frames.push_back(*frame);
    json::Value v = parse(*frame);
    if (text_at(v, "kind") == "credential.request") {
      json::Object params;
      for (const char* key : {"requestId", "tenantId", "projectId", "workerGeneration", "sessionId", "runId",
                              "modelCallId", "providerId", "modelId", "purpose"}) {
        params.insert(key, json::Value(text_at(v, key)));
      }
      params.insert("expiresAtMs", json::Value::from_u64(base::now_epoch_ms() + 120000));
      params.insert("token", json::Value("cred-tok"));
      const std::string id = "cred-" + session + "-" + std::to_string(++answered);
      EXPECT_TRUE(w.write_line(sb.line(id, "credential.result", id, json::to_string(json::Value(std::move(params))))));
    } else if (text_at(v, "id") == "start-" + session) {
      return *frame;
    }
  }
}

// The sealed continuation of the session's last assistant message, opened with `key`: the
// signature, or a description of what failed.
std::string open_continuation(const WorkerSandbox& sb, const std::string& session, const base::Bytes& key) {
  StoreView store(sb.store);
  const std::string text = store.text("SELECT messages_json FROM sessions WHERE session_id = '" + session + "'");
  if (text.empty()) return "no transcript";
  json::Value messages = parse(text);
  if (!messages.is_array() || messages.as_array().empty()) return "empty transcript";
  const json::Value& last = messages.as_array().back();
  if (text_at(last, "role") != "assistant" || text_at(last, "content") != kAnswer) return "no answer: " + text;
  const json::Value* sealed = last.get("continuation");
  if (sealed == nullptr || !sealed->is_object()) return "no continuation: " + text;
  EXPECT_EQ(text_at(*sealed, "providerId"), "local");
  EXPECT_EQ(text_at(*sealed, "modelId"), kModelId);
  auto nonce = base::base64url_decode(text_at(*sealed, "nonce"));
  auto cipher = base::base64url_decode(text_at(*sealed, "ciphertext"));
  if (!nonce || !cipher) return "not Base64url: " + text;
  auto opened = base::aes256gcm_open(key, *nonce, *cipher, base::as_bytes(kModelId));
  if (!opened) return "does not open under the key file's key";
  return std::string(opened->begin(), opened->end());
}

// The key file's bytes, after checking what the worker made of it.
base::Bytes read_key(const WorkerSandbox& sb) {
  struct stat st {};
  EXPECT_EQ(::lstat(key_file(sb).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string bytes = read_file(key_file(sb));
  EXPECT_EQ(bytes.size(), 32u);
  return base::Bytes(bytes.begin(), bytes.end());
}

// The key in every form it could leak in: raw, hex in both cases, Base64 and Base64url (the
// first 40 characters, which do not depend on padding).
std::vector<std::string> key_forms(const base::Bytes& key) {
  std::string upper = base::hex_encode(key);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return {std::string(key.begin(), key.end()), base::hex_encode(key), upper, base::base64_encode(key).substr(0, 40),
          base::base64url_encode(key).substr(0, 40)};
}

// None of `key_forms` in `outputs`, nor in any file of the sandbox but the key file itself.
void expect_key_nowhere(const WorkerSandbox& sb, const base::Bytes& key, const std::vector<std::string>& outputs) {
  std::vector<std::pair<std::string, std::string>> places;
  for (std::size_t i = 0; i < outputs.size(); ++i) places.emplace_back("output " + std::to_string(i), outputs[i]);
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(sb.dir)) {
    if (!entry.is_regular_file() || entry.path() == key_file(sb)) continue;
    places.emplace_back(entry.path().string(), read_file(entry.path()));
    ++files;
  }
  EXPECT_GE(files, 4);  // the store, its backup, the projection database, the model configuration
  const auto forms = key_forms(key);
  for (const auto& [where, bytes] : places) {
    for (std::size_t i = 0; i < forms.size(); ++i) {
      EXPECT_EQ(bytes.find(forms[i]), std::string::npos) << "key form " << i << " in " << where;
    }
  }
}

std::string joined(const std::vector<std::string>& frames) {
  std::string all;
  for (const std::string& f : frames) all += f + "\n";
  return all;
}

TEST(WorkerContinuationKey, ThinkingRunsSealTheirSignatureUnderTheStoresKey) {
  WorkerSandbox sb;
  FakeHttpServer model;
  const std::string signature = "EqQBCkgIBhABGAIiQL-signature-" + std::string(40, 'Z');
  script_model(model, signature);
  const auto env = model_env(sb, model);
  std::vector<std::string> outputs;

  // The first start makes the key; the run thinks, is signed, and answers.
  {
    WorkerProcess w({}, env);
    auto init = w.request(sb.initialize_line());
    ASSERT_TRUE(init && init->find(R"("result")") != std::string::npos) << init.value_or("no reply");
    std::vector<std::string> frames = {*init};
    const std::string reply = run_session(w, sb, "session_a", frames);
    json::Value parsed = parse(reply);
    ASSERT_NE(parsed.get("result"), nullptr) << reply;
    EXPECT_EQ(text_at(*parsed.get("result"), "finalText"), kAnswer);
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
    for (std::string& f : w.remaining_frames()) frames.push_back(std::move(f));
    outputs.push_back(joined(frames));
    outputs.push_back(w.stderr_text());
  }
  const base::Bytes key = read_key(sb);
  EXPECT_EQ(open_continuation(sb, "session_a", key), signature);

  // A second start reads the same key: its run's signature opens under the same file's key,
  // and the file is as the first start left it.
  {
    WorkerProcess w({}, env);
    auto init = w.request(sb.initialize_line());
    ASSERT_TRUE(init && init->find(R"("result")") != std::string::npos) << init.value_or("no reply");
    std::vector<std::string> frames = {*init};
    const std::string reply = run_session(w, sb, "session_b", frames);
    EXPECT_NE(reply.find(R"("finalText":"forty-two")"), std::string::npos) << reply;
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
    for (std::string& f : w.remaining_frames()) frames.push_back(std::move(f));
    outputs.push_back(joined(frames));
    outputs.push_back(w.stderr_text());
  }
  EXPECT_EQ(read_key(sb), key);
  EXPECT_EQ(open_continuation(sb, "session_b", key), signature);
  EXPECT_EQ(open_continuation(sb, "session_a", key), signature);

  // The key went nowhere else: not to stdout, stderr, the model, the store, its backup, the
  // projection database or any other file.
  for (const RecordedRequest& r : model.requests()) outputs.push_back(r.head + r.body);
  EXPECT_EQ(model.request_count(), 2u);
  expect_key_nowhere(sb, key, outputs);
  // Nothing left over from making it.
  for (const auto& entry : fs::directory_iterator(sb.dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST(WorkerContinuationKey, AKeyFileThatIsNotTheWorkersOwnFailsTheStart) {
  WorkerSandbox sb;
  const fs::path path = key_file(sb);
  const std::string good(32, '\x5a');
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;
  };
  const auto regular = [&](std::string bytes, mode_t mode) {
    return [&, bytes, mode] {
      std::ofstream(path, std::ios::binary) << bytes;
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
  };
  const std::vector<Case> cases = {
      {"31 bytes", regular(std::string(31, 'k'), 0600), "must hold exactly 32 bytes, not 31"},
      {"33 bytes", regular(std::string(33, 'k'), 0600), "must hold exactly 32 bytes, not 33"},
      {"empty", regular("", 0600), "must hold exactly 32 bytes, not 0"},
      {"readable by the group", regular(good, 0640), "must have mode 0600, not 0640"},
      {"readable by all", regular(good, 0644), "must have mode 0600, not 0644"},
      {"read-only", regular(good, 0400), "must have mode 0600, not 0400"},
      {"unreadable", regular(good, 0000), "must have mode 0600, not 0000"},
      {"set-user-id", regular(good, 04600), "must have mode 0600, not 4600"},
      {"a link to a good key",
       [&] {
         regular(good, 0600)();
         fs::rename(path, sb.dir / "elsewhere.key");
         fs::create_symlink(sb.dir / "elsewhere.key", path);
       },
       "is a symbolic link"},
      {"a dangling link", [&] { fs::create_symlink(sb.dir / "nowhere.key", path); }, "is a symbolic link"},
      {"a folder", [&] { fs::create_directory(path); }, "is not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    fs::remove(sb.dir / "elsewhere.key");
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    WorkerProcess w({}, sb.env);
    w.write(sb.initialize_line() + "\n");
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 64);
    EXPECT_EQ(w.stderr_text(),
              "worker startup failed: project continuation key file " + path.string() + " " + c.why + "\n");
    EXPECT_TRUE(w.remaining_frames().empty());
    // Refused, not replaced, and nothing made through a link.
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(fs::exists(sb.dir / "nowhere.key"));
    if (fs::exists(sb.dir / "elsewhere.key")) {
      EXPECT_EQ(read_file(sb.dir / "elsewhere.key"), good);
    }
  }
  // The worker's own file passes.
  fs::remove_all(path);
  regular(good, 0600)();
  WorkerProcess w({}, sb.env);
  w.write(sb.initialize_line() + "\n");
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(), 0) << w.stderr_text();
  EXPECT_EQ(read_file(path), good);
}

TEST(WorkerContinuationKey, WorkersStartedTogetherShareOneKey) {
  constexpr int kWorkers = 6;
  WorkerSandbox sb;
  FakeHttpServer model;
  const std::string signature = "sig-together";
  script_model(model, signature);
  const auto env = model_env(sb, model);
  // All spawned first, then each sent its first line, so their start-ups overlap.
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<WorkerProcess>(std::vector<std::string>{}, env));
  for (auto& w : workers) ASSERT_TRUE(w->write_line(sb.initialize_line()));
  for (int i = 0; i < kWorkers; ++i) {
    WorkerProcess& w = *workers[i];
    auto init = w.read_frame();
    ASSERT_TRUE(init && init->find(R"("result")") != std::string::npos) << init.value_or("no reply");
    std::vector<std::string> frames;
    const std::string reply = run_session(w, sb, "session_" + std::to_string(i), frames);
    EXPECT_NE(reply.find(R"("finalText":"forty-two")"), std::string::npos) << reply;
  }
  for (auto& w : workers) {
    w->close_stdin();
    EXPECT_EQ(w->wait_exit(), 0) << w->stderr_text();
  }
  // One key, and every worker sealed under it.
  const base::Bytes key = read_key(sb);
  for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(open_continuation(sb, "session_" + std::to_string(i), key), signature);
  for (const auto& entry : fs::directory_iterator(sb.dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace zavik::worker::testing
