// The host bridge's reply handlers and leaf bindings, and the credential broker's round trip:
// a real FrameSender writing into a pipe, a test host on the other end answering through the
// handlers, and a clock set by hand.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/writer.h"
#include "test_host.h"
#include "zavik/worker/host_bridge.h"
#include "zavik/worker/host_credential_broker.h"

namespace zavik::worker {
namespace {

using namespace std::chrono_literals;
using testing::frame_value;
using testing::ManualClock;
using testing::TestHost;

// A bad literal is a non-fatal failure here and yields a default Value.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Makes a closure throw inside guarded.with and swallows the int. The tests then expect each
// guarded member treated this way to refuse further use.
void poison(auto& guarded) {
  try {
    (void)guarded.with([](auto&) { throw 1; });
  } catch (int) {
  }
}

TEST(LeafBindingTest, OneActiveBindingPerSessionRunAndCall) {
  TestHost host;
  HostBridge& bridge = *host.bridge;

  auto key = bridge.register_leaf_binding("call_1", "session_1", "run_1");
  ASSERT_TRUE(key.has_value());
  // The key joins tenant, project, worker, session, run and call with NUL bytes: 8 + 9 + 8 + 9 + 5
  // + 6 = 45 characters, plus 5 separators, is 50. The length is given explicitly because the
  // literal's first NUL would otherwise end it as a plain C string.
  EXPECT_EQ(*key, std::string("tenant_a\0project_x\0worker_1\0session_1\0run_1\0call_1", 50));
  const std::string duplicate = "tool authorization failed: duplicate active leaf binding for session/run/tool call";
  auto again = bridge.register_leaf_binding("call_1", "session_1", "run_1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(runtime::format_tool_error(again.error()), duplicate);
  // Another call, run or session is another binding.
  EXPECT_TRUE(bridge.register_leaf_binding("call_2", "session_1", "run_1").has_value());
  EXPECT_TRUE(bridge.register_leaf_binding("call_1", "session_1", "run_2").has_value());
  EXPECT_TRUE(bridge.register_leaf_binding("call_1", "session_2", "run_1").has_value());

  // Releasing frees the triple for a new registration; a second release of the same key changes
  // nothing.
  bridge.release_leaf_binding(*key);
  bridge.release_leaf_binding(*key);  // already gone: nothing changes
  EXPECT_TRUE(bridge.register_leaf_binding("call_1", "session_1", "run_1").has_value());

  // A poisoned map refuses registrations and keeps what it holds.
  poison(bridge.active_leaf_bindings);
  auto refused = bridge.register_leaf_binding("call_9", "session_1", "run_1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(runtime::format_tool_error(refused.error()), "tool authorization failed: leaf binding unavailable");
  bridge.release_leaf_binding(*key);

  // A host built with std::nullopt gives a bridge with no worker identity, and registration fails
  // until one is set. The identity can be set only once: the second call returns false and the
  // first identity stays.
  TestHost anonymous(std::nullopt);
  auto no_identity = anonymous.bridge->register_leaf_binding("call_1", "session_1", "run_1");
  ASSERT_FALSE(no_identity.has_value());
  EXPECT_EQ(runtime::format_tool_error(no_identity.error()),
            "tool authorization failed: leaf worker identity unavailable");
  EXPECT_TRUE(anonymous.bridge->set_worker_identity(testing::test_identity()));
  EXPECT_FALSE(anonymous.bridge->set_worker_identity({"tenant_b", "project_y", "worker_2"}));
  EXPECT_EQ(anonymous.bridge->worker_identity()->tenant_id, "tenant_a");
}

// Each of the six members is broken three ways in turn (a trailing space, null and removal), and
// each must fail. An unknown extra member does not matter, and a non-object is refused.
TEST(LeafBindingTest, AnswersMustRepeatAllSixTextsExactly) {
  const LeafBinding binding{"tenant_a", "project_x", "worker_1", "session_1", "run_1", "call_1"};
  const std::string good =
      R"({"tenantId":"tenant_a","projectId":"project_x","workerGeneration":"worker_1","sessionId":"session_1",)"
      R"("runId":"run_1","toolCallId":"call_1","extra":[1]})";
  EXPECT_TRUE(leaf_binding_matches(binding, parse(good)));
  for (const char* key : {"tenantId", "projectId", "workerGeneration", "sessionId", "runId", "toolCallId"}) {
    SCOPED_TRACE(key);
    json::Value params = parse(good);
    const std::string text = params.get(key)->as_string();
    params.as_object().insert(key, json::Value(text + " "));
    EXPECT_FALSE(leaf_binding_matches(binding, params));
    params.as_object().insert(key, json::Value(nullptr));
    EXPECT_FALSE(leaf_binding_matches(binding, params));
    params.as_object().erase(key);
    EXPECT_FALSE(leaf_binding_matches(binding, params));
  }
  EXPECT_FALSE(leaf_binding_matches(binding, parse("[]")));
  EXPECT_EQ(clone_leaf_binding(binding), binding);
}

// A OneShot sender is put straight into the pending map. Resolving takes the entry out, so only
// the first resolve succeeds, and the receiver holds that first decision.
TEST(ApprovalAnswerTest, EachApprovalIsTakenOnce) {
  TestHost host;
  HostBridge& bridge = *host.bridge;
  EXPECT_FALSE(bridge.resolve_approval("approval_unknown", ApprovalDecision::Approve));

  auto [sender, receiver] = base::OneShot<ApprovalDecision>::make();
  (**bridge.pending_approvals.lock()).insert_or_assign("approval_1", std::move(sender));
  EXPECT_TRUE(bridge.resolve_approval("approval_1", ApprovalDecision::Reject));
  EXPECT_FALSE(bridge.resolve_approval("approval_1", ApprovalDecision::Approve));
  EXPECT_EQ(receiver.try_receive(), ApprovalDecision::Reject);

  // A waiter that has gone away: false, and the entry is gone all the same.
  {
    // The receiver is destroyed at the end of this block, so the send fails; resolve still removes
    // the entry.
    auto [gone_sender, gone_receiver] = base::OneShot<ApprovalDecision>::make();
    (**bridge.pending_approvals.lock()).insert_or_assign("approval_2", std::move(gone_sender));
  }
  EXPECT_FALSE(bridge.resolve_approval("approval_2", ApprovalDecision::Approve));
  EXPECT_TRUE((**bridge.pending_approvals.lock()).empty());

  // After poisoning, resolve returns false.
  poison(bridge.pending_approvals);
  EXPECT_FALSE(bridge.resolve_approval("approval_2", ApprovalDecision::Approve));
}

runtime::CredentialRequest credential_request() {
  return {"local", "model-a", "session_1", "run_1", "modelcall_run_1_1"};
}

// The answer to a credential.request frame that passes every check, with `expires_at_ms`.
json::Value credential_answer(const json::Value& frame, std::uint64_t expires_at_ms, std::string token) {
  // Copies the ten identifying members verbatim from the request frame and adds the given expiry
  // and token. Each refusal below breaks exactly one member of this answer.
  json::Object answer;
  for (const char* key : {"requestId", "tenantId", "projectId", "workerGeneration", "sessionId", "runId",
                          "modelCallId", "providerId", "modelId", "purpose"}) {
    answer.insert(key, *frame.get(key));
  }
  answer.insert("expiresAtMs", json::Value::from_u64(expires_at_ms));
  answer.insert("token", json::Value(std::move(token)));
  return json::Value(std::move(answer));
}

TEST(CredentialRoundTripTest, RefusedAnswersLeaveTheRequestWaiting) {
  TestHost host;
  ManualClock clock;
  // The manual clock drives the bridge's notion of now and so the expiry window checked below.
  host.bridge->set_clock_for_testing(clock.clock());
  const std::uint64_t now = clock.get();
  HostCredentialBroker broker(host.bridge);
  auto pending = std::async(std::launch::async,
                            [&] { return broker.request_credential(credential_request(), base::CancellationToken()); });

  auto frame_text = host.next_frame();
  ASSERT_TRUE(frame_text.has_value());
  const json::Value frame = frame_value(*frame_text);
  const std::string request_id = frame.get("requestId")->as_string();
  // The id is the 11-character "credential_" prefix plus 32 more.
  ASSERT_EQ(request_id.size(), 43u);
  EXPECT_TRUE(request_id.starts_with("credential_"));
  EXPECT_EQ(*frame_text,
            R"({"kind":"credential.request","modelCallId":"modelcall_run_1_1","modelId":"model-a",)"
            R"("projectId":"project_x","providerId":"local","purpose":"model_provider","requestId":")" +
                request_id +
                R"(","runId":"run_1","sessionId":"session_1","tenantId":"tenant_a","workerGeneration":"worker_1"})");

  // A valid expiry is strictly after now and at most now + 300000 ms. The token's surrounding
  // whitespace is kept to show it is not trimmed.
  const json::Value good = credential_answer(frame, now + 300000, "  sk-live \n");
  struct Refusal {
    const char* name;
    std::string key;
    std::string value;  // JSON text; empty: the member is removed
  };
  // The expiry must be a non-negative integer in that window. Equal to now, in the past, 300001 ms
  // ahead, negative, fractional, written as N.0 or quoted are all refused. So are a changed or
  // missing purpose and a missing or non-text token.
  std::vector<Refusal> refusals = {
      {"expires now", "expiresAtMs", std::to_string(now)},
      {"expires in the past", "expiresAtMs", "1"},
      {"one millisecond too late", "expiresAtMs", std::to_string(now + 300001)},
      {"negative", "expiresAtMs", "-1"},
      {"fractional", "expiresAtMs", std::to_string(now + 1000) + ".5"},
      {"written with a fraction", "expiresAtMs", std::to_string(now + 1000) + ".0"},
      {"a text", "expiresAtMs", "\"" + std::to_string(now + 1000) + "\""},
      {"no expiry", "expiresAtMs", ""},
      {"wrong purpose", "purpose", R"("Model_provider")"},
      {"no purpose", "purpose", ""},
      {"token not a text", "token", "12345"},
      {"no token", "token", ""},
  };
  // Each identity member is tried once changed to "other" and once removed, adding sixteen
  // refusals.
  for (const char* key :
       {"tenantId", "projectId", "workerGeneration", "sessionId", "runId", "modelCallId", "providerId", "modelId"}) {
    refusals.push_back({key, key, R"("other")"});
    refusals.push_back({key, key, ""});
  }
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.name) + " " + r.value);
    json::Value answer = good;
    // An empty value text means the member is erased rather than replaced.
    if (r.value.empty()) {
      answer.as_object().erase(r.key);
    } else {
      answer.as_object().insert(r.key, parse(r.value));
    }
    EXPECT_FALSE(host.bridge->deliver_credential_result(request_id, answer));
  }
  // None of the refused answers ended the request; the broker's call is still blocked.
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(host.bridge->deliver_credential_result("credential_other", good));

  // The good answer then succeeds once. The entry is consumed, so delivering it again fails and
  // the pending map ends empty.
  EXPECT_TRUE(host.bridge->deliver_credential_result(request_id, good));
  auto credential = pending.get();
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(credential->token, "  sk-live \n");  // handed on as sent
  // The expiry comes back as a time point of exactly now + 300000 ms since the epoch.
  EXPECT_EQ(credential->expires_at.time_since_epoch(), std::chrono::milliseconds(now + 300000));
  EXPECT_FALSE(host.bridge->deliver_credential_result(request_id, good));
  EXPECT_TRUE((**host.bridge->pending_credentials.lock()).empty());
}

