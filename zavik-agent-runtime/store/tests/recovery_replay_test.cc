// The replay fold over event lists: contiguity, the per-type effects and what persists.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zavik/runtime/durable_replay.h"

namespace zavik::runtime {
namespace {

// Lets a case write a payload inline as a JSON object; cases that need a payload that is not an
// object pass a json::Value directly.
json::Value obj(std::vector<json::Object::Entry> entries) {
  return json::Value(json::Object::from_entries(std::move(entries)));
}

// Only the sequence, type, payload and session vary between cases. The event id comes from the
// sequence (sequence 3 gives "evt_3"), the run id is fixed at "run_1", and the session defaults to
// "s1".
RuntimeEvent ev(std::uint64_t seq, std::string type, json::Value payload = {},
                std::string session = "s1") {
  RuntimeEvent e;
  e.event_id = "evt_" + std::to_string(seq);
  e.session_id = std::move(session);
  e.run_id = "run_1";
  e.sequence = seq;
  e.event_type = std::move(type);
  e.payload = std::move(payload);
  return e;
}

// Mirrors the replayed view field by field. The defaults are what a case expects for any field it
// does not name: high water 0, no phase, nothing pending, no message, a default json::Value for
// usage and no terminal event.
struct Expected {
  std::string session_id;
  std::uint64_t high_water = 0;
  std::optional<RunPhase> phase;
  std::vector<std::string> pending;
  std::optional<std::string> last_message;
  json::Value usage;
  std::optional<std::string> terminal;
};

// Trailing parameters default, so want("s1", 2) expects a view where only the session id and the
// high water have moved from their initial values.
Expected want(std::string session, std::uint64_t high_water, std::optional<RunPhase> phase = {},
              std::vector<std::string> pending = {}, std::optional<std::string> last = {},
              json::Value usage = {}, std::optional<std::string> terminal = {}) {
  return Expected{std::move(session), high_water, phase, std::move(pending), std::move(last),
                  std::move(usage), std::move(terminal)};
}

struct FoldCase {
  const char* name;
  std::vector<RuntimeEvent> events;
  std::optional<Expected> expected;  // none: the fold must fail
};

// The cases with no expected view cover the ordering rules. The first sequence must be 1, each
// next one exactly one more than the one before, and all events must belong to one session. The
// usage value is built once so both settled cases compare against the same JSON.
std::vector<FoldCase> fold_cases() {
  const json::Value usage = obj({{"inputTokens", json::Value::from_u64(7)}});
  std::vector<FoldCase> cases;
  cases.push_back({"empty list gives the initial view", {}, want("", 0)});
  cases.push_back({"first event not at 1", {ev(2, "turn.started")}, std::nullopt});
  cases.push_back({"repeated sequence", {ev(1, "x"), ev(2, "x"), ev(2, "x")}, std::nullopt});
  cases.push_back({"gap", {ev(1, "x"), ev(3, "x")}, std::nullopt});
  cases.push_back({"sequence zero", {ev(0, "x")}, std::nullopt});
  cases.push_back({"descending", {ev(1, "x"), ev(2, "x"), ev(1, "x")}, std::nullopt});
  cases.push_back(
      {"crosses sessions", {ev(1, "x", {}, "s1"), ev(2, "x", {}, "s2")}, std::nullopt});
  // The second type only begins with a listed type, so the case expects the whole type string to
  // be matched; neither event changes anything but the high water.
  cases.push_back({"unlisted type only raises the high water",
                   {ev(1, "budget.model.reserved"), ev(2, "session.started.extra")},
                   want("s1", 2)});
  cases.push_back({"session.started then tool steps",
                   {ev(1, "session.started"), ev(2, "tool.started"), ev(3, "tool.completed")},
                   want("s1", 3, RunPhase::ResultCommitting)});
  cases.push_back({"projection and block",
                   {ev(1, "projection.pending"), ev(2, "run.blocked")},
                   want("s1", 2, RunPhase::NeedsAttention)});
  cases.push_back({"checkpoint phase word",
                   {ev(1, "checkpoint.created", obj({{"phase", "tool_executing"}}))},
                   want("s1", 1, RunPhase::ToolExecuting)});
  // turn.started sets a phase first. A checkpoint whose phase word does not parse exactly leaves
  // no phase at all, instead of keeping the earlier one.
  cases.push_back({"checkpoint phase in other case clears the phase",
                   {ev(1, "turn.started"), ev(2, "checkpoint.created", obj({{"phase", "Sampling"}}))},
                   want("s1", 2)});
  cases.push_back({"checkpoint phase number clears the phase",
                   {ev(1, "turn.started"),
                    ev(2, "checkpoint.created", obj({{"phase", json::Value::from_u64(1)}}))},
                   want("s1", 2)});
  // The payload is a bare string, so there is no phase field to read; this clears the phase too.
  cases.push_back({"checkpoint without phase clears the phase",
                   {ev(1, "turn.started"), ev(2, "checkpoint.created", json::Value("sampling"))},
                   want("s1", 2)});
  // The second delta has the default payload with no content, so the expected last message is
  // none, not "abc".
  cases.push_back({"message.delta sets, a later one without content clears",
                   {ev(1, "message.delta", obj({{"content", "abc"}})), ev(2, "message.delta")},
                   want("s1", 2)});
  cases.push_back({"latest message.delta wins",
                   {ev(1, "message.delta", obj({{"content", "abc"}})),
                    ev(2, "message.delta", obj({{"content", "abcdef"}}))},
                   want("s1", 2, std::nullopt, {}, "abcdef")});
  // Traced: after event 1 pending is [a], after 2 it is [a, b], after 3 it is [a, b, a]. Event 4
  // removes only the first "a", leaving [b, a]. Steer acceptances join the same list as
  // follow-ups.
  cases.push_back({"steer and follow-ups, first equal entry consumed",
                   {ev(1, "session.steer.accepted", obj({{"content", "a"}})),
                    ev(2, "session.followup.accepted", obj({{"content", "b"}})),
                    ev(3, "session.followup.accepted", obj({{"content", "a"}})),
                    ev(4, "queue.message.consumed", obj({{"content", "a"}}))},
                   want("s1", 4, std::nullopt, {"b", "a"})});
  // Consuming "z", which is not pending, and accepting a steer whose content is a number both
  // leave [a] as it was.
  cases.push_back({"consumed text not pending changes nothing",
                   {ev(1, "session.followup.accepted", obj({{"content", "a"}})),
                    ev(2, "queue.message.consumed", obj({{"content", "z"}})),
                    ev(3, "session.steer.accepted", obj({{"content", json::Value::from_u64(3)}}))},
                   want("s1", 3, std::nullopt, {"a"})});
  // With the cancel_current_and_replan semantic, the applied steer removes its pending "b",
  // leaving nothing.
  cases.push_back({"steer applied mid-step consumes its acceptance",
                   {ev(1, "session.steer.accepted", obj({{"content", "b"}})),
                    ev(2, "session.steer.applied",
                       obj({{"semantic", "cancel_current_and_replan"}, {"content", "b"}}))},
                   want("s1", 2)});
  // Traced: [b], then [b, b], then the consumed event leaves [b]. The append_after_step
  // application does not remove the remaining entry.
  cases.push_back({"steer applied after a pass is consumed once, by its consumed event",
                   {ev(1, "session.steer.accepted", obj({{"content", "b"}})),
                    ev(2, "session.followup.accepted", obj({{"content", "b"}})),
                    ev(3, "queue.message.consumed", obj({{"content", "b"}})),
                    ev(4, "session.steer.applied", obj({{"semantic", "append_after_step"}, {"content", "b"}}))},
                   want("s1", 4, std::nullopt, {"b"})});
  // A numeric content with a semantic, and a text content with no semantic, both leave [b]
  // pending.
  cases.push_back({"steer applied without a text content or semantic changes nothing",
                   {ev(1, "session.steer.accepted", obj({{"content", "b"}})),
                    ev(2, "session.steer.applied",
                       obj({{"semantic", "cancel_current_and_replan"}, {"content", json::Value::from_u64(1)}})),
                    ev(3, "session.steer.applied", obj({{"content", "b"}}))},
                   want("s1", 3, std::nullopt, {"b"})});
  // The later session.started sets the phase back to Sampling, but the usage and terminal event of
  // the settled run stay in the view.
  cases.push_back({"settled keeps usage, terminal survives the next run",
                   {ev(1, "session.started"), ev(2, "session.settled", obj({{"usage", usage}})),
                    ev(3, "session.started")},
                   want("s1", 3, RunPhase::Sampling, {}, std::nullopt, usage,
                        "session.settled")});
  // The second settled event has no usage field, so the expected usage is the default json::Value,
  // not the earlier object.
  cases.push_back({"settled without usage replaces earlier usage with null",
                   {ev(1, "session.settled", obj({{"usage", usage}})), ev(2, "session.settled")},
                   want("s1", 2, RunPhase::Settled, {}, std::nullopt, json::Value(),
                        "session.settled")});
  cases.push_back({"failed then turn.started",
                   {ev(1, "run.failed"), ev(2, "turn.started")},
                   want("s1", 2, RunPhase::Sampling, {}, std::nullopt, json::Value(),
                        "run.failed")});
  // The payload is an array, yet the event still sets the phase and the terminal event, so these
  // effects read no payload fields.
  cases.push_back({"cancelled",
                   {ev(1, "session.cancelled", json::Value(json::Array{}))},
                   want("s1", 1, RunPhase::Cancelled, {}, std::nullopt, json::Value(),
                        "session.cancelled")});
  return cases;
}

// Every failing case must produce the same error text, so the message does not say which rule
// broke.
TEST(RecoveryReplay, FoldTable) {
  for (const FoldCase& c : fold_cases()) {
    SCOPED_TRACE(c.name);
    auto view = replay_session_events(c.events);
    if (!c.expected) {
      // A fatal assertion here returns from the whole test, so cases after a failing one are not
      // checked.
      ASSERT_FALSE(view.has_value());
      EXPECT_EQ(format_replay_error(view.error()),
                "event stream is not contiguous or crosses sessions");
      continue;
    }
    ASSERT_TRUE(view.has_value());
    const Expected& want = *c.expected;
    EXPECT_EQ(view->session_id, want.session_id);
    EXPECT_EQ(view->high_water_sequence, want.high_water);
    EXPECT_EQ(view->phase, want.phase);
    EXPECT_EQ(view->pending_followups, want.pending);
    EXPECT_EQ(view->last_message, want.last_message);
    EXPECT_EQ(view->usage, want.usage);
    EXPECT_EQ(view->terminal_event, want.terminal);
  }
}

// In unsigned arithmetic UINT64_MAX + 1 wraps to 0, so a check written as previous + 1 == next
// would accept the third event; the case expects the fold to fail.
TEST(RecoveryReplay, SequenceAtTopOfRangeDoesNotWrap) {
  std::vector<RuntimeEvent> events{ev(1, "x"), ev(UINT64_MAX, "x"), ev(0, "x")};
  EXPECT_FALSE(replay_session_events(events).has_value());
}

// Expects exact matching: no case folding and no trimming. The 8-byte view ending in a NUL is
// refused, so the whole view length is compared rather than a C string.
TEST(RecoveryReplay, ParseRunPhaseIsExact) {
  EXPECT_EQ(parse_run_phase("approval_wait"), RunPhase::ApprovalWait);
  EXPECT_EQ(parse_run_phase("cancelled"), RunPhase::Cancelled);
  EXPECT_EQ(parse_run_phase(""), std::nullopt);
  EXPECT_EQ(parse_run_phase("Planned"), std::nullopt);
  EXPECT_EQ(parse_run_phase("planned "), std::nullopt);
  EXPECT_EQ(parse_run_phase(std::string_view("planned\0", 8)), std::nullopt);
}

}  // namespace
}  // namespace zavik::runtime
