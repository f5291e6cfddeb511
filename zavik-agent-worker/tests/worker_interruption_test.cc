// Runs against a loopback model through the real worker binary, stopped where they hold
// something: a model reservation with no answer yet, an approval wait, a host tool at work. The
// worker ends there (kill -9, shutdown, end of input); the next worker's recovery.inspect offers
// an action and recovery.dispatch of it completes the run, its dispatch row included. Also: the
// host's own steer withdrawn while a step runs, a host tool past its time limit, and every reply
// queued at exit reaching a host that reads slowly.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/testing/fake_http_server.h"
#include "json/codec.h"
#include "json/writer.h"
#include "session_support.h"
#include "zavik/runtime/permission_grant.h"
#include "zavik/runtime/tool_descriptor.h"
#include "zavik/tools/grant_verifier.h"

namespace zavik::worker::testing {
namespace {

using base::testing::FakeHttpServer;
using base::testing::FakeReply;
using base::testing::RecordedRequest;
using namespace std::chrono_literals;

constexpr std::string_view kFinalText = "all done";

FakeReply sse(std::string body) {
  FakeReply reply;
  reply.framing = FakeReply::Framing::Chunked;
  reply.header("Content-Type", "text/event-stream");
  reply.piece(std::move(body));
  return reply;
}

const std::string kUsage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\n\n";

FakeReply text_answer() {
  return sse("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(kFinalText) + "\"}}]}\n\n" +
             kUsage + "data: [DONE]\n\n");
}

FakeReply tool_call(std::string_view tool, int prompt_tokens = 9) {
  const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt_tokens) +
                            ",\"completion_tokens\":2}}\n\n";
  return sse("data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
             "\"type\":\"function\",\"function\":{\"name\":\"" + std::string(tool) +
             "\",\"arguments\":\"{\\\"target\\\":\\\"prod\\\"}\"}}]}}]}\n\n"
             "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n" +
             usage + "data: [DONE]\n\n");
}

bool has_tool_result(const RecordedRequest& r) { return r.body.find(R"("role":"tool")") != std::string::npos; }

// The three tools: "deploy" needs a person's approval, "lookup" reads and may simply run again,
// "publish" changes something outside and has a one-second limit.
std::string tools_json() {
  auto tool = [](std::string id, runtime::ToolSideEffect side, runtime::ToolIdempotency idem,
                 runtime::ToolRecovery recovery, runtime::ToolApprovalClass approval, std::uint64_t timeout_ms) {
    runtime::ToolDescriptor d;
    d.tool_id = std::move(id);
    d.version = "1.0.0";
    d.input_schema = parse(R"({"type":"object","properties":{"target":{"type":"string"}},"required":["target"]})");
    d.side_effect = side;
    d.idempotency = idem;
    d.recovery = recovery;
    d.approval_class = approval;
    d.timeout_ms = timeout_ms;
    return json::to_text(d);
  };
  using runtime::ToolApprovalClass;
  using runtime::ToolIdempotency;
  using runtime::ToolRecovery;
  using runtime::ToolSideEffect;
  return tool("deploy", ToolSideEffect::ExternalMutation, ToolIdempotency::Keyed, ToolRecovery::InspectThenDecide,
              ToolApprovalClass::HighImpact, 30000) +
         "," +
         tool("lookup", ToolSideEffect::ReadOnly, ToolIdempotency::Intrinsic, ToolRecovery::RetrySameKey,
              ToolApprovalClass::Routine, 30000) +
         "," +
         tool("publish", ToolSideEffect::ExternalMutation, ToolIdempotency::NonIdempotent, ToolRecovery::NeedsAttention,
              ToolApprovalClass::Routine, 1000);
}

std::map<std::string, std::string> model_env(WorkerSandbox& sb, const FakeHttpServer& model) {
  auto env = sb.env;
  env["ZAVIK_WORKER_MODEL_CONFIG"] =
      sb.write_file("model.json", R"({"provider":"local","baseUrl":")" + model.url("/v1") +
                                      R"(","modelId":"local-model","tools":[)" + tools_json() +
                                      R"(],"permissionGrant":)" + signed_worker_grant(sb, {"deploy", "lookup", "publish"}) + "}")
          .string();
  return env;
}

