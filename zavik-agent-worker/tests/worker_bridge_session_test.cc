// Whole sessions through the real worker binary with a model configuration: the "local"
// provider against a loopback chat-completions endpoint scripted to call a high-impact tool
// first and answer in text after, a "delegated" worker grant signed here under the SHA-256 of
// the sandbox's auth token, and a host that answers every credential.request, decides the
// approval and runs the tool itself. What each outcome of the approval leaves in the store,
// on stdout and in the model's next request; a worker killed while it waits; and no secret of
// the worker's anywhere it writes.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/testing/fake_http_server.h"
#include "json/codec.h"
#include "json/writer.h"
#include "session_support.h"
#include "zavik/runtime/permission_grant.h"
#include "zavik/runtime/projection_store.h"
#include "zavik/runtime/tool_descriptor.h"
#include "zavik/tools/grant_verifier.h"

namespace zavik::worker::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::FakeHttpServer;
using base::testing::FakeReply;
using base::testing::RecordedRequest;

constexpr std::string_view kCredentialToken = "cred-tok-7d41c9";
constexpr std::string_view kFinalText = "deployment finished";

FakeReply sse(std::string body) {
  FakeReply reply;
  reply.framing = FakeReply::Framing::Chunked;
  reply.header("Content-Type", "text/event-stream");
  reply.piece(std::move(body));
  return reply;
}

// The model: while the conversation holds no tool result it calls "deploy"; then it answers.
void script_model(FakeHttpServer& model) {
  model.set_handler([](const RecordedRequest& request) {
    if (request.body.find(R"("role":"tool")") == std::string::npos) {
      return sse(
          "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
          "\"type\":\"function\",\"function\":{\"name\":\"deploy\",\"arguments\":\"{\\\"target\\\":\\\"prod\\\"}\"}}]}}]}\n\n"
          "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
          "data: [DONE]\n\n");
    }
    return sse("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(kFinalText) +
               "\"}}]}\n\n"
               "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\n\n"
               "data: [DONE]\n\n");
  });
}

std::string deploy_tool() {
  runtime::ToolDescriptor d;
  d.tool_id = "deploy";
  d.version = "2.1.0";
  d.input_schema = parse(R"({"type":"object","properties":{"target":{"type":"string"},)"
                         R"("dryRun":{"type":"boolean","default":false}},"required":["target"]})");
  d.side_effect = runtime::ToolSideEffect::ExternalMutation;
  d.idempotency = runtime::ToolIdempotency::Keyed;
  d.recovery = runtime::ToolRecovery::InspectThenDecide;
  d.approval_class = runtime::ToolApprovalClass::HighImpact;
  d.timeout_ms = 30000;
  return json::to_text(d);
}

// The sandbox's environment with a model configuration pointing at `model`.
std::map<std::string, std::string> model_env(WorkerSandbox& sb, const FakeHttpServer& model) {
  auto env = sb.env;
  env["ZAVIK_WORKER_MODEL_CONFIG"] =
      sb.write_file("model.json", R"({"provider":"local","baseUrl":")" + model.url("/v1") +
                                      R"(","modelId":"local-model","tools":[)" + deploy_tool() +
                                      R"(],"permissionGrant":)" + signed_worker_grant(sb, {"deploy"}) + "}")
          .string();
  return env;
}

std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

enum class OnApproval { Approve, Reject, Cancel, Kill };

// What the host saw of one session.
struct HostView {
  std::vector<std::string> frames;  // every stdout line, in order
  std::vector<std::string> event_frames;
  std::vector<json::Value> credential_requests, approval_requests, leaf_requests;
  std::vector<std::string> answers;  // the worker's replies to the host's answers
  std::string reply;                 // the session.start reply ("" when the worker was killed)
};

std::string answer_line(const WorkerSandbox& sb, std::string_view id, std::string_view method, json::Object params) {
  static int next = 0;
  return sb.line(id, method, "host-answer-" + std::to_string(++next), json::to_string(json::Value(std::move(params))));
}

