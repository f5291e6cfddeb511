// The real worker binary against a loopback chat-completions endpoint that does not play fair:
// a line that never ends, a flood of keep-alive comments, one enormous content piece, an answer
// far past the call's output limit in thousands of small pieces, and an environment whose
// proxy would read a loopback call. What it may cost is measured where it is paid: the worker's
// peak resident size (/proc/<pid>/status VmHWM) and the bytes its store keeps. Every large body
// is generated while it is sent, never held by the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/testing/fake_http_server.h"
#include "json/codec.h"
#include "json/value.h"
#include "json/writer.h"
#include "session_support.h"
#include "zavik/runtime/permission_grant.h"
#include "zavik/tools/grant_verifier.h"

namespace zavik::worker::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::FakeHttpServer;
using base::testing::FakeReply;
using base::testing::RecordedRequest;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::string_view kCredentialToken = "cred-tok-51ac0e";

std::size_t status_bytes(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(std::string(key) + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << key << " for " << pid;
  return 0;
}

std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// One chunk of a streamed chat completion carrying `content`.
std::string content_chunk(std::string_view content) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + json_quote(content) + "}}]}\n\n";
}

constexpr std::string_view kUsageAndDone =
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n";

FakeReply event_stream() {
  FakeReply reply;
  reply.framing = FakeReply::Framing::Chunked;
  reply.header("Content-Type", "text/event-stream");
  return reply;
}

// The sandbox's environment with a "local" model at `base_url`; `extra` adds configuration
// members (a text such as `"maxOutputTokens":256`).
std::map<std::string, std::string> model_env(WorkerSandbox& sb, const std::string& base_url,
                                             std::string_view extra = "") {
  auto env = sb.env;
  std::string config = R"({"provider":"local","baseUrl":")" + base_url + R"(","modelId":"local-model","permissionGrant":)" +
                       signed_worker_grant(sb);
  if (!extra.empty()) config += "," + std::string(extra);
  env["ZAVIK_WORKER_MODEL_CONFIG"] = sb.write_file("model.json", config + "}").string();
  return env;
}

struct RunView {
  std::string reply;                // the session.start reply
  std::vector<json::Value> events;  // the event frames, in order
  std::size_t credential_requests = 0;

  std::vector<const json::Value*> of_type(std::string_view type) const {
    std::vector<const json::Value*> out;
    for (const json::Value& e : events) {
      if (text_at(e, "eventType") == type) out.push_back(&e);
    }
    return out;
  }
};

// Starts `session` and plays the host (a credential for every model call) up to the reply.
RunView run_session(WorkerProcess& w, const WorkerSandbox& sb, std::string_view session) {
  RunView view;
  EXPECT_TRUE(w.write_line(sb.line("start", "session.start", "start-" + std::string(session),
                                   start_params(session, "run_1", "answer at length"))));
  int answers = 0;
  for (;;) {
    auto frame = w.read_frame(std::chrono::seconds(120));
    if (!frame) {
      ADD_FAILURE() << "the worker stopped before its reply";
      return view;
    }
    json::Value v = parse(*frame);
    const std::string kind = text_at(v, "kind");
    if (kind == "event") {
      view.events.push_back(std::move(v));
    } else if (kind == "credential.request") {
      json::Object params;
      for (const char* key : {"requestId", "tenantId", "projectId", "workerGeneration", "sessionId", "runId",
                              "modelCallId", "providerId", "modelId", "purpose"}) {
        params.insert(key, json::Value(text_at(v, key)));
      }
      params.insert("expiresAtMs", json::Value::from_u64(base::now_epoch_ms() + 120000));
      params.insert("token", json::Value(kCredentialToken));
      const std::string id = "cred-" + std::to_string(++answers);
      EXPECT_TRUE(w.write_line(sb.line(id, "credential.result", "cred-answer-" + std::to_string(answers),
                                       json::to_string(json::Value(std::move(params))))));
      ++view.credential_requests;
    } else if (text_at(v, "id") == "start") {
      view.reply = *frame;
      return view;
    }
  }
}

// The worker's peak resident size after a model call against `reply`, less its peak before.
struct PeakCase {
  const char* name;
  FakeReply reply;
  bool completes;          // the run completes (else it fails with `failure`)
  std::string failure;     // the class of its run.failed
  std::size_t answer_size; // the answer's length when it completes
};