std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// A host of one worker: answers every credential request itself, and hands every other frame
// to the test. What it saw is kept.
class Host {
 public:
  Host(const WorkerSandbox& sb, const std::map<std::string, std::string>& env) : sb_(sb), w_({}, env) {
    auto init = w_.request(sb.initialize_line());
    EXPECT_TRUE(init && init->find(R"("result")") != std::string::npos) << init.value_or("no reply");
  }

  WorkerProcess& process() { return w_; }

  void send_value(std::string_view id, std::string_view method, const json::Value& params) {
    ASSERT_TRUE(w_.write_line(sb_.line(id, method, "host-" + std::to_string(++next_) + "-" + std::string(id),
                                       json::to_string(params))));
  }
  void send(std::string_view id, std::string_view method, std::string_view params_json) {
    send_value(id, method, parse(params_json));
  }

  // The next frame that is not a credential request or the reply to a credential answer;
  // none when the worker has ended or nothing came within `limit`.
  std::optional<json::Value> next(std::chrono::milliseconds limit = kGuard) {
    for (;;) {
      auto frame = w_.read_frame(limit);
      if (!frame) return std::nullopt;
      json::Value v = parse(*frame);
      const std::string kind = text_at(v, "kind");
      if (kind == "credential.request") {
        json::Object params;
        for (const char* key : {"requestId", "tenantId", "projectId", "workerGeneration", "sessionId", "runId",
                                "modelCallId", "providerId", "modelId", "purpose"}) {
          params.insert(key, json::Value(text_at(v, key)));
        }
        params.insert("expiresAtMs", json::Value::from_u64(base::now_epoch_ms() + 120000));
        params.insert("token", json::Value("cred-tok"));
        send_value("cred-answer", "credential.result", json::Value(std::move(params)));
        continue;
      }
      if (text_at(v, "id") == "cred-answer" || text_at(v, "id") == "host-answer") continue;
      if (kind == "event") events.push_back(text_at(v, "eventType"));
      if (kind == "leaf.cancel") leaf_cancels.push_back(v);
      return v;
    }
  }

  // Reads up to the reply `id`, answering approvals with approve and host tools with a result
  // unless told to stay silent. The reply, or null when the worker ended first.
  json::Value reply_to(std::string_view id, bool run_tools = true) {
    for (;;) {
      auto v = next();
      if (!v) {
        std::string seen;
        for (const auto& e : events) seen += e + " ";
        ADD_FAILURE() << "no reply " << id << " events: " << seen;
        return json::Value();
      }
      const std::string kind = text_at(*v, "kind");
      if (kind == "approval.request") {
        ++approvals;
        json::Object params;
        params.insert("approvalId", json::Value(text_at(*v, "approvalId")));
        params.insert("decision", json::Value("approve"));
        send_value("host-answer", "approval.resolve", json::Value(std::move(params)));
      } else if (kind == "leaf.request") {
        leaf_requests.push_back(*v);
        if (run_tools) answer_leaf(*v);
      } else if (text_at(*v, "id") == id) {
        return std::move(*v);
      }
    }
  }

  void answer_leaf(const json::Value& request) {
    json::Object params;
    for (const char* key : {"requestId", "tenantId", "projectId", "workerGeneration", "sessionId", "runId",
                            "toolCallId"}) {
      params.insert(key, json::Value(text_at(request, key)));
    }
    params.insert("output", parse(R"({"content":"tool output","isError":false})"));
    send_value("host-answer", "leaf.result", json::Value(std::move(params)));
  }

  std::vector<std::string> events;  // event types of the event frames, in order
  std::vector<json::Value> leaf_requests, leaf_cancels;
  int approvals = 0;

 private:
  const WorkerSandbox& sb_;
  WorkerProcess w_;
  int next_ = 0;
};

json::Value assessments(Host& host) {
  host.send("inspect", "recovery.inspect", "{}");
  json::Value reply = host.reply_to("inspect");
  const json::Value* list = reply.get("result") ? reply.get("result")->get("assessments") : nullptr;
  return list != nullptr ? *list : json::Value();
}