TEST(CredentialRoundTripTest, EndsWithoutAnAnswer) {
  TestHost host;
  // A short wait stands in for the product's 30 seconds.
  HostCredentialBroker broker(host.bridge, 200ms);
  // No host answers, so after 200 ms the call fails with credential_unavailable and its entry is
  // dropped, which makes the late answer below fail.
  auto timed_out = broker.request_credential(credential_request(), base::CancellationToken());
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), runtime::ProviderError::credential_unavailable());
  const json::Value first = frame_value(*host.next_frame());
  EXPECT_FALSE(host.bridge->deliver_credential_result(
      first.get("requestId")->as_string(), credential_answer(first, host.bridge->now_ms() + 1000, "late")));

  base::CancellationToken cancel;
  auto pending = std::async(std::launch::async, [&] { return broker.request_credential(credential_request(), cancel); });
  const json::Value second = frame_value(*host.next_frame());
  // Cancelling after the frame is sent gives the cancelled error and likewise removes the entry,
  // so the late answer fails and the pending map ends empty.
  cancel.cancel();
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), runtime::ProviderError::cancelled());
  EXPECT_FALSE(host.bridge->deliver_credential_result(
      second.get("requestId")->as_string(), credential_answer(second, host.bridge->now_ms() + 1000, "late")));
  EXPECT_TRUE((**host.bridge->pending_credentials.lock()).empty());
}