// Starts `session` and plays the host until the start's reply (or the kill).
HostView drive(WorkerProcess& w, const WorkerSandbox& sb, std::string_view session, OnApproval on_approval) {
  HostView view;
  EXPECT_TRUE(w.write_line(sb.line("start", "session.start", "host-start-" + std::string(session),
                                   start_params(session, "run_1", "deploy it", R"("permissionMode":"delegated")"))));
  // Host requests not yet answered: the start's reply may overtake the answer to the last one.
  int unanswered = 0;
  for (int answered = 0;;) {
    if (!view.reply.empty() && unanswered == 0) return view;
    auto frame = w.read_frame();
    if (!frame) {
      ADD_FAILURE() << "the worker stopped before its reply";
      return view;
    }
    view.frames.push_back(*frame);
    json::Value v = parse(*frame);
    const std::string kind = text_at(v, "kind");
    const std::string answer_id = "answer-" + std::to_string(++answered);
    if (kind == "event") {
      view.event_frames.push_back(*frame);
    } else if (kind == "credential.request") {
      json::Object params;
      for (const char* key : {"requestId", "tenantId", "projectId", "workerGeneration", "sessionId", "runId",
                              "modelCallId", "providerId", "modelId", "purpose"}) {
        params.insert(key, json::Value(text_at(v, key)));
      }
      params.insert("expiresAtMs", json::Value::from_u64(base::now_epoch_ms() + 120000));
      params.insert("token", json::Value(kCredentialToken));
      EXPECT_TRUE(w.write_line(answer_line(sb, answer_id, "credential.result", std::move(params))));
      ++unanswered;
      view.credential_requests.push_back(std::move(v));
    } else if (kind == "approval.request") {
      const std::string approval_id = text_at(v, "approvalId");
      view.approval_requests.push_back(std::move(v));
      if (on_approval == OnApproval::Kill) {
        EXPECT_EQ(::kill(w.pid(), SIGKILL), 0);
        EXPECT_EQ(w.wait_exit(), -SIGKILL);
        return view;
      }
      if (on_approval == OnApproval::Cancel) {
        json::Object params;
        params.insert("sessionId", json::Value(session));
        EXPECT_TRUE(w.write_line(answer_line(sb, "cancel", "session.cancel", std::move(params))));
        ++unanswered;
        continue;
      }
      json::Object params;
      params.insert("approvalId", json::Value(approval_id));
      params.insert("decision", json::Value(on_approval == OnApproval::Approve ? "approve" : "reject"));
      EXPECT_TRUE(w.write_line(answer_line(sb, answer_id, "approval.resolve", std::move(params))));
      ++unanswered;
    } else if (kind == "leaf.request") {
      json::Object params;
      for (const char* key : {"requestId", "tenantId", "projectId", "workerGeneration", "sessionId", "runId",
                              "toolCallId"}) {
        params.insert(key, json::Value(text_at(v, key)));
      }
      params.insert("output", parse(R"({"content":"deployed to prod","isError":false})"));
      EXPECT_TRUE(w.write_line(answer_line(sb, answer_id, "leaf.result", std::move(params))));
      ++unanswered;
      view.leaf_requests.push_back(std::move(v));
    } else if (text_at(v, "id") == "start") {
      view.reply = *frame;
    } else if (text_at(v, "id") == "cancel") {
      EXPECT_EQ(*frame, R"({"id":"cancel","jsonrpc":"2.0","result":{"accepted":true}})");
      --unanswered;
    } else {
      view.answers.push_back(*frame);
      --unanswered;
    }
  }
}

std::string accepted(std::string_view id, bool taken) {
  return R"({"id":")" + std::string(id) + R"(","jsonrpc":"2.0","result":{"accepted":)" + (taken ? "true" : "false") +
         "}}";
}

// The session's committed events that never went out as event frames, as "type" or
// "checkpoint <phase> <context>".
std::vector<std::string> store_only_records(StoreView& store, std::string_view session,
                                            const std::vector<std::string>& event_frames) {
  const std::set<std::string> sent(event_frames.begin(), event_frames.end());
  std::vector<std::string> records;
  for (const runtime::RuntimeEvent& e : store.events(session)) {
    if (sent.contains(frame_of(e))) continue;
    if (e.event_type != "checkpoint.created") {
      records.push_back(e.event_type);
      continue;
    }
    records.push_back("checkpoint " + store.text("SELECT phase || ' ' || context_json FROM checkpoints WHERE "
                                                 "session_id = '" + std::string(session) +
                                                 "' AND sequence = " + std::to_string(e.sequence)));
  }
  return records;
}