std::string start_line_params(std::string_view session, std::string_view content) {
  return start_params(session, "run_1", content, R"("permissionMode":"delegated")");
}

enum class Ending { Kill, Shutdown, EndOfInput };
enum class StopAt { ModelReserved, ApprovalWait, ToolRunning };

struct InterruptionCase {
  const char* name;
  StopAt stop;
  Ending ending;
  const char* verdict;  // "boundary/action" offered for the stopped run
};

TEST(WorkerInterruption, EveryOfferedRecoveryCompletesTheRun) {
  const InterruptionCase cases[] = {
      {"killed with the model call reserved", StopAt::ModelReserved, Ending::Kill, "before_model_dispatch/resume"},
      {"shut down with the model call reserved", StopAt::ModelReserved, Ending::Shutdown,
       "before_model_dispatch/resume"},
      {"input ended with the model call reserved", StopAt::ModelReserved, Ending::EndOfInput,
       "before_model_dispatch/resume"},
      {"killed in an approval wait", StopAt::ApprovalWait, Ending::Kill, "before_tool_dispatch/resume"},
      {"shut down in an approval wait", StopAt::ApprovalWait, Ending::Shutdown, "before_tool_dispatch/resume"},
      {"killed while the host runs a tool", StopAt::ToolRunning, Ending::Kill, "during_tool_execution/retry_same_key"},
  };
  for (const InterruptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerSandbox sb;
    FakeHttpServer model;
    const char* tool = c.stop == StopAt::ApprovalWait ? "deploy" : "lookup";
    // The server may copy its handler: the count lives outside it.
    auto calls = std::make_shared<std::atomic<int>>(0);
    model.set_handler([&c, tool, calls](const RecordedRequest& r) {
      if (c.stop == StopAt::ModelReserved) {
        if (++*calls > 1) return text_answer();
        FakeReply silent;  // the call is sent and nothing comes back
        silent.silence = FakeReply::Silence::BeforeHead;
        return silent;
      }
      return has_tool_result(r) ? text_answer() : tool_call(tool);
    });
    const auto env = model_env(sb, model);
    {
      Host host(sb, env);
      host.send("start", "session.start", start_line_params("s1", "go"));
      StoreView store(sb.store);
      const auto give_up = std::chrono::steady_clock::now() + kGuard;
      for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the run never got there";
        if (c.stop == StopAt::ModelReserved && model.request_count() == 1) {
          ASSERT_EQ(store.events("s1").back().event_type, "budget.model.reserved");
          break;
        }
        auto v = host.next(50ms);
        if (!v) continue;
        const std::string kind = text_at(*v, "kind");
        if ((c.stop == StopAt::ApprovalWait && kind == "approval.request") ||
            (c.stop == StopAt::ToolRunning && kind == "leaf.request")) {
          break;
        }
        ASSERT_NE(text_at(*v, "id"), "start") << json::to_string(*v);
      }
      switch (c.ending) {
        case Ending::Kill:
          ASSERT_EQ(::kill(host.process().pid(), SIGKILL), 0);
          EXPECT_EQ(host.process().wait_exit(), -SIGKILL);
          break;
        case Ending::Shutdown:
          host.send("bye", "shutdown", "{}");
          EXPECT_EQ(host.reply_to("bye", false).get("result") != nullptr, true);
          EXPECT_EQ(host.process().wait_exit(), 0);
          break;
        case Ending::EndOfInput:
          host.process().close_stdin();
          EXPECT_EQ(host.process().wait_exit(), 0);
          break;
      }
      EXPECT_EQ(store.run_state("s1", "run_1"), "active");
    }

    Host host(sb, env);
    json::Value offered = assessments(host);
    ASSERT_TRUE(offered.is_array() && offered.as_array().size() == 1) << json::to_string(offered);
    const json::Value& a = offered.as_array()[0];
    EXPECT_EQ(text_at(a, "boundary") + "/" + text_at(a, "action"), c.verdict);
    if (c.stop == StopAt::ApprovalWait) {
      EXPECT_EQ(json::to_string(*a.get("context")->get("toolArguments")), R"({"target":"prod"})");
    }

    host.send("d", "recovery.dispatch", R"({"sessionId":"s1","runId":"run_2"})");
    json::Value reply = host.reply_to("d");
    ASSERT_NE(reply.get("result"), nullptr) << json::to_string(reply);
    EXPECT_EQ(text_at(*reply.get("result"), "finalText"), kFinalText);
    // An approval wait asks again; the tool runs once approved (or once more, for the read).
    EXPECT_EQ(host.approvals, c.stop == StopAt::ApprovalWait ? 1 : 0);
    ASSERT_EQ(host.leaf_requests.size(), c.stop == StopAt::ModelReserved ? 0u : 1u);
    if (!host.leaf_requests.empty()) {
      EXPECT_EQ(text_at(*host.leaf_requests[0].get("toolCall"), "toolName"), tool);
      EXPECT_EQ(text_at(host.leaf_requests[0], "runId"), "run_2");
    }

    StoreView store(sb.store);
    EXPECT_EQ(store.run_state("s1", "run_1"), "recovered");
    EXPECT_EQ(store.run_state("s1", "run_2"), "settled");
    EXPECT_EQ(store.budget_state("s1", "run_2"), "settled");
    if (c.stop == StopAt::ModelReserved) {
      // The dead run's reservation came back: the recovering run had the whole default budget.
      EXPECT_EQ(store.count("SELECT token_limit FROM session_budgets WHERE run_id = 'run_2'"), 128000);
    }
    // The dispatch row ends with its run.
    EXPECT_EQ(store.text("SELECT action || '/' || state || '/' || detail FROM recovery_dispatches"),
              std::string(c.stop == StopAt::ToolRunning ? "retry_same_key" : "resume") + "/completed/run_2");
    offered = assessments(host);
    EXPECT_TRUE(offered.is_array() && offered.as_array().empty()) << json::to_string(offered);
    host.process().close_stdin();
    EXPECT_EQ(host.process().wait_exit(), 0);
  }
}