TEST(WorkerModelEndpoint, AHostileStreamCostsABoundedPeakOfMemory) {
  std::vector<PeakCase> cases;
  {
    // A content line that never ends: 1.5 GiB without a line feed.
    FakeReply r = event_stream();
    r.piece("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"").fill(std::uint64_t{3} << 29, "x");
    cases.push_back({"endless line", std::move(r), false, "provider_stream_error", 0});
  }
  {
    // 400 MiB of keep-alive comments, then a short answer: harmless, and answered.
    FakeReply r = event_stream();
    const std::string comment = ": keep-alive\n";
    r.fill((std::uint64_t{400} << 20) / comment.size() * comment.size(), comment).piece(content_chunk("after the wait")).piece(std::string(kUsageAndDone));
    cases.push_back({"keep-alive flood", std::move(r), true, "", 14});
  }
  {
    // One valid content piece of 20 MiB: taken up to the call's output allowance (twice the
    // default limit of 16384 tokens at four ASCII characters each), as a length stop.
    FakeReply r = event_stream();
    r.piece("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"")
        .fill(20 * kMiB, "y")
        .piece("\"}}]}\n\n")
        .piece(std::string(kUsageAndDone));
    cases.push_back({"20 MiB content piece", std::move(r), true, "", 2 * 16384 * 4});
  }

  for (PeakCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer model;
    model.push(std::move(c.reply));
    WorkerSandbox sb;
    auto env = model_env(sb, model.url("/v1"));
    env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    WorkerProcess w({}, env);
    ASSERT_NE(w.request(sb.initialize_line())->find(R"("result")"), std::string::npos);
    [[maybe_unused]] const std::size_t idle = status_bytes(w.pid(), "VmHWM");

    RunView view = run_session(w, sb, "s-peak");
    ASSERT_EQ(model.request_count(), 1u);
    if (c.completes) {
      EXPECT_NE(view.reply.find(R"("result")"), std::string::npos) << view.reply.substr(0, 300);
      auto deltas = view.of_type("message.delta");
      ASSERT_FALSE(deltas.empty()) << view.reply.substr(0, 300) << " " << view.events.size() << " events, last "
                                   << (view.events.empty() ? "" : json::to_text(view.events.back()));
      const json::Value* payload = deltas.back()->get("payload");
      ASSERT_NE(payload, nullptr);
      EXPECT_EQ(text_at(*payload, "content").size(), c.answer_size);
    } else {
      EXPECT_NE(view.reply.find(R"("class":"provider_error")"), std::string::npos) << view.reply.substr(0, 300);
      auto failed = view.of_type("run.failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(text_at(*failed[0]->get("payload"), "class"), c.failure);
    }
#if !defined(__SANITIZE_THREAD__)  // whose shadow memory, four times what it covers, is resident too
    const std::size_t peak = status_bytes(w.pid(), "VmHWM");
    EXPECT_LT(peak, idle + 64 * kMiB) << "idle " << idle / 1024 << " KiB, peak " << peak / 1024 << " KiB";
#endif
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
  }
}

// The bytes of the session's message.delta payloads in the store, and the answer they record.
struct StoredDeltas {
  std::int64_t events = 0;
  std::int64_t payload_bytes = 0;
};

StoredDeltas stored_deltas(const WorkerSandbox& sb, std::string_view session) {
  StoreView store(sb.store);
  const std::string where =
      " FROM runtime_events WHERE session_id = '" + std::string(session) + "' AND event_type = 'message.delta'";
  return {store.count("SELECT COUNT(*)" + where), store.count("SELECT COALESCE(SUM(LENGTH(payload_json)), 0)" + where)};
}

std::uintmax_t store_file_bytes(const WorkerSandbox& sb) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    fs::path p = sb.store.string() + suffix;
    if (fs::exists(p)) total += fs::file_size(p);
  }
  return total;
}

// An endpoint that streams far more than the call's output limit in many small pieces. The
// pass stops at the limit's allowance as a length stop, billed at the limit; and however small
// the pieces, what the store keeps of the answer stays within a small multiple of it, while
// every message.delta still carries its piece and the whole answer so far.
TEST(WorkerModelEndpoint, AnAnswerPastItsLimitStopsThereAndItsStoreGrowthStaysLinear) {
  struct Case {
    const char* name;
    std::uint64_t max_output_tokens;
    int pieces;
    std::size_t piece_size;
    std::size_t answer_size;  // what the run keeps
  };
  const std::vector<Case> cases = {
      // 195 KiB streamed against a limit of 256 tokens: cut at 512 tokens, 2048 characters.
      {"limit 256", 256, 2000, 100, 2048},
      // 100 KB in 25-character pieces within a limit of 100000 tokens: all of it is kept.
      {"limit 100000", 100000, 4000, 25, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer model;
    FakeReply reply = event_stream();
    std::string streamed;
    for (int i = 0; i < c.pieces; ++i) {
      std::string piece(c.piece_size, static_cast<char>('a' + i % 26));
      piece.replace(0, std::to_string(i).size(), std::to_string(i));
      streamed += piece;
      reply.piece(content_chunk(piece));
    }
    reply.piece(std::string(kUsageAndDone));
    model.push(std::move(reply));
    WorkerSandbox sb;
    WorkerProcess w({}, model_env(sb, model.url("/v1"), "\"maxOutputTokens\":" + std::to_string(c.max_output_tokens)));
    ASSERT_NE(w.request(sb.initialize_line())->find(R"("result")"), std::string::npos);
    const std::uintmax_t before = store_file_bytes(sb);

    RunView view = run_session(w, sb, "s-long");
    ASSERT_NE(view.reply.find(R"("result")"), std::string::npos) << view.reply.substr(0, 300);
    const std::string answer = streamed.substr(0, c.answer_size);

    // The frames a host reads: each piece and the whole answer so far, adding up to the answer.
    auto deltas = view.of_type("message.delta");
    ASSERT_FALSE(deltas.empty());
    std::string joined;
    for (const json::Value* d : deltas) {
      const json::Value* payload = d->get("payload");
      ASSERT_NE(payload, nullptr);
      joined += text_at(*payload, "delta");
      ASSERT_EQ(text_at(*payload, "content"), joined);
    }
    EXPECT_EQ(joined, answer);

    auto settled = view.of_type("budget.model.settled");
    ASSERT_EQ(settled.size(), 1u);
    const json::Value* usage = settled[0]->get("payload");
    ASSERT_NE(usage, nullptr);
    // Cut short, the call is billed at its limit; answered within it, at what was reported.
    EXPECT_EQ(usage->get("outputTokens")->as_u64(), answer.size() < streamed.size() ? c.max_output_tokens : 2u);

    const StoredDeltas stored = stored_deltas(sb, "s-long");
    EXPECT_EQ(static_cast<std::size_t>(stored.events), deltas.size());
    EXPECT_LT(static_cast<std::size_t>(stored.payload_bytes), 10 * answer.size() + 512 * 1024)
        << stored.events << " deltas";
    const std::uintmax_t grown = store_file_bytes(sb) - before;
    EXPECT_LT(grown, 24 * answer.size() + 8 * kMiB) << "store grew by " << grown;

    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
  }
}

// With every proxy variable pointing at a recording proxy and nothing exempted, a model on
// this machine is called directly: the proxy never sees the call or its bearer token.
TEST(WorkerModelEndpoint, ALoopbackModelIsNeverCalledThroughTheEnvironmentProxy) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    FakeHttpServer model;
    FakeHttpServer proxy;
    model.set_handler([](const RecordedRequest&) {
      FakeReply r = event_stream();
      r.piece(content_chunk("direct")).piece(std::string(kUsageAndDone));
      return r;
    });
    WorkerSandbox sb;
    auto env = model_env(sb, "http://" + std::string(host) + ":" + std::to_string(model.port()) + "/v1");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env[name] = proxy.url("");
    }
    env.erase("no_proxy");
    env.erase("NO_PROXY");
    WorkerProcess w({}, env);
    ASSERT_NE(w.request(sb.initialize_line())->find(R"("result")"), std::string::npos);

    RunView view = run_session(w, sb, "s-direct");
    EXPECT_NE(view.reply.find(R"("result")"), std::string::npos) << view.reply.substr(0, 300);
    EXPECT_EQ(proxy.connections_accepted(), 0u);
    EXPECT_EQ(proxy.request_count(), 0u);
    ASSERT_EQ(model.request_count(), 1u);
    EXPECT_EQ(model.requests()[0].header("authorization"), "Bearer " + std::string(kCredentialToken));
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace zavik::worker::testing
