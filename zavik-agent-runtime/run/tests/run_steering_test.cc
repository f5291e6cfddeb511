// Steering a running session: the queue and the run control shared with the request loop, the
// run's operations on them, and how a steer reaches a step in progress. Real store files.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.h"
#include "run_support.h"
#include "zavik/runtime/durable_replay.h"
#include "zavik/runtime/steering.h"

namespace zavik::runtime {
namespace {

using testing::deliver;
using testing::RunFixture;
using testing::ScriptedCall;
using testing::ScriptedToolCall;

// Copies the queue's entries in order while its lock is held. If the lock can't be taken, the
// EXPECT records a failure and an empty list comes back, so the caller's comparison fails as well.
std::vector<QueuedDelivery> contents(SteeringQueue& queue) {
  auto entries = queue.lock();
  EXPECT_TRUE(entries.has_value());
  return entries ? std::vector<QueuedDelivery>((*entries)->begin(), (*entries)->end()) : std::vector<QueuedDelivery>{};
}

// Replaces whatever the queue holds with `entries`, in order, through with(). The ASSERT ends only
// this helper, so a caller goes on after a failed fill.
void fill(SteeringQueue& queue, const std::vector<QueuedDelivery>& entries) {
  ASSERT_TRUE(queue.with([&](auto& q) { q.assign(entries.begin(), entries.end()); }).has_value());
}

template <class T>
void poison(base::Guarded<T>& guarded) {
  // A callback that throws inside with() leaves the guarded value poisoned. The throw is swallowed
  // here, so only the poisoned state is left for the test to check.
  try {
    (void)guarded.with([](T&) { throw std::runtime_error("left half-way"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(guarded.is_poisoned());
}

TEST(SteeringTest, ApplyTakesTheFirstSteerOnly) {
  struct Case {
    std::string name;
    std::vector<QueuedDelivery> queued;
    std::optional<std::string> applied;
    std::vector<QueuedDelivery> left;
  };
  // Each case gives the queue before the call, the content expected to be applied (none when no
  // entry's delivery is exactly "steer") and the queue left afterwards. In the first case B is
  // taken, and A and C keep their order.
  const std::vector<Case> cases = {
      {"followup A, steer B, steer C", {{"followup", "A"}, {"steer", "B"}, {"steer", "C"}}, "B",
       {{"followup", "A"}, {"steer", "C"}}},
      {"followups only", {{"followup", "A"}}, std::nullopt, {{"followup", "A"}}},
      {"empty", {}, std::nullopt, {}},
      {"only the exact word is a steer", {{"Steer", "A"}, {"steer ", "B"}, {"STEER", "C"}, {"", "D"}}, std::nullopt,
       {{"Steer", "A"}, {"steer ", "B"}, {"STEER", "C"}, {"", "D"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    AgentRuntime runtime = f.runtime();
    auto queue = new_steering_queue();
    fill(*queue, c.queued);
    // has_queued_steer must agree with whether apply_steer_messages then takes a steer from the
    // same queue.
    EXPECT_EQ(has_queued_steer(*queue).value(), c.applied.has_value());

    std::vector<RuntimeMessage> transcript = {queued_user_message("first")};
    RunEventList events;
    auto applied = apply_steer_messages(runtime, f.run(), *queue, transcript, events, kCancelCurrentAndReplan);
    ASSERT_TRUE(applied.has_value()) << format_runtime_error(applied.error());
    EXPECT_EQ(*applied, c.applied.has_value());
    EXPECT_EQ(contents(*queue), c.left);
    if (!c.applied) {
      EXPECT_EQ(transcript.size(), 1u);
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM runtime_events"), 0);
      continue;
    }
    // A taken steer is appended as a queued user message after the existing one. The whole
    // transcript is saved as the session's messages, and one session.steer.applied event goes both
    // into `events` and to the sink.
    ASSERT_EQ(transcript.size(), 2u);
    EXPECT_EQ(transcript[1], queued_user_message(*c.applied));
    EXPECT_EQ(f.store()->load_session_messages(f.run().session_id).value(), transcript);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, "session.steer.applied");
    // The kCancelCurrentAndReplan semantic is written as "cancel_current_and_replan" in the
    // payload, after the content.
    EXPECT_EQ(json::to_string(events[0].payload),
              R"({"content":")" + *c.applied + R"(","semantic":"cancel_current_and_replan"})");
    EXPECT_EQ(f.sink()->events().size(), 1u);
  }
}

TEST(SteeringTest, AFailedSaveLosesTheTakenSteer) {
  RunFixture f;
  AgentRuntime runtime = f.runtime();
  auto queue = new_steering_queue();
  fill(*queue, {{"followup", "A"}, {"steer", "B"}, {"steer", "C"}});
  std::vector<RuntimeMessage> transcript;
  RunEventList events;
  // This session has no row in the store, so the store rejects the write and apply_steer_messages
  // returns session_store_error.
  const RunIdentity ghost{"session_without_row", "run_one"};
  auto applied = apply_steer_messages(runtime, ghost, *queue, transcript, events, kCancelCurrentAndReplan);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(runtime_error_class(applied.error()), "session_store_error");
  // The steer leaves the queue even though the write fails: B is gone, A and C stay in order, and
  // no event is returned.
  EXPECT_EQ(contents(*queue), (std::vector<QueuedDelivery>{{"followup", "A"}, {"steer", "C"}}));
  EXPECT_TRUE(events.empty());
}

TEST(SteeringTest, TakingEverythingEmptiesTheQueueInOrder) {
  auto queue = new_steering_queue();
  const std::vector<QueuedDelivery> queued = {{"followup", "A"}, {"steer", "B"}, {"followup", "C"}};
  fill(*queue, queued);
  // take_queued_deliveries hands back every kind of entry, not only steers, in queued order. A
  // second take on the emptied queue yields an empty list, not an error.
  EXPECT_EQ(take_queued_deliveries(*queue).value(), queued);
  EXPECT_TRUE(contents(*queue).empty());
  EXPECT_TRUE(take_queued_deliveries(*queue).value().empty());
}

TEST(SteeringTest, StepTokensFollowTheRunAndHoldASteerBetweenSteps) {
  base::CancellationToken run_token;
  auto control = new_run_control(run_token);
  auto queue = new_steering_queue();

  // A steer delivered between two steps: the next step gets the held, already cancelled token.
  base::CancellationToken first = begin_step_cancellation(run_token, *control, *queue).value();
  deliver(*queue, *control, "steer", "B");
  EXPECT_TRUE(first.is_cancelled());
  // While a steer is still queued, a new step gets the same cancelled token instead of a fresh
  // one, so a steer delivered between steps still interrupts the next step. The run's own token
  // stays untouched.
  base::CancellationToken second = begin_step_cancellation(run_token, *control, *queue).value();
  EXPECT_TRUE(second.same_as(first));
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(run_token.is_cancelled());

  // Once the steer is taken the next step gets a fresh child, which a followup does not touch.
  ASSERT_TRUE(take_queued_deliveries(*queue).has_value());
  // Emptying the queue removed the pending steer, so the next step gets a new token, and a
  // followup delivery does not cancel it.
  deliver(*queue, *control, "followup", "A");
  base::CancellationToken third = begin_step_cancellation(run_token, *control, *queue).value();
  EXPECT_FALSE(third.same_as(first));
  EXPECT_FALSE(third.is_cancelled());

  // Cancelling the run cancels the held step token with it.
  run_token.cancel();
  // The step token is a child of the run token: cancelling the run cancels it. The control's held
  // token also reports cancelled, since the control now holds `third`.
  EXPECT_TRUE(third.is_cancelled());
  EXPECT_TRUE(control->with([](base::CancellationToken& t) { return t.is_cancelled(); }).value());
}

TEST(SteeringTest, PoisonedLocksReportTheStoresPoisonedText) {
  RunFixture f;
  AgentRuntime runtime = f.runtime();
  base::CancellationToken run_token;
  struct Case {
    std::string name;
    bool poison_queue;
    bool poison_control;
  };
  // One case poisons the steering queue and the other the run control. begin_step_cancellation
  // takes both locks, so it fails in either case.
  for (const Case& c : {Case{"queue", true, false}, Case{"run control", false, true}}) {
    SCOPED_TRACE(c.name);
    auto control = new_run_control(run_token);
    auto queue = new_steering_queue();
    fill(*queue, {{"steer", "B"}});
    if (c.poison_queue) poison(*queue);
    if (c.poison_control) poison(*control);

    std::vector<RuntimeError> errors;
    if (auto r = begin_step_cancellation(run_token, *control, *queue); !r) errors.push_back(r.error());
    // The three queue-only operations run just when the queue is poisoned, giving four errors
    // there against one for a poisoned control.
    if (c.poison_queue) {
      std::vector<RuntimeMessage> transcript;
      RunEventList events;
      if (auto r = has_queued_steer(*queue); !r) errors.push_back(r.error());
      if (auto r = apply_steer_messages(runtime, f.run(), *queue, transcript, events, kCancelCurrentAndReplan); !r) {
        errors.push_back(r.error());
      }
      if (auto r = take_queued_deliveries(*queue); !r) errors.push_back(r.error());
      // A failed lock must leave the caller's transcript and event list as they were.
      EXPECT_TRUE(transcript.empty());
      EXPECT_TRUE(events.empty());
    }
    ASSERT_EQ(errors.size(), c.poison_queue ? 4u : 1u);
    for (const RuntimeError& e : errors) {
      // Every lock failure is reported with the same text and the session_store_error class,
      // whichever lock it was.
      EXPECT_EQ(format_runtime_error(e), "session store mutex was poisoned");
      EXPECT_EQ(runtime_error_class(e), "session_store_error");
    }
  }
}

TEST(SteeringTest, CancellationIsDecidedByTheRunsToken) {
  RunFixture f;
  AgentRuntime runtime = f.runtime();
  base::CancellationToken run_token;
  auto control = new_run_control(run_token);
  RunEventList events;

  // A cancelled step token alone (a steer) is not a cancelled run.
  control->with([](base::CancellationToken& t) { t.cancel(); }).value();
  // cancel_session_run is given only the run token, so it succeeds here and appends nothing.
  ASSERT_TRUE(cancel_session_run(runtime, f.run(), run_token, events).has_value());
  EXPECT_TRUE(events.empty());

  // Once the run token is cancelled, the call records a checkpoint with phase "cancelled" whose
  // stored context is {}, then session.cancelled, and returns an error of class "cancelled".
  run_token.cancel();
  auto cancelled = cancel_session_run(runtime, f.run(), run_token, events);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(runtime_error_class(cancelled.error()), "cancelled");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_type, "checkpoint.created");
  EXPECT_EQ(json::to_string(events[0].payload), R"({"phase":"cancelled"})");
  EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints"), "{}");
  EXPECT_EQ(events[1].event_type, "session.cancelled");
  EXPECT_EQ(json::to_string(events[1].payload), "{}");

  // When recording fails, the store's error comes back instead of Cancelled.
  f.exec("CREATE TRIGGER refuse BEFORE INSERT ON runtime_events BEGIN SELECT RAISE(ABORT, 'full disk'); END;");
  auto failed = cancel_session_run(runtime, f.run(), run_token, events);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RuntimeErrorKind::Store);
  EXPECT_EQ(format_runtime_error(failed.error()), "full disk");
  // Nothing is appended to `events` when the write fails; the two events are those of the earlier
  // call.
  EXPECT_EQ(events.size(), 2u);
}

// A steer accepted by session.deliver and then applied mid-step is no longer pending in the
// session's recovery view, so a host restoring the session does not deliver it again.
TEST(SteeringTest, AnAppliedSteerLeavesTheRecoveryViewsPendingList) {
  RunFixture f;
  AgentRuntime runtime = f.runtime();
  // The acceptance is written to the store's event log first, so it holds sequence 1 before the
  // steer is applied.
  json::Object accepted;
  accepted.insert("content", json::Value("B"));
  ASSERT_TRUE(f.store()
                  ->append_runtime_event(f.run().session_id, "run_delivery", "session.steer.accepted",
                                         json::Value(std::move(accepted)))
                  .has_value());
  auto queue = new_steering_queue();
  fill(*queue, {{"steer", "B"}});
  std::vector<RuntimeMessage> transcript;
  RunEventList events;
  ASSERT_TRUE(apply_steer_messages(runtime, f.run(), *queue, transcript, events, kCancelCurrentAndReplan).value());

  // Replaying every event after sequence 0 builds the recovery view. The applied event is sequence
  // 2, the high-water mark, and it leaves the pending list empty.
  auto view = replay_session_events(f.store()->read_events_after(f.run().session_id, 0).value());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->high_water_sequence, 2u);
  EXPECT_TRUE(view->pending_followups.empty());
}

// The steer reaches a step that is waiting inside the provider or a tool: the step ends with the
// cancelled kind while the run goes on, and the steer is there to apply.
TEST(SteeringTest, ASteerInterruptsTheStepInProgress) {
  RunFixture f;
  AgentRuntime runtime = f.runtime();
  base::CancellationToken run_token;
  auto control = new_run_control(run_token);
  auto queue = new_steering_queue();
  std::vector<RuntimeMessage> transcript = {queued_user_message("hello")};
  RunEventList events;

  // The stream yields "Hel", then blocks before item 1 until the step token is cancelled or the
  // wake token fires.
  f.provider()->script(ScriptedCall::blocking_stream({TextDelta{"Hel"}}, 1));
  // The steerer waits until the provider reports it is blocked, so the steer lands while the step
  // is in progress rather than before it starts.
  std::thread steerer([&] {
    ASSERT_TRUE(f.provider()->wait_blocked(1));
    deliver(*queue, *control, "steer", "stop, do B");
  });
  // The step token is taken before the stream opens, so the deliver in the steerer cancels this
  // very token.
  base::CancellationToken step = begin_step_cancellation(run_token, *control, *queue).value();
  auto stream = f.provider()->stream_completion(transcript, ModelCallRequest{}, step).value();
  std::vector<StreamItem> items;
  // The loop reads with the run token as the wake token and stops at the first StreamStop. After
  // the cancelled item, the stream reports End.
  for (auto item = stream->next(run_token); item; item = stream->next(run_token)) items.push_back(*item);
  steerer.join();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<ProviderStreamEvent>(items[0]), ProviderStreamEvent(TextDelta{"Hel"}));
  // The interrupted step ends with a cancelled provider error delivered as an item, not with a
  // stream stop.
  EXPECT_EQ(std::get<ProviderError>(items[1]), ProviderError::cancelled());
  EXPECT_FALSE(run_token.is_cancelled());
  EXPECT_TRUE(apply_steer_messages(runtime, f.run(), *queue, transcript, events, kCancelCurrentAndReplan).value());

  // The same for a tool call; the run then sees the steer still queued when it looks.
  f.tools()->script(ScriptedToolCall::blocking());
  std::thread tool_steerer([&] {
    ASSERT_TRUE(f.tools()->wait_blocked(1));
    deliver(*queue, *control, "steer", "C instead");
  });
  // Steer B was taken by the apply above, so this step gets a fresh, uncancelled token for the
  // tool to wait on.
  step = begin_step_cancellation(run_token, *control, *queue).value();
  EXPECT_FALSE(step.is_cancelled());
  auto result = f.tools()->execute(ToolCall{"call_1", "lint", json::Value()}, ToolCallContext{}, step);
  tool_steerer.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  // The tool's cancellation does not consume the steer; it stays queued for the run to apply.
  EXPECT_TRUE(has_queued_steer(*queue).value());
  EXPECT_FALSE(run_token.is_cancelled());
}

TEST(SteeringTest, ABlockedStreamWakesForTheRunsToken) {
  RunFixture f;
  // The script has no items and blocks before item 0, so the first next() call blocks at once.
  f.provider()->script(ScriptedCall::blocking_stream({}, 0));
  base::CancellationToken step;
  base::CancellationToken wake;
  // This step token is never cancelled, so only `wake` can release the stream.
  auto stream = f.provider()->stream_completion({}, ModelCallRequest{}, step).value();
  std::thread waker([&] {
    ASSERT_TRUE(f.provider()->wait_blocked(1));
    wake.cancel();
  });
  auto woken = stream->next(wake);
  waker.join();
  ASSERT_FALSE(woken.has_value());
  // Because the step was not cancelled, next() reports Woken instead of yielding a cancelled item,
  // and the stream is not ended.
  EXPECT_EQ(woken.error(), StreamStop::Woken);
}

// session.deliver, session.cancel and session.queue.clear take their locks in the worker's
// order (active runs, then the queue, then the run control) on other threads while the run
// begins steps, waits for the steer to interrupt each and applies it. Every steer is applied
// exactly once, in order, and nothing deadlocks.
TEST(SteeringTest, DeliveriesFromOtherThreadsWhileStepsBeginNeitherDeadlockNorLoseASteer) {
  RunFixture f;
  AgentRuntime runtime = f.runtime(/*with_sink=*/false);
  base::CancellationToken run_token;
  auto control = new_run_control(run_token);
  auto queue = new_steering_queue();
  // This is the outermost lock of the worker's order. Every helper thread takes it before the
  // queue or the control, and deliver itself takes the queue before the control.
  std::mutex active_runs;
  constexpr int kSteers = 150;
  std::atomic<bool> done{false};

  // Each iteration queues a steer and a followup under one hold of active_runs. The deliverer may
  // run well ahead of the steps, leaving many steers queued.
  std::thread deliverer([&] {
    for (int i = 0; i < kSteers; ++i) {
      std::lock_guard<std::mutex> runs(active_runs);
      deliver(*queue, *control, "steer", "steer " + std::to_string(i));
      deliver(*queue, *control, "followup", "followup " + std::to_string(i));
    }
  });
  // Removing followups while steps run means the steers must survive concurrent edits of the same
  // queue and keep their order.
  std::thread clearer([&] {
    while (!done) {
      std::lock_guard<std::mutex> runs(active_runs);
      (void)queue->with([](auto& q) {
        std::erase_if(q, [](const QueuedDelivery& e) { return e.delivery == kFollowupDelivery; });
      });
      std::this_thread::yield();
    }
  });
  std::thread canceller([&] {
    // session.cancel's locking without the cancel itself, which would end the run.
    while (!done) {
      std::lock_guard<std::mutex> runs(active_runs);
      (void)control->with([](base::CancellationToken& t) { return t.is_cancelled(); });
      std::this_thread::yield();
    }
  });

  std::vector<RuntimeMessage> transcript;
  RunEventList events;
  // Each step waits up to 20 seconds for a steer to cancel its token. When steers are already
  // queued, begin_step_cancellation returns the held cancelled token and the wait ends at once.
  for (int i = 0; i < kSteers; ++i) {
    base::CancellationToken step = begin_step_cancellation(run_token, *control, *queue).value();
    ASSERT_TRUE(step.wait_for(std::chrono::seconds(20))) << "steer " << i << " never interrupted a step";
    // Each apply takes the oldest queued steer, so steer i should land at transcript index i.
    auto applied = apply_steer_messages(runtime, f.run(), *queue, transcript, events, kCancelCurrentAndReplan);
    ASSERT_TRUE(applied.has_value());
    ASSERT_TRUE(*applied) << "step " << i << " was interrupted without a steer to apply";
  }
  // The deliverer ends on its own after kSteers rounds; the clearer and the canceller loop until
  // `done` is set.
  done = true;
  deliverer.join();
  clearer.join();
  canceller.join();

  ASSERT_EQ(transcript.size(), static_cast<std::size_t>(kSteers));
  for (int i = 0; i < kSteers; ++i) EXPECT_EQ(transcript[i].content, "steer " + std::to_string(i));
  // Followups may still be queued; only steers are checked.
  EXPECT_FALSE(has_queued_steer(*queue).value());
}

}  // namespace
}  // namespace zavik::runtime