// A recovering run that dies in turn: its own dispatch row says so, and its recovery completes.
TEST(WorkerInterruption, ARecoveringRunKilledInTurnIsRecoveredAndItsRowClosed) {
  WorkerSandbox sb;
  FakeHttpServer model;
  auto calls = std::make_shared<std::atomic<int>>(0);
  model.set_handler([calls](const RecordedRequest&) {
    if (++*calls > 2) return text_answer();
    FakeReply silent;
    silent.silence = FakeReply::Silence::BeforeHead;
    return silent;
  });
  const auto env = model_env(sb, model);
  for (std::size_t round = 1; round <= 2; ++round) {
    Host host(sb, env);
    if (round == 1) {
      host.send("start", "session.start", start_line_params("s1", "go"));
    } else {
      host.send("d", "recovery.dispatch", R"({"sessionId":"s1","runId":"run_2"})");
    }
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (model.request_count() < round) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no model call in round " << round;
      auto v = host.next(50ms);
      ASSERT_TRUE(!v || text_at(*v, "id") != "d") << json::to_string(*v);
    }
    StoreView store(sb.store);
    ASSERT_EQ(store.events("s1").back().event_type, "budget.model.reserved");
    ASSERT_EQ(::kill(host.process().pid(), SIGKILL), 0);
    EXPECT_EQ(host.process().wait_exit(), -SIGKILL);
  }
  Host host(sb, env);
  json::Value offered = assessments(host);
  ASSERT_EQ(offered.as_array().size(), 1u) << json::to_string(offered);
  EXPECT_EQ(text_at(offered.as_array()[0], "runId"), "run_2");
  EXPECT_EQ(text_at(offered.as_array()[0], "action"), "resume");
  host.send("d", "recovery.dispatch", R"({"sessionId":"s1","runId":"run_3"})");
  json::Value reply = host.reply_to("d");
  ASSERT_NE(reply.get("result"), nullptr) << json::to_string(reply);
  StoreView store(sb.store);
  EXPECT_EQ(store.text("SELECT group_concat(source_run_id || '/' || state || '/' || detail, ' ') FROM "
                       "(SELECT * FROM recovery_dispatches ORDER BY created_at_ms, source_run_id)"),
            "run_1/interrupted/run_2 run_2/completed/run_3");
  EXPECT_EQ(store.count("SELECT token_limit FROM session_budgets WHERE run_id = 'run_3'"), 128000);
  host.process().close_stdin();
  EXPECT_EQ(host.process().wait_exit(), 0);
}