// The approval wait's checkpoint as store_only_records shows it.
std::string wait_checkpoint(const std::string& approval_id) {
  return R"(checkpoint approval_wait {"approvalId":")" + approval_id +
         R"(","toolArguments":{"target":"prod"},"toolCallId":"call_1","toolName":"deploy"})";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path replay_file(const WorkerSandbox& sb) { return sb.dir / "sessions.approvals.used"; }

// Neither the auth token, nor the credential token, nor the key derived from the auth token
// (hex, Base64url) is in what the worker wrote: its stdout and stderr, and every file in the
// sandbox but the auth file itself (the store, the projection database, the replay file, the
// backups).
void expect_no_secrets(const WorkerSandbox& sb, const std::vector<std::string>& outputs) {
  const base::Digest key = base::sha256(sb.token);
  const std::vector<std::string> secrets = {sb.token, std::string(kCredentialToken), base::hex_encode(key),
                                            base::base64url_encode(key)};
  std::vector<std::pair<std::string, std::string>> places;
  for (std::size_t i = 0; i < outputs.size(); ++i) places.emplace_back("output " + std::to_string(i), outputs[i]);
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(sb.dir)) {
    if (!entry.is_regular_file() || entry.path() == sb.auth_file) continue;
    places.emplace_back(entry.path().string(), read_file(entry.path()));
    ++files;
  }
  EXPECT_GE(files, 3);  // at least the store, the projection database and the model configuration
  EXPECT_TRUE(fs::exists(runtime::projection_store_path(sb.store)));
  for (const auto& [where, bytes] : places) {
    for (const std::string& secret : secrets) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << where;
  }
}

std::string joined(const std::vector<std::string>& frames) {
  std::string all;
  for (const std::string& f : frames) all += f + "\n";
  return all;
}