TEST(CredentialRoundTripTest, RefusedBeforeAnyFrame) {
  TestHost host;
  HostCredentialBroker broker(host.bridge);
  // Blanking any one of these five fields through a member pointer is refused with
  // credential_unavailable. The quiet_for check at the end shows that no frame went out.
  for (auto blank : {&runtime::CredentialRequest::provider_id, &runtime::CredentialRequest::model_id,
                     &runtime::CredentialRequest::session_id, &runtime::CredentialRequest::run_id,
                     &runtime::CredentialRequest::model_call_id}) {
    runtime::CredentialRequest request = credential_request();
    request.*blank = "";
    EXPECT_EQ(broker.request_credential(request, base::CancellationToken()).error(),
              runtime::ProviderError::credential_unavailable());
  }

  // A bridge without a worker identity refuses in the same way.
  TestHost anonymous(std::nullopt);
  HostCredentialBroker anonymous_broker(anonymous.bridge);
  EXPECT_EQ(anonymous_broker.request_credential(credential_request(), base::CancellationToken()).error(),
            runtime::ProviderError::credential_unavailable());

  // With the frame sender closed, the send fails and the entry made for the request is removed
  // again. After the map is poisoned, the request still fails in the same way.
  auto poisoned_bridge = new_host_bridge(testing::closed_frame_sender());
  poisoned_bridge->set_worker_identity(testing::test_identity());
  HostCredentialBroker closed_broker(poisoned_bridge);
  EXPECT_EQ(closed_broker.request_credential(credential_request(), base::CancellationToken()).error(),
            runtime::ProviderError::credential_unavailable());
  EXPECT_TRUE((**poisoned_bridge->pending_credentials.lock()).empty());  // the queue was closed: gone again
  poison(poisoned_bridge->pending_credentials);
  EXPECT_EQ(closed_broker.request_credential(credential_request(), base::CancellationToken()).error(),
            runtime::ProviderError::credential_unavailable());

  // 100 ms of silence on the first host shows the five blank requests sent no frame; the anonymous
  // host is checked without waiting.
  EXPECT_TRUE(host.quiet_for(100ms));
  EXPECT_TRUE(anonymous.quiet_for(0ms));
}

}  // namespace
}  // namespace zavik::worker