// A run whose budget cannot pay for another model call is not offered a resume that could only
// fail: it needs attention.
TEST(WorkerInterruption, AResumeTheBudgetCannotPayForIsNotOffered) {
  WorkerSandbox sb;
  FakeHttpServer model;
  model.set_handler([](const RecordedRequest& r) {
    return has_tool_result(r) ? text_answer() : tool_call("deploy", 60000);
  });
  const auto env = model_env(sb, model);
  {
    Host host(sb, env);
    // The first call (108,800 tokens reserved) used 60,002: what is left cannot pay for the
    // call after the tool.
    host.send("start", "session.start",
              start_params("s1", "run_1", "go",
                           R"("permissionMode":"delegated","sessionBudget":{"tokens":150000,"costMicrousd":0,)"
                           R"("wallMs":600000,"toolCalls":4})"));
    for (;;) {
      auto v = host.next();
      ASSERT_TRUE(v.has_value());
      if (text_at(*v, "kind") == "approval.request") break;
    }
    ASSERT_EQ(::kill(host.process().pid(), SIGKILL), 0);
    EXPECT_EQ(host.process().wait_exit(), -SIGKILL);
  }
  Host host(sb, env);
  json::Value offered = assessments(host);
  ASSERT_EQ(offered.as_array().size(), 1u) << json::to_string(offered);
  EXPECT_EQ(text_at(offered.as_array()[0], "boundary"), "before_tool_dispatch");
  EXPECT_EQ(text_at(offered.as_array()[0], "action"), "needs_attention");
  host.send("d", "recovery.dispatch", R"({"sessionId":"s1"})");
  json::Value reply = host.reply_to("d");
  ASSERT_NE(reply.get("result"), nullptr) << json::to_string(reply);
  EXPECT_EQ(text_at(*reply.get("result"), "status"), "needs_attention");
}

// The host steers and at once withdraws the steer while the model streams or a host tool runs:
// the run either takes the steer (it got there first) and completes, or stops as the host's
// cancellation, on record, and no recovery view calls it interrupted. Never the provider's fault.
TEST(WorkerInterruption, AWithdrawnSteerStopsTheRunAsCancelled) {
  for (const bool during_tool : {false, true}) {
    SCOPED_TRACE(during_tool ? "during a host tool" : "during a model stream");
    WorkerSandbox sb;
    FakeHttpServer model;
    model.set_handler([during_tool](const RecordedRequest& r) {
      if (has_tool_result(r) || r.body.find("sideways") != std::string::npos) return text_answer();
      if (during_tool) return tool_call("lookup");
      FakeReply slow = sse("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"partial\"}}]}\n\n");
      slow.pause(30s);
      slow.piece(kUsage + "data: [DONE]\n\n");
      return slow;
    });
    Host host(sb, model_env(sb, model));
    int cancelled = 0;
    for (int trial = 0; trial < 4; ++trial) {
      const std::string session = "s" + std::to_string(trial);
      SCOPED_TRACE(session);
      host.send("start", "session.start", start_line_params(session, "go"));
      for (;;) {
        auto v = host.next();
        ASSERT_TRUE(v.has_value());
        if ((during_tool && text_at(*v, "kind") == "leaf.request") ||
            (!during_tool && text_at(*v, "eventType") == "message.delta")) {
          break;
        }
      }
      host.send("steer", "session.deliver",
                R"({"sessionId":")" + session + R"(","content":"sideways","delivery":"steer"})");
      host.send("clear", "session.queue.clear", R"({"sessionId":")" + session + R"("})");
      json::Value reply = host.reply_to("start");
      StoreView store(sb.store);
      const auto events = store.events(session);
      auto count = [&](std::string_view type) {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.event_type == type; });
      };
      if (reply.get("result") != nullptr) {
        // The run took the steer before it was withdrawn.
        EXPECT_EQ(count("session.steer.applied"), 1);
        EXPECT_EQ(store.run_state(session, "run_1"), "settled");
        continue;
      }
      ++cancelled;
      EXPECT_EQ(text_at(*reply.get("error"), "class"), "cancelled") << json::to_string(reply);
      EXPECT_EQ(count("session.cancelled"), 1);
      EXPECT_EQ(count("run.failed"), 0);
      EXPECT_EQ(store.run_state(session, "run_1"), "cancelled");
      EXPECT_EQ(store.text("SELECT phase FROM checkpoints WHERE session_id = '" + session +
                           "' ORDER BY sequence DESC LIMIT 1"),
                "cancelled");
      host.send("resume", "session.resume", R"({"sessionId":")" + session + R"("})");
      json::Value view = host.reply_to("resume");
      EXPECT_EQ(text_at(*view.get("result")->get("state"), "phase"), "cancelled");
      EXPECT_EQ(text_at(*view.get("result")->get("state"), "terminalEvent"), "session.cancelled");
      const json::Value offered = assessments(host);
      for (const json::Value& a : offered.as_array()) EXPECT_NE(text_at(a, "sessionId"), session);
    }
    EXPECT_GT(cancelled, 0);
  }
}