TEST(WorkerBridgeSession, AnApprovedToolRunsInTheHostAndTheRunCompletes) {
  WorkerSandbox sb;
  FakeHttpServer model;
  script_model(model);
  WorkerProcess w({}, model_env(sb, model));
  ASSERT_NE(w.request(sb.initialize_line())->find(R"("result")"), std::string::npos);

  HostView view = drive(w, sb, "session_ok", OnApproval::Approve);
  json::Value reply = parse(view.reply);
  ASSERT_NE(reply.get("result"), nullptr) << view.reply;
  EXPECT_EQ(text_at(*reply.get("result"), "finalText"), kFinalText);

  // One credential per model call, each asked for that call and used for it.
  ASSERT_EQ(view.credential_requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(text_at(view.credential_requests[i], "modelCallId"), "modelcall_run_1_" + std::to_string(i + 1));
    EXPECT_EQ(text_at(view.credential_requests[i], "providerId"), "local");
  }
  ASSERT_EQ(model.request_count(), 2u);
  for (const RecordedRequest& r : model.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(kCredentialToken));
  }
  // The host was asked once, and ran the call it approved, with the schema's default filled in.
  ASSERT_EQ(view.approval_requests.size(), 1u);
  const std::string approval_id = text_at(view.approval_requests[0], "approvalId");
  EXPECT_EQ(text_at(view.approval_requests[0], "approvalClass"), "high_impact");
  ASSERT_EQ(view.leaf_requests.size(), 1u);
  EXPECT_EQ(json::to_string(*view.leaf_requests[0].get("toolCall")),
            R"({"arguments":{"dryRun":false,"target":"prod"},"toolCallId":"call_1","toolName":"deploy"})");
  for (const std::string& a : view.answers) EXPECT_NE(a.find(R"("result":{"accepted":true})"), std::string::npos) << a;
  EXPECT_EQ(view.answers.size(), 4u);  // two credentials, the approval, the tool's output

  // The tool's result went to the model with the governance of an exact approval.
  StoreView store(sb.store);
  bool completed = false;
  for (const runtime::RuntimeEvent& e : store.events("session_ok")) {
    if (e.event_type != "tool.completed") continue;
    completed = true;
    EXPECT_EQ(text_at(e.payload, "content"), "deployed to prod");
    const json::Value* governance = e.payload.get("governance");
    ASSERT_TRUE(governance != nullptr && governance->is_array() && !governance->as_array().empty());
    EXPECT_EQ(text_at(*governance->as_array()[0].get("payload"), "decision"), "AllowExactApproval");
  }
  EXPECT_TRUE(completed);
  EXPECT_NE(model.requests()[1].body.find(R"("content":"deployed to prod","role":"tool")"), std::string::npos)
      << model.requests()[1].body;

  // The approval's records are in the store only: never an event frame, not in the run's result.
  EXPECT_EQ(store_only_records(store, "session_ok", view.event_frames),
            (std::vector<std::string>{
                wait_checkpoint(approval_id),
                "approval.requested", "approval.waiting", "approval.approved",
                "checkpoint tool_executing " + std::string(R"({"approvalId":")") + approval_id +
                    R"(","resumed":true,"toolCallId":"call_1","toolName":"deploy"})",
                "approval.resumed"}));
  for (const json::Value& e : reply.get("result")->get("events")->as_array()) {
    EXPECT_FALSE(text_at(e, "eventType").starts_with("approval.")) << json::to_string(e);
  }
  // ... yet a replay lists every one of them, in the store's order.
  const std::string replayed = [&] {
    EXPECT_TRUE(w.write_line(sb.line("replay", "events.replay", "host-replay", R"({"sessionId":"session_ok"})")));
    auto f = w.read_frame();
    return f.value_or("");
  }();
  json::Value replay = parse(replayed);
  ASSERT_NE(replay.get("result"), nullptr) << replayed;
  std::vector<std::string> replay_types, store_types;
  for (const json::Value& e : replay.get("result")->get("events")->as_array()) replay_types.push_back(text_at(e, "eventType"));
  for (const runtime::RuntimeEvent& e : store.events("session_ok")) store_types.push_back(e.event_type);
  EXPECT_EQ(replay_types, store_types);
  EXPECT_EQ(std::count(replay_types.begin(), replay_types.end(), "approval.resumed"), 1);

  // The approval's nonce is spent: one line in the replay file beside the store.
  const std::string spent = read_file(replay_file(sb));
  EXPECT_EQ(std::count(spent.begin(), spent.end(), '\n'), 1) << spent;
  EXPECT_TRUE(spent.starts_with("nonce_")) << spent;

  // A second decision for the same approval finds nobody waiting.
  EXPECT_EQ(w.request(sb.line("again", "approval.resolve", "host-again",
                              R"({"approvalId":")" + approval_id + R"(","decision":"approve"})")),
            accepted("again", false));

  w.close_stdin();
  EXPECT_EQ(w.wait_exit(), 0);
  const std::string err = w.stderr_text();
  EXPECT_EQ(err, "");
  expect_no_secrets(sb, {joined(view.frames), replayed, err, model.requests()[0].body, model.requests()[1].body});
}

TEST(WorkerBridgeSession, ARejectedCallReachesTheModelAsAFailedToolResult) {
  WorkerSandbox sb;
  FakeHttpServer model;
  script_model(model);
  WorkerProcess w({}, model_env(sb, model));
  ASSERT_NE(w.request(sb.initialize_line())->find(R"("result")"), std::string::npos);

  HostView view = drive(w, sb, "session_no", OnApproval::Reject);
  json::Value reply = parse(view.reply);
  ASSERT_NE(reply.get("result"), nullptr) << view.reply;
  EXPECT_EQ(text_at(*reply.get("result"), "finalText"), kFinalText);
  EXPECT_TRUE(view.leaf_requests.empty());
  ASSERT_EQ(model.request_count(), 2u);
  EXPECT_NE(model.requests()[1].body.find(
                R"("content":"tool authorization failed: approval was rejected","role":"tool")"),
            std::string::npos)
      << model.requests()[1].body;

  StoreView store(sb.store);
  ASSERT_EQ(view.approval_requests.size(), 1u);
  const std::string approval_id = text_at(view.approval_requests[0], "approvalId");
  EXPECT_EQ(store_only_records(store, "session_no", view.event_frames),
            (std::vector<std::string>{wait_checkpoint(approval_id),
                                      "approval.requested", "approval.waiting", "approval.rejected"}));
  EXPECT_FALSE(fs::exists(replay_file(sb)) && !read_file(replay_file(sb)).empty());

  w.close_stdin();
  EXPECT_EQ(w.wait_exit(), 0);
  const std::string err = w.stderr_text();
  expect_no_secrets(sb, {joined(view.frames), err});
}

