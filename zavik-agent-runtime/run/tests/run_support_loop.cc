/*
 * Helpers that drive the run loop in tests. deliver queues a delivery the way session.deliver
 * does. The fixture builds a start input, writes the run's input and budget rows, and runs
 * run_agent_loop over shared handles. Small functions build scripted stream items and pick event
 * types, payloads, events and message contents out of lists.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "json/writer.h"
#include "run_support.h"
#include "zavik/runtime/session_budget.h"

namespace zavik::runtime::testing {

void deliver(SteeringQueue& queue, RunControl& control, std::string delivery, std::string content) {
  // The queue lock is held until return, so the push and, for a steer, the control's cancel happen
  // together, with the queue taken before the control.
  auto entries = queue.lock();
  ASSERT_TRUE(entries.has_value());
  // Only the exact kSteerDelivery word cancels the held step token; any other delivery is just
  // queued.
  const bool steer = delivery == kSteerDelivery;
  (*entries)->push_back({std::move(delivery), std::move(content)});
  if (steer) {
    auto held = control.lock();
    ASSERT_TRUE(held.has_value());
    (*held)->cancel();
  }
}

SessionStartInput RunFixture::input(std::string content) const {
  SessionStartInput input;
  input.project_id = std::string(kRunProject);
  input.session_id = run_.session_id;
  input.run_id = run_.run_id;
  input.content = std::move(content);
  return input;
}

void RunFixture::prepare(const SessionStartInput& input) const {
  // One timestamp serves both the run input and the budget row.
  const std::uint64_t now = base::now_epoch_ms();
  auto saved = store_->save_run_input(input, now);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  auto budget =
      store_->create_session_budget(input.session_id, input.run_id, input.session_budget.value_or(kDefaultSessionBudget), now);
  ASSERT_TRUE(budget.has_value()) << budget.error().text();
}

std::expected<SessionRunResult, RuntimeError> RunFixture::run_loop(AgentRuntime runtime, SessionStartInput input,
                                                                   const RunHandles& handles) {
  // The runtime is moved into a shared const pointer. The handles' token, queue and control are
  // passed along, so whoever holds the handles can deliver or cancel while the loop runs.
  return run_agent_loop(std::move(input), std::make_shared<const AgentRuntime>(std::move(runtime)), handles.token,
                        handles.steering, handles.control);
}

std::expected<SessionRunResult, RuntimeError> RunFixture::run(const SessionStartInput& input, bool with_projection) {
  prepare(input);
  // These fresh handles are reachable by no other thread, so the loop runs without steers or
  // cancellation.
  RunHandles handles;
  return run_loop(runtime(true, with_projection), input, handles);
}

RunFixture::BudgetRow RunFixture::budget_row(std::string_view run_id) const {
  auto db = raw();
  auto row = db.query_row(
      "SELECT remaining_tokens, remaining_cost_microusd, remaining_tool_calls, state FROM session_budgets "
      "WHERE session_id = ?1 AND run_id = ?2",
      run_.session_id, std::string(run_id));
  EXPECT_TRUE(row.has_value());
  // No row gives a zero BudgetRow with an empty state. A NULL count reads as -1 and a NULL state
  // as empty.
  if (!row) return {};
  return BudgetRow{row->integer(0).value_or(-1), row->integer(1).value_or(-1), row->integer(2).value_or(-1),
                   row->text(3).value_or("")};
}

StreamItem text_item(std::string text) { return StreamItem(ProviderStreamEvent(TextDelta{std::move(text)})); }

StreamItem done_item(std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return StreamItem(ProviderStreamEvent(StreamDone{input_tokens, output_tokens, 0}));
}

StreamItem call_item(std::string tool_call_id, std::string tool_name, json::Value arguments) {
  return StreamItem(
      ProviderStreamEvent(ToolCallEvent{ToolCall{std::move(tool_call_id), std::move(tool_name), std::move(arguments)}}));
}

std::vector<std::string> event_types(const std::vector<RuntimeEvent>& events) {
  std::vector<std::string> out;
  for (const RuntimeEvent& e : events) out.push_back(e.event_type);
  return out;
}

std::vector<std::string> event_trail(const std::vector<RuntimeEvent>& events) {
  std::vector<std::string> out;
  for (const RuntimeEvent& e : events) {
    const json::Value* phase = e.payload.get("phase");
    // A checkpoint whose phase is missing or not a string keeps its bare type.
    out.push_back(e.event_type == "checkpoint.created" && phase != nullptr && phase->is_string()
                      ? e.event_type + "(" + phase->as_string() + ")"
                      : e.event_type);
  }
  return out;
}

std::string payload_text(const RuntimeEvent& event) { return json::to_string(event.payload); }

const RuntimeEvent* find_event(const std::vector<RuntimeEvent>& events, std::string_view type) {
  for (const RuntimeEvent& e : events) {
    // The pointer points into `events` and stays valid only while that vector is unchanged.
    if (e.event_type == type) return &e;
  }
  return nullptr;
}

std::vector<const RuntimeEvent*> find_events(const std::vector<RuntimeEvent>& events, std::string_view type) {
  std::vector<const RuntimeEvent*> out;
  for (const RuntimeEvent& e : events) {
    if (e.event_type == type) out.push_back(&e);
  }
  return out;
}

std::vector<std::string> contents_of(const std::vector<RuntimeMessage>& transcript) {
  std::vector<std::string> out;
  for (const RuntimeMessage& m : transcript) out.push_back(m.content);
  return out;
}

}  // namespace zavik::runtime::testing