// A host tool past its time limit: the host is told to stop (leaf.cancel for that request), the
// call is not sent again, and the run goes on with the time-out as the tool's result.
TEST(WorkerInterruption, AToolPastItsLimitIsCancelledInTheHostAndNotRepeated) {
  WorkerSandbox sb;
  FakeHttpServer model;
  model.set_handler([](const RecordedRequest& r) { return has_tool_result(r) ? text_answer() : tool_call("publish"); });
  Host host(sb, model_env(sb, model));
  host.send("start", "session.start", start_line_params("s1", "go"));
  json::Value reply = host.reply_to("start", false);
  ASSERT_NE(reply.get("result"), nullptr) << json::to_string(reply);
  ASSERT_EQ(host.leaf_requests.size(), 1u);
  ASSERT_EQ(host.leaf_cancels.size(), 1u);
  const json::Value& cancel = host.leaf_cancels[0];
  EXPECT_EQ(text_at(cancel, "requestId"), text_at(host.leaf_requests[0], "requestId"));
  EXPECT_EQ(text_at(cancel, "toolCallId"), "call_1");
  ASSERT_EQ(model.request_count(), 2u);
  EXPECT_NE(model.requests()[1].body.find(R"("content":"tool execution timed out")"), std::string::npos)
      << model.requests()[1].body;
  host.process().close_stdin();
  EXPECT_EQ(host.process().wait_exit(), 0);
}

// 2,000 replies queued behind a host that reads slowly, then shutdown: every reply and the
// shutdown's own reach the host, in order, and the worker exits 0.
TEST(WorkerInterruption, EveryQueuedReplyReachesASlowReaderAtExit) {
  WorkerSandbox sb;
  WorkerProcess w({}, sb.env);
  ASSERT_TRUE(w.request(sb.initialize_line()).has_value());
  constexpr int kRequests = 2000;
  std::thread writer([&] {
    std::string lines;
    for (int i = 0; i < kRequests; ++i) {
      lines += sb.line("h-" + std::to_string(i), "health", "hr-" + std::to_string(i)) + "\n";
    }
    lines += sb.line("bye", "shutdown", "hr-bye") + "\n";
    EXPECT_TRUE(w.write(lines));
  });
  std::vector<std::string> ids;
  std::this_thread::sleep_for(100ms);
  for (int n = 0;; ++n) {
    auto frame = w.read_frame();
    if (!frame) break;
    json::Value v = parse(*frame);
    ids.push_back(text_at(v, "id"));
    if (n % 20 == 0) std::this_thread::sleep_for(5ms);
  }
  writer.join();
  EXPECT_EQ(w.wait_exit(), 0);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kRequests + 1));
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(ids[i], "h-" + std::to_string(i));
  EXPECT_EQ(ids.back(), "bye");
}

}  // namespace
}  // namespace zavik::worker::testing