TEST(WorkerBridgeSession, ACancelWhileTheHostDecidesEndsTheRunAndLeavesNothingWaiting) {
  WorkerSandbox sb;
  FakeHttpServer model;
  script_model(model);
  WorkerProcess w({}, model_env(sb, model));
  ASSERT_NE(w.request(sb.initialize_line())->find(R"("result")"), std::string::npos);

  HostView view = drive(w, sb, "session_cancel", OnApproval::Cancel);
  EXPECT_NE(view.reply.find(R"("class":"cancelled")"), std::string::npos) << view.reply;
  EXPECT_TRUE(view.leaf_requests.empty());
  EXPECT_EQ(model.request_count(), 1u);

  StoreView store(sb.store);
  ASSERT_EQ(view.approval_requests.size(), 1u);
  const std::string approval_id = text_at(view.approval_requests[0], "approvalId");
  EXPECT_EQ(store_only_records(store, "session_cancel", view.event_frames),
            (std::vector<std::string>{wait_checkpoint(approval_id),
                                      "approval.requested", "approval.waiting"}));
  // The decision comes too late: nobody waits for it, and nothing runs.
  EXPECT_EQ(w.request(sb.line("late", "approval.resolve", "host-late",
                              R"({"approvalId":")" + approval_id + R"(","decision":"approve"})")),
            accepted("late", false));

  w.close_stdin();
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_TRUE(w.remaining_frames().empty());
  const std::string err = w.stderr_text();
  expect_no_secrets(sb, {joined(view.frames), err});
}

TEST(WorkerBridgeSession, AWorkerKilledWhileTheHostDecidesIsResumableBeforeTheTool) {
  WorkerSandbox sb;
  FakeHttpServer model;
  script_model(model);
  const auto env = model_env(sb, model);
  HostView view;
  std::string first_err;
  {
    WorkerProcess w({}, env);
    ASSERT_NE(w.request(sb.initialize_line())->find(R"("result")"), std::string::npos);
    view = drive(w, sb, "session_kill", OnApproval::Kill);
    first_err = w.stderr_text();
    for (std::string& f : w.remaining_frames()) view.frames.push_back(std::move(f));
  }
  ASSERT_EQ(view.approval_requests.size(), 1u);
  const std::string approval_id = text_at(view.approval_requests[0], "approvalId");

  WorkerProcess again({}, env);
  ASSERT_NE(again.request(sb.initialize_line())->find(R"("result")"), std::string::npos);
  const std::string health = again.request(sb.line("h", "health", "host-health")).value_or("");
  json::Value h = parse(health);
  ASSERT_NE(h.get("result"), nullptr) << health;
  const json::Value* recovery = h.get("result")->get("recovery");
  ASSERT_TRUE(recovery != nullptr && recovery->is_array() && recovery->as_array().size() == 1) << health;
  const json::Value& verdict = recovery->as_array()[0];
  EXPECT_EQ(text_at(verdict, "sessionId"), "session_kill");
  EXPECT_EQ(text_at(verdict, "phase"), "approval_wait");
  EXPECT_EQ(text_at(verdict, "boundary"), "before_tool_dispatch");
  EXPECT_EQ(text_at(verdict, "action"), "resume");
  EXPECT_EQ(json::to_string(*verdict.get("context")),
            R"({"approvalId":")" + approval_id +
                R"(","toolArguments":{"target":"prod"},"toolCallId":"call_1","toolName":"deploy"})");
  // The answer meant for the killed worker finds nothing in this one.
  EXPECT_EQ(again.request(sb.line("old", "approval.resolve", "host-old",
                                  R"({"approvalId":")" + approval_id + R"(","decision":"approve"})")),
            accepted("old", false));

  again.close_stdin();
  EXPECT_EQ(again.wait_exit(), 0);
  const std::string err = again.stderr_text();
  expect_no_secrets(sb, {joined(view.frames), first_err, health, err});
}

}  // namespace
}  // namespace zavik::worker::testing
