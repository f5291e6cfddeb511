// The passes of a session run against a scripted model and scripted tools: streamed answers,
// every way a pass fails, the pass limit, steering and follow-ups, cancellation, sealed
// continuations, required calls, the allowed-tool check, and the drains around settling. Real
// store (and projection) files in a scratch folder; steers and cancels come from the test's
// thread while the run blocks inside the model or a tool.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "json/writer.h"
#include "run_support.h"
#include "zavik/runtime/projection_store.h"
#include "zavik/runtime/recovery_decision.h"

namespace zavik::runtime {
namespace {

using testing::call_item;
using testing::contents_of;
using testing::done_item;
using testing::event_trail;
using testing::find_event;
using testing::find_events;
using testing::payload_text;
using testing::RunFixture;
using testing::RunHandles;
using testing::ScriptedCall;
using testing::ScriptedToolCall;
using testing::text_item;

using RunOutcome = std::expected<SessionRunResult, RuntimeError>;

// Token balance of a fresh budget row when the input sets no session_budget. Tests subtract what a
// run spends from it: 10 input plus 2 output tokens leaves 128000 - 12 = 127988.
constexpr std::int64_t kDefaultTokens = 128000;

// Runs the loop on its own thread so the test can steer or cancel while it blocks.
std::future<RunOutcome> start_run(RunFixture& f, const SessionStartInput& input, const RunHandles& handles,
                                  bool with_projection = false) {
  // Follows the same order as the synchronous tests: prepare the fixture for this input, then
  // build the runtime, then run the loop. Preparing here, on the test thread, means it is finished
  // before the worker thread starts.
  f.prepare(input);
  // with_projection is passed straight through to the runtime builder, so only callers that ask
  // for it get a projection store attached.
  AgentRuntime runtime = f.runtime(true, with_projection);
  // std::launch::async forces a real thread, so the test thread stays free to steer or cancel
  // while the run blocks. The runtime is moved in, which is why the lambda is mutable. The input
  // is copied. The handles are captured by reference, so the caller's RunHandles must outlive the
  // future and get() must be called before they go out of scope.
  return std::async(std::launch::async, [runtime = std::move(runtime), input, &handles]() mutable {
    return RunFixture::run_loop(std::move(runtime), input, handles);
  });
}

// Event names in the order the sink received them. Checkpoints show as
// "checkpoint.created(phase)", which is the form the expected tails below are written in.
std::vector<std::string> trail(const RunFixture& f) { return event_trail(f.sink()->events()); }

// The last `n` entries of the run's trail.
std::vector<std::string> trail_tail(const RunFixture& f, std::size_t n) {
  // Builds the full trail on each call, so every trail_tail call reflects the events recorded up
  // to that moment.
  auto all = trail(f);
  // Clamping n to the trail's size keeps the start iterator valid. With 10 events and n = 3 it
  // returns the last three; with 2 events and n = 5 it returns both instead of reading before
  // begin().
  return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
}

std::vector<RuntimeMessage> transcript(const RunFixture& f) {
  // Reads the messages back from the store rather than from the run result, so the checks below
  // see what was persisted.
  auto loaded = f.store()->load_session_messages(f.run().session_id);
  // EXPECT rather than ASSERT: a failed load is reported, and the empty vector returned below
  // makes later content comparisons fail instead of dereferencing nothing.
  EXPECT_TRUE(loaded.has_value());
  return loaded ? *loaded : std::vector<RuntimeMessage>{};
}

// ---- Streamed answers ----

// A stream that, before handing out each item, counts the message.delta rows a second
// connection can already see.
class ProbingProvider final : public ModelProvider {
 public:
  // Holds the fixture by reference, so the fixture must outlive the provider. In the test it is
  // declared first.
  ProbingProvider(const RunFixture& f, std::vector<StreamItem> items) : fixture_(f), items_(std::move(items)) {}
  const ModelProfile& profile() const override { return profile_; }
  ThinkingMode effective_thinking_mode(ThinkingMode requested) const override {
    // Qualified with runtime:: so it calls the free function for the captured profile rather than
    // recursing into this member of the same name.
    return runtime::effective_thinking_mode(profile_, requested);
  }
  std::expected<std::unique_ptr<ProviderEventStream>, ProviderError> stream_completion(
      std::span<const RuntimeMessage>, const ModelCallRequest&, const base::CancellationToken&) const override {
    // Every call starts a new Stream at item 0. All streams share the owner's items and its seen_
    // log.
    return std::make_unique<Stream>(*this);
  }
  // Returns a copy, so the caller can keep the readings after the provider changes.
  std::vector<std::int64_t> seen() const { return seen_; }

 private:
  class Stream final : public ProviderEventStream {
   public:
    explicit Stream(const ProbingProvider& owner) : owner_(owner) {}
    std::expected<StreamItem, StreamStop> next(const base::CancellationToken&) override {
      // The count is taken before the end check. A script of n items therefore yields n + 1
      // readings, one per item plus one for the final read that reports the end. Four items give
      // five readings.
      owner_.seen_.push_back(
          owner_.fixture_.query_int("SELECT COUNT(*) FROM runtime_events WHERE event_type = 'message.delta'")
              .value_or(-1));
      // Once every item has been handed out, each further call reports End again.
      if (next_ == owner_.items_.size()) return std::unexpected(StreamStop::End);
      return owner_.items_[next_++];
    }

   private:
    // The stream holds its provider by reference, so the provider must outlive any stream it
    // returns.
    const ProbingProvider& owner_;
    std::size_t next_ = 0;
  };

  const RunFixture& fixture_;
  const ModelProfile profile_ = captured_model_profile();
  const std::vector<StreamItem> items_;
  // Mutable because both stream_completion and Stream::next only have const access to the
  // provider, yet each read must be appended.
  mutable std::vector<std::int64_t> seen_;
};

// The probe's readings show that each text delta's row is already visible to another connection
// before the stream is asked for its next item.
TEST(RunLoopTest, EachDeltaIsCommittedWithTheAnswerSoFarBeforeTheNextItemIsRead) {
  RunFixture f;
  auto provider = std::make_shared<ProbingProvider>(
      f, std::vector<StreamItem>{text_item("Hel"), StreamItem(ProviderStreamEvent(ReasoningDelta{"hidden"})),
                                 text_item("lo"), done_item(10, 2)});
  SessionStartInput input = f.input("hi");
  // The runtime is built with the fixture's defaults, and then its model backend is swapped for
  // the probe. prepare must still come first, as in start_run.
  f.prepare(input);
  AgentRuntime runtime = f.runtime();
  runtime.model_backend = provider;
  RunHandles handles;
  auto result = RunFixture::run_loop(std::move(runtime), input, handles);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());

  // Reads before "Hel", before the reasoning, before "lo", before done, and the end.
  EXPECT_EQ(provider->seen(), (std::vector<std::int64_t>{0, 1, 1, 2, 2}));
  // Only the two text items become message.delta events; the reasoning item produces none. Each
  // payload's content is the answer so far, so "Hel" then "Hello".
  auto deltas = find_events(result->events, "message.delta");
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(payload_text(*deltas[0]),
            R"({"content":"Hel","delta":"Hel","modelCallId":"modelcall_run_one_1","turnId":"turn_run_one_1"})");
  EXPECT_EQ(payload_text(*deltas[1]),
            R"({"content":"Hello","delta":"lo","modelCallId":"modelcall_run_one_1","turnId":"turn_run_one_1"})");
  EXPECT_EQ(payload_text(*find_event(result->events, "budget.model.settled")),
            R"({"costMicrousd":16,"inputTokens":10,"modelCallId":"modelcall_run_one_1","outputTokens":2,)"
            R"("turnId":"turn_run_one_1"})");
  // The final text and usage come from the stream's text pieces and its done item (10 in, 2 out).
  EXPECT_EQ(result->final_text, "Hello");
  EXPECT_EQ(result->usage.input_tokens, 10u);
  EXPECT_EQ(result->usage.output_tokens, 2u);
  // The reasoning reaches neither the log nor the transcript.
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM runtime_events WHERE payload_json LIKE '%hidden%'"), 0);
  EXPECT_EQ(contents_of(transcript(f)), (std::vector<std::string>{"hi", "Hello"}));
  // The pass's reservation is settled down to the actual usage: 10 + 2 = 12 tokens are charged,
  // not the reserved amount.
  EXPECT_EQ(f.budget_row().tokens, kDefaultTokens - 12);
}

// An answer in thousands of one-character pieces: every piece reaches the log, each
// message.delta still carries its piece and the whole answer so far, but what the log keeps of
// the answer stays within a few times its size instead of growing with its square. Text held
// back is recorded before whatever ends the stream: its end, a steer, a cancel, an error.
TEST(RunLoopTest, AnAnswerInManySmallPiecesIsStoredWithinAFewTimesItsSize) {
  // 2000 one-character pieces. If every delta carried the whole answer so far, the stored content
  // would total 1 + 2 + … + 2000 = 2,001,000 bytes.
  constexpr std::size_t kPieces = 2000;
  std::vector<StreamItem> pieces;
  std::string answer;
  for (std::size_t i = 0; i < kPieces; ++i) {
    // Pieces cycle through the alphabet: i = 0 gives 'a', and i = 27 gives 'b'.
    const std::string piece(1, static_cast<char>('a' + i % 26));
    answer += piece;
    pieces.push_back(text_item(piece));
  }
  enum class End { Done, Steer, Cancel, StreamError };
  struct Case {
    std::string name;
    End end;
    std::string error_class;  // "" when the run completes
  };
  const std::vector<Case> cases = {
      {"the stream ends", End::Done, ""},
      {"a steer cuts it", End::Steer, ""},
      {"the run is cancelled", End::Cancel, "cancelled"},
      {"the provider reports an error", End::StreamError, "provider_error"},
  };
  // Each case gets a fresh fixture, so its store, budget and event counts start from zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    // A copy per case, so each case can append its own ending without touching the shared pieces.
    std::vector<StreamItem> items = pieces;
    if (c.end == End::Done) items.push_back(done_item(10, 2));
    if (c.end == End::StreamError) {
      // The error item comes after all 2000 pieces, so the held-back text must reach the log
      // before the failure is recorded.
      items.push_back(StreamItem(ProviderError::malformed_response("cut")));
      f.provider()->script(ScriptedCall::answer(std::move(items)));
    } else if (c.end == End::Done) {
      f.provider()->script(ScriptedCall::answer(std::move(items)));
    } else {
      // The steer and cancel cases block after exactly kPieces items, so the done item after them
      // is never read. The whole answer has been streamed by the time the test acts.
      items.push_back(done_item(1, 1));
      f.provider()->script(ScriptedCall::blocking_stream(std::move(items), kPieces));
      // Only the steer case reaches this second call: it replans and answers "ok". The cancel case
      // ends the run first.
      f.provider()->script(ScriptedCall::answer({text_item("ok"), done_item(5, 1)}));
    }
    RunHandles handles;
    auto run = start_run(f, f.input("hi"), handles);
    if (c.end == End::Steer || c.end == End::Cancel) {
      // Acting only after the provider reports it is blocked means the steer or cancel lands
      // mid-stream, not before the run reaches the model.
      ASSERT_TRUE(f.provider()->wait_blocked());
      if (c.end == End::Steer) {
        handles.deliver("steer", "use B");
      } else {
        handles.token.cancel();
      }
    }
    auto result = run.get();
    if (c.error_class.empty()) {
      ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(runtime_error_class(result.error()), c.error_class);
    }

    std::string joined;
    std::size_t stored = 0;
    std::size_t recorded = 0;
    // Rebuilds the first call's answer from its deltas. Each content must equal the pieces joined
    // so far, and stored sums what the log keeps of the answer across all deltas.
    for (const RuntimeEvent& e : f.sink()->events()) {
      if (e.event_type != "message.delta" || e.model_call_id != "modelcall_run_one_1") continue;
      joined += e.payload.get("delta")->as_string();
      ASSERT_EQ(e.payload.get("content")->as_string(), joined);
      stored += joined.size();
      ++recorded;
    }
    EXPECT_EQ(joined, answer);
    // The bound here is 9 × 2000 + 256 × 1024 = 280,144 bytes. That is far below the 2,001,000
    // bytes full content in every delta would cost.
    EXPECT_LE(stored, 9 * answer.size() + 256 * 1024) << recorded << " deltas";
    EXPECT_GT(recorded, 100u);  // the early pieces still go out one by one
    // The store holds exactly as many delta rows as the sink saw, so nothing was delivered to the
    // sink without being stored, or the reverse.
    EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM runtime_events WHERE event_type = 'message.delta' AND "
                          "model_call_id = 'modelcall_run_one_1'"),
              static_cast<std::int64_t>(recorded));
    // Only the steer case checks the transcript. The cut answer is kept whole, followed by the
    // steer and the replanned answer.
    if (c.end == End::Steer) {
      EXPECT_EQ(contents_of(transcript(f)), (std::vector<std::string>{"hi", answer, "use B", "ok"}));
    }
  }
}

// ---- How a pass fails ----

TEST(RunLoopTest, EveryFailureOfAPassEndsTheRunWithItsPhaseEventAndClass) {
  // Fragments spliced into expected payloads. Keys appear in alphabetical order (class,
  // modelCallId, partialOutput, turnId), so each fragment must go in that position.
  const std::string ids = R"("modelCallId":"modelcall_run_one_1",)";
  const std::string turn = R"("turnId":"turn_run_one_1")";
  struct Case {
    std::string name;
    std::function<void(RunFixture&, SessionStartInput&)> setup;
    std::vector<std::string> tail;  // the end of the run's trail
    std::string failure;            // the failed checkpoint's context and run.failed's payload; "" for none
    std::string error_class;
    std::string error_text;
  };
  // Wraps a single scripted model call as a setup that leaves the input unchanged.
  auto script = [](ScriptedCall call) {
    return [call](RunFixture& f, SessionStartInput&) { f.provider()->script(call); };
  };
  // Cases with an empty failure string (a second done, a signature without a key, an oversized
  // message, a too-small budget) end before any failed checkpoint. Their tails stop at the last
  // event reached, and only the error class and text are checked.
  const std::vector<Case> cases = {
      {"the provider call fails", script(ScriptedCall::failing(ProviderError::request_failed("boom"))),
       {"budget.model.reserved", "checkpoint.created(failed)", "run.failed"},
       R"({"class":"provider_error",)" + ids + turn + "}", "provider_error", "provider request failed: boom"},
      {"the call is cancelled with no steer queued",
       script(ScriptedCall::failing(ProviderError::cancelled())),
       {"budget.model.reserved", "checkpoint.created(failed)", "run.failed"},
       R"({"class":"provider_error",)" + ids + turn + "}", "provider_error", "provider request was cancelled"},
      {"an error item after some text",
       script(ScriptedCall::answer({text_item("Hel"), StreamItem(ProviderError::malformed_response("cut"))})),
       {"message.delta", "checkpoint.created(failed)", "run.failed"},
       R"({"class":"provider_stream_error",)" + ids + R"("partialOutput":true,)" + turn + "}", "provider_error",
       "provider response was malformed: cut"},
      {"a StreamError before any text",
       script(ScriptedCall::answer({StreamItem(ProviderStreamEvent(StreamError{"overloaded"})), done_item(1, 1)})),
       {"budget.model.reserved", "checkpoint.created(failed)", "run.failed"},
       R"({"class":"overloaded",)" + ids + R"("partialOutput":false,)" + turn + "}", "provider_error",
       "provider stream failed"},
      {"a second StreamDone", script(ScriptedCall::answer({text_item("a"), done_item(1, 1), done_item(1, 1)})),
       {"budget.model.reserved", "message.delta"}, "", "provider_error", "provider stream failed"},
      {"no StreamDone", script(ScriptedCall::answer({text_item("Hel")})),
       {"message.delta", "checkpoint.created(failed)", "run.failed"},
       R"({"class":"missing_done",)" + ids + turn + "}", "missing_done", "model stream ended without a done event"},
      {"a signature without a continuation key",
       script(ScriptedCall::answer({StreamItem(ProviderStreamEvent(ReasoningSignature{"sig"})), done_item(1, 1)})),
       {"context.compiled", "budget.model.reserved"}, "", "continuation_key_unavailable",
       "project continuation key is unavailable"},
      {"a message too long to send",
       [](RunFixture&, SessionStartInput& input) { input.content = std::string(65537, 'x'); },
       {"checkpoint.created(sampling)", "turn.started"}, "", "invalid_resource", "resource reference is invalid"},
      {"a budget smaller than the reservation",
       [](RunFixture&, SessionStartInput& input) { input.session_budget = SessionBudget{1000, 0, 60000, 5}; },
       {"turn.started", "context.compiled"}, "", "session_budget", "session budget is unavailable or exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    SessionStartInput input = f.input("hi");
    // Setup may change the input. The budget case does, and the reservation check at the end reads
    // input.session_budget to pick the starting balance.
    c.setup(f, input);
    auto result = f.run(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(runtime_error_class(result.error()), c.error_class);
    EXPECT_EQ(format_runtime_error(result.error()), c.error_text);
    // Only the end of the trail is compared, so the events earlier in a pass do not need to be
    // listed in each case.
    EXPECT_EQ(trail_tail(f, c.tail.size()), c.tail);
    const auto events = f.sink()->events();
    // No case reaches budget settlement: each failing pass releases its reservation instead.
    EXPECT_EQ(find_event(events, "budget.model.settled"), nullptr);
    if (!c.failure.empty()) {
      // The newest event and the newest checkpoint's context carry the same payload, so the
      // failure can be read from either place.
      EXPECT_EQ(payload_text(events.back()), c.failure);
      EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints ORDER BY sequence DESC LIMIT 1"), c.failure);
    }
    // Whatever reservation was made is back in full.
    EXPECT_EQ(f.budget_row().tokens, input.session_budget ? 1000 : kDefaultTokens);
    EXPECT_EQ(f.budget_row().state, "active");
  }
}

TEST(RunLoopTest, AnOverdrawnCallStillRecordsItsUsageBeforeTheRunEnds) {
  // The provider reports more tokens than the reservation could cover; settlement is refused,
  // but the log keeps what the call used.
  RunFixture f;
  // Reports 100000 + 9000 = 109000 tokens, which is more than the reservation, so settlement is
  // refused.
  f.provider()->script(ScriptedCall::answer({text_item("long"), done_item(100000, 9000)}));
  auto result = f.run(f.input("hi"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(runtime_error_class(result.error()), "session_budget");
  // budget.model.settled is the last event recorded. No run.failed or failed checkpoint follows
  // this refusal, unlike the pass failures above.
  EXPECT_EQ(trail_tail(f, 2), (std::vector<std::string>{"message.delta", "budget.model.settled"}));
  EXPECT_EQ(payload_text(f.sink()->events().back()),
            R"({"costMicrousd":127000,"inputTokens":100000,"modelCallId":"modelcall_run_one_1",)"
            R"("outputTokens":9000,"turnId":"turn_run_one_1"})");
  // Refused settlement credits nothing back: the whole reservation stays charged.
  EXPECT_EQ(f.budget_row().tokens, kDefaultTokens - 108800);
}

TEST(RunLoopTest, TheNinthPassIsBlocked) {
  RunFixture f;
  // Every pass asks for tool t and each tool call returns r1 to r8, so the model never answers
  // without a call and the run never settles by itself.
  for (int i = 1; i <= 8; ++i) {
    f.provider()->script(ScriptedCall::answer({call_item("c" + std::to_string(i), "t"), done_item(1, 1)}));
    f.tools()->script(ScriptedToolCall::output("r" + std::to_string(i)));
  }
  auto result = f.run(f.input("loop"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(runtime_error_class(result.error()), "pass_limit");
  EXPECT_EQ(format_runtime_error(result.error()), "model did not settle within the pass limit");
  // Eight model calls and eight tool runs. The limit stops the ninth pass before its model call,
  // so there is no ninth turn.started either.
  EXPECT_EQ(f.provider()->calls_made(), 8u);
  EXPECT_EQ(f.tools()->seen_calls().size(), 8u);
  EXPECT_EQ(find_events(f.sink()->events(), "turn.started").size(), 8u);
  EXPECT_EQ(payload_text(*find_events(f.sink()->events(), "turn.started").back()),
            R"({"modelCallId":"modelcall_run_one_8","pass":8,"turnId":"turn_run_one_8"})");
  // Hitting the pass limit blocks the run rather than failing it: a needs_attention checkpoint and
  // run.blocked follow the last projecting checkpoint.
  EXPECT_EQ(trail_tail(f, 3),
            (std::vector<std::string>{"checkpoint.created(projecting)", "checkpoint.created(needs_attention)",
                                      "run.blocked"}));
  EXPECT_EQ(payload_text(f.sink()->events().back()), R"({"class":"pass_limit"})");
  EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints ORDER BY sequence DESC LIMIT 1"),
            R"({"class":"pass_limit"})");
}

// ---- Steering, follow-ups and cancellation ----

TEST(RunLoopTest, ASteerMidStreamKeepsThePartialAnswerAndReplans) {
  RunFixture f;
  // Hands out "Hel" and then blocks, so the done item (9, 9) is never read and pass 1 reports no
  // usage.
  f.provider()->script(ScriptedCall::blocking_stream({text_item("Hel"), done_item(9, 9)}, 1));
  f.provider()->script(ScriptedCall::answer({text_item("ok"), done_item(5, 1)}));
  RunHandles handles;
  auto run = start_run(f, f.input("hi"), handles);
  ASSERT_TRUE(f.provider()->wait_blocked());
  handles.deliver("steer", "use B");
  auto result = run.get();
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());

  EXPECT_EQ(contents_of(transcript(f)), (std::vector<std::string>{"hi", "Hel", "use B", "ok"}));
  // The partial answer is stored as a model message and carries the model's id.
  EXPECT_EQ(transcript(f)[1].model_id, "captured-model");
  const auto trail_all = event_trail(result->events);
  // Replanning order: the last delta, then the steer is applied, then a fresh sampling checkpoint
  // starts pass 2.
  const std::vector<std::string> replan = {"message.delta", "session.steer.applied", "checkpoint.created(sampling)"};
  EXPECT_NE(std::search(trail_all.begin(), trail_all.end(), replan.begin(), replan.end()), trail_all.end());
  EXPECT_EQ(payload_text(*find_event(result->events, "session.steer.applied")),
            R"({"content":"use B","semantic":"cancel_current_and_replan"})");
  // A steer is not a failure: no failed checkpoint is written for the cut pass.
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM checkpoints WHERE phase = 'failed'"), 0);
  EXPECT_EQ(result->final_text, "ok");
  // Only pass 2 settles. Pass 1's reservation is released rather than settled.
  EXPECT_EQ(find_events(result->events, "budget.model.settled").size(), 1u);
  // Pass 1's reservation came back in full; only pass 2's 5 + 1 tokens are spent.
  EXPECT_EQ(f.budget_row().tokens, kDefaultTokens - 6);
  // The second call saw the partial answer and the steer.
  EXPECT_EQ(contents_of(f.provider()->seen_messages()[1]), (std::vector<std::string>{"hi", "Hel", "use B"}));
  // The replanned pass gets the next model call id.
  EXPECT_EQ(f.provider()->seen_requests()[1].model_call_id, "modelcall_run_one_2");
}

TEST(RunLoopTest, ASteerOnTheSecondOfThreeCallsDropsTheThird) {
  RunFixture f;
  f.provider()->script(
      ScriptedCall::answer({text_item("plan"), call_item("c1", "t"), call_item("c2", "t"), call_item("c3", "t"),
                            done_item(1, 1)}));
  f.provider()->script(ScriptedCall::answer({text_item("done"), done_item(1, 1)}));
  f.tools()->script(ScriptedToolCall::output("r1"));
  // The second tool blocks so the steer arrives while it runs. The third script entry is never
  // consumed.
  f.tools()->script(ScriptedToolCall::blocking());
  f.tools()->script(ScriptedToolCall::output("never"));
  RunHandles handles;
  auto run = start_run(f, f.input("hi"), handles);
  ASSERT_TRUE(f.tools()->wait_blocked());
  handles.deliver("steer", "stop");
  auto result = run.get();
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());

  // Only c1 and c2 reached the tool runner. c3 was dropped before it started.
  EXPECT_EQ(f.tools()->seen_calls().size(), 2u);
  auto completed = find_events(result->events, "tool.completed");
  ASSERT_EQ(completed.size(), 2u);
  // c2's result is replaced by an error message the model will see, and it is still tied to pass
  // 1's ids.
  EXPECT_EQ(payload_text(*completed[1]),
            R"({"content":"Tool execution was cancelled by user steer.","governance":[],"isError":true,)"
            R"("modelCallId":"modelcall_run_one_1","toolCallId":"c2","toolName":"t","turnId":"turn_run_one_1"})");
  // c3 got neither a tool budget reservation nor a start event.
  EXPECT_EQ(find_events(result->events, "budget.tool.reserved").size(), 2u);
  EXPECT_EQ(find_events(result->events, "tool.started").size(), 2u);
  const auto trail_all = event_trail(result->events);
  const std::vector<std::string> replan = {"tool.completed", "checkpoint.created(projecting)",
                                           "session.steer.applied", "checkpoint.created(sampling)"};
  EXPECT_NE(std::search(trail_all.begin(), trail_all.end(), replan.begin(), replan.end()), trail_all.end());
  // The cancelled result sits at index 4, followed by the steer and the replanned answer.
  EXPECT_EQ(contents_of(transcript(f)),
            (std::vector<std::string>{"hi", "plan", "r1", "plan", "Tool execution was cancelled by user steer.",
                                      "stop", "done"}));
  EXPECT_TRUE(transcript(f)[4].is_error);
  // Starting from 64 tool calls, two reservations (c1, c2) leave 62. The dropped c3 took none.
  EXPECT_EQ(f.budget_row().tool_calls, 62);
}

TEST(RunLoopTest, QueuedMessagesAfterAPassStartAnotherOne) {
  RunFixture f;
  f.provider()->script(ScriptedCall::answer({text_item("a1"), done_item(1, 1)}));
  f.provider()->script(ScriptedCall::answer({text_item("a2"), done_item(1, 1)}));
  RunHandles handles;
  // Both arrive while pass 1 is settling, after its step is done.
  bool delivered = false;
  // The hook runs for every event. The flag limits delivery to pass 1's settlement, since pass 2
  // also emits budget.model.settled.
  f.sink()->set_hook([&](const RuntimeEvent& event) {
    if (event.event_type == "budget.model.settled" && !delivered) {
      delivered = true;
      handles.deliver("followup", "A");
      handles.deliver("steer", "B");
    }
  });
  SessionStartInput input = f.input("hi");
  f.prepare(input);
  // Runs on the test thread. The hook therefore delivers from inside the run itself, which is why
  // no future or blocking stream is needed here.
  auto result = RunFixture::run_loop(f.runtime(), input, handles);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());

  const auto trail_all = event_trail(result->events);
  // After the result is committed, both queued messages are consumed in delivery order. The steer
  // is then applied and a new sampling pass begins.
  const std::vector<std::string> consumed = {"checkpoint.created(result_committing)", "queue.message.consumed",
                                             "queue.message.consumed", "session.steer.applied",
                                             "checkpoint.created(sampling)"};
  EXPECT_NE(std::search(trail_all.begin(), trail_all.end(), consumed.begin(), consumed.end()), trail_all.end());
  auto taken = find_events(result->events, "queue.message.consumed");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(payload_text(*taken[0]),
            R"({"content":"A","delivery":"followup","modelCallId":"modelcall_run_one_1","turnId":"turn_run_one_1"})");
  // A steer that arrives after the step is done is appended rather than cancelling anything.
  // Compare this semantic with cancel_current_and_replan in the mid-stream case.
  EXPECT_EQ(payload_text(*find_event(result->events, "session.steer.applied")),
            R"({"content":"B","modelCallId":"modelcall_run_one_1","semantic":"append_after_step",)"
            R"("turnId":"turn_run_one_1"})");
  EXPECT_EQ(contents_of(transcript(f)), (std::vector<std::string>{"hi", "a1", "A", "B", "a2"}));
  EXPECT_EQ(result->final_text, "a2");
  // Two passes, but only one settlement: the queued messages kept the run going after pass 1.
  EXPECT_EQ(find_events(result->events, "session.settled").size(), 1u);
  // Nothing may remain queued once the run returns.
  auto left = handles.steering->lock();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE((*left)->empty());
}

TEST(RunLoopTest, CancellingTheRunEndsItWhereverItWaits) {
  struct Case {
    std::string name;
    std::function<void(RunFixture&)> script;
    std::function<bool(RunFixture&)> wait;  // null: the token fires before the run starts
    std::vector<std::string> tail;
    std::int64_t tokens_left;
    std::int64_t tool_calls_left;
  };
  // Only the tool case leaves anything charged. The model call settled at 2 + 2 = 4 tokens and the
  // one tool reservation is kept (63 of 64). The other cases release everything.
  const std::vector<Case> cases = {
      {"before the first pass", [](RunFixture&) {}, nullptr,
       {"session.started", "checkpoint.created(cancelled)", "session.cancelled"}, kDefaultTokens, 64},
      {"while the answer streams",
       [](RunFixture& f) { f.provider()->script(ScriptedCall::blocking_stream({text_item("Hel"), done_item(1, 1)}, 1)); },
       [](RunFixture& f) { return f.provider()->wait_blocked(); },
       {"message.delta", "checkpoint.created(cancelled)", "session.cancelled"}, kDefaultTokens, 64},
      {"while the provider call starts",
       [](RunFixture& f) { f.provider()->script(ScriptedCall::blocking_call()); },
       [](RunFixture& f) { return f.provider()->wait_blocked(); },
       {"budget.model.reserved", "checkpoint.created(cancelled)", "session.cancelled"}, kDefaultTokens, 64},
      {"inside a tool",
       [](RunFixture& f) {
         f.provider()->script(ScriptedCall::answer({call_item("c1", "t"), done_item(2, 2)}));
         f.tools()->script(ScriptedToolCall::blocking());
       },
       [](RunFixture& f) { return f.tools()->wait_blocked(); },
       {"checkpoint.created(tool_executing)", "checkpoint.created(cancelled)", "session.cancelled"},
       kDefaultTokens - 4, 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    c.script(f);
    RunHandles handles;
    // With no wait, the token is cancelled before the run starts, which gives the "before the
    // first pass" case.
    if (!c.wait) handles.token.cancel();
    auto run = start_run(f, f.input("hi"), handles);
    if (c.wait) {
      ASSERT_TRUE(c.wait(f));
      handles.token.cancel();
    }
    auto result = run.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(runtime_error_class(result.error()), "cancelled");
    EXPECT_EQ(trail_tail(f, c.tail.size()), c.tail);
    // A cancelled run records an empty payload both in its last event and in the newest
    // checkpoint's context.
    EXPECT_EQ(payload_text(f.sink()->events().back()), "{}");
    EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints ORDER BY sequence DESC LIMIT 1"), "{}");
    // Even the case cancelled inside a tool produces no tool.completed.
    EXPECT_EQ(find_event(f.sink()->events(), "tool.completed"), nullptr);
    EXPECT_EQ(f.budget_row().tokens, c.tokens_left);
    EXPECT_EQ(f.budget_row().tool_calls, c.tool_calls_left);
  }
}

TEST(RunLoopTest, AToolCancelledWithoutASteerOrACancelledRunEndsQuietly) {
  RunFixture f;
  f.provider()->script(ScriptedCall::answer({call_item("c1", "t"), done_item(2, 2)}));
  f.tools()->script(ScriptedToolCall::error(ToolError::cancelled()));
  auto result = f.run(f.input("hi"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(runtime_error_class(result.error()), "cancelled");
  // Unlike a cancelled token, this ends right after the tool_executing checkpoint, with no
  // cancelled checkpoint or session.cancelled event.
  EXPECT_EQ(trail_tail(f, 1), (std::vector<std::string>{"checkpoint.created(tool_executing)"}));
}

TEST(RunLoopTest, OtherToolErrorsBecomeResultsTheModelSees) {
  RunFixture f;
  f.provider()->script(ScriptedCall::answer({call_item("c1", "t"), done_item(2, 2)}));
  f.provider()->script(ScriptedCall::answer({text_item("sorry"), done_item(2, 2)}));
  // Any tool error other than cancelled becomes an error result and the run goes on to a second
  // pass.
  f.tools()->script(ScriptedToolCall::error(ToolError::invalid_arguments("missing `text`")));
  auto result = f.run(f.input("hi"));
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  EXPECT_EQ(payload_text(*find_event(result->events, "tool.completed")),
            R"({"content":"tool arguments are invalid: missing `text`","governance":[],"isError":true,)"
            R"("modelCallId":"modelcall_run_one_1","toolCallId":"c1","toolName":"t","turnId":"turn_run_one_1"})");
  // The second model call sees the error text as its last message, flagged as an error.
  EXPECT_EQ(f.provider()->seen_messages()[1].back().content, "tool arguments are invalid: missing `text`");
  EXPECT_TRUE(f.provider()->seen_messages()[1].back().is_error);
}

// ---- Continuations ----

TEST(RunLoopTest, TheLatestSignatureIsSealedOntoTheAnswer) {
  RunFixture f;
  // Two signatures arrive. Only the later one, sig-2, must end up sealed on the answer.
  f.provider()->script(ScriptedCall::answer({StreamItem(ProviderStreamEvent(ReasoningSignature{"sig-1"})),
                                             text_item("ok"),
                                             StreamItem(ProviderStreamEvent(ReasoningSignature{"sig-2"})),
                                             done_item(1, 1)}));
  SessionStartInput input = f.input("hi");
  f.prepare(input);
  AgentRuntime runtime = f.runtime();
  // Without a continuation key a signature fails the run, as the failure cases show, so one is set
  // here.
  ContinuationKey key{};
  key.fill(7);
  runtime.continuation_key = key;
  RunHandles handles;
  auto result = RunFixture::run_loop(std::move(runtime), input, handles);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  auto stored = transcript(f);
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_TRUE(stored[1].continuation.has_value());
  const EncryptedContinuation& sealed = *stored[1].continuation;
  EXPECT_EQ(sealed.provider_id, "captured");
  EXPECT_EQ(sealed.model_id, "captured-model");
  // Opens the stored continuation with the same key, the decoded nonce and ciphertext, and the
  // model id. A decoding failure makes value() throw, which ends the test.
  auto opened = base::aes256gcm_open(key, base::base64url_decode(sealed.nonce).value(),
                                     base::base64url_decode(sealed.ciphertext).value(), base::as_bytes("captured-model"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "sig-2");
  // Nothing of the signature is in the clear anywhere in the store.
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM runtime_events WHERE payload_json LIKE '%sig-%'"), 0);
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM sessions WHERE messages_json LIKE '%sig-%'"), 0);
}

// ---- Required calls and allowed tools ----

TEST(RunLoopTest, RequiredCallsAreMatchedByNameAndScheduledInAPassWithoutCalls) {
  RunFixture f;
  SessionStartInput input = f.input("check");
  // never has an empty argument list. Each argument becomes one call, so it schedules nothing, and
  // only lint and test are ever run.
  input.required_tool_calls = {RequiredToolCall{"lint", {json::Value("a")}}, RequiredToolCall{"test", {json::Value("b")}},
                               RequiredToolCall{"never", {}}};
  // Pass 1 calls lint with other arguments: it still counts.
  f.provider()->script(ScriptedCall::answer({call_item("m1", "lint", json::Value("x")), done_item(1, 1)}));
  // Pass 2 makes no calls, so the runtime schedules the missing test call itself. Its id shows
  // pass 2, first call.
  f.provider()->script(ScriptedCall::answer({text_item("t2"), done_item(1, 1)}));
  // Pass 3 answers after seeing the required call's result, and that answer settles the run.
  f.provider()->script(ScriptedCall::answer({text_item("t3"), done_item(1, 1)}));
  f.tools()->script(ScriptedToolCall::output("linted"));
  f.tools()->script(ScriptedToolCall::output("tested"));
  auto result = f.run(input);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  auto calls = f.tools()->seen_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (ToolCall{"required_run_one_2_1", "test", json::Value("b")}));
  auto scheduled = find_events(result->events, "required_tool.scheduled");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(payload_text(*scheduled[0]),
            R"({"modelCallId":"modelcall_run_one_2","toolCallId":"required_run_one_2_1","toolName":"test",)"
            R"("turnId":"turn_run_one_2"})");
  const auto trail_all = event_trail(result->events);
  // The required call is scheduled after the pass's text and before its model budget settles. Its
  // tool budget is reserved after that.
  const std::vector<std::string> order = {"message.delta", "required_tool.scheduled", "budget.model.settled",
                                          "budget.tool.reserved"};
  EXPECT_NE(std::search(trail_all.begin(), trail_all.end(), order.begin(), order.end()), trail_all.end());
  EXPECT_EQ(result->final_text, "t3");
}

TEST(RunLoopTest, EachArgumentOfARequiredCallIsItsOwnCall) {
  RunFixture f;
  SessionStartInput input = f.input("check");
  // A null JSON value still counts as an argument, so this yields two calls, x("a") and x(null).
  input.required_tool_calls = {RequiredToolCall{"x", {json::Value("a"), json::Value()}}};
  // Pass 1 makes no calls, so both required calls are scheduled in pass 1 with ids 1_1 and 1_2.
  f.provider()->script(ScriptedCall::answer({text_item("t1"), done_item(1, 1)}));
  f.provider()->script(ScriptedCall::answer({text_item("t2"), done_item(1, 1)}));
  f.tools()->script(ScriptedToolCall::output("1"));
  f.tools()->script(ScriptedToolCall::output("2"));
  auto result = f.run(input);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  EXPECT_EQ(f.tools()->seen_calls(), (std::vector<ToolCall>{{"required_run_one_1_1", "x", json::Value("a")},
                                                              {"required_run_one_1_2", "x", json::Value()}}));
}

TEST(RunLoopTest, AToolOutsideTheAllowedListIsBlockedBeforeAnyBudgetEvent) {
  RunFixture f;
  SessionStartInput input = f.input("hi");
  input.allowed_tool_ids = {"read"};
  // write is checked first and blocks the whole step, so the allowed read call c2 does not run
  // either.
  f.provider()->script(ScriptedCall::answer({call_item("c1", "write"), call_item("c2", "read"), done_item(1, 1)}));
  auto result = f.run(input);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(runtime_error_class(result.error()), "tool_not_allowed");
  EXPECT_EQ(format_runtime_error(result.error()), "tool is outside the Session permission grant: write");
  EXPECT_EQ(trail_tail(f, 3),
            (std::vector<std::string>{"budget.model.settled", "checkpoint.created(failed)", "tool.blocked"}));
  const std::string blocked = R"({"class":"tool_not_allowed","toolCallId":"c1","toolName":"write"})";
  EXPECT_EQ(payload_text(f.sink()->events().back()), blocked);
  EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints ORDER BY sequence DESC LIMIT 1"), blocked);
  EXPECT_TRUE(f.tools()->seen_calls().empty());
  // No tool budget was reserved: 64 tool calls remain.
  EXPECT_EQ(f.budget_row().tool_calls, 64);
  // The model request itself carries the allowed tool list.
  EXPECT_EQ(f.provider()->seen_requests()[0].allowed_tool_ids, (std::vector<std::string>{"read"}));
}

// ---- Drains around settling ----

TEST(RunLoopTest, AFailedDrainAfterSettlingLeavesTheRunSettled) {
  RunFixture f;
  f.provider()->script(ScriptedCall::answer({text_item("ok"), done_item(1, 1)}));
  // The projection loses its table between the two drains of the settling pass.
  f.sink()->set_hook([&](const RuntimeEvent& event) {
    if (event.event_type != "session.settled") return;
    // Opens its own connection to the projection file, separate from the runtime's, to drop the
    // table underneath it.
    auto db = sqlite::Db::open(projection_store_path(f.store_path()));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute_batch("DROP TABLE projected_events").has_value());
  });
  ::testing::internal::CaptureStderr();
  auto result = f.run(f.input("hi"), /*with_projection=*/true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  // The run still succeeds and ends with the settled checkpoint, even though the drain after it
  // failed.
  EXPECT_EQ(event_trail(result->events).back(), "checkpoint.created(settled)");
  EXPECT_EQ(err, "projection drain after settle failed: no such table: projected_events\n");
  // What the failed drain left waits for the next one.
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM projection_outbox WHERE delivered_at_ms IS NULL"), 2);
}

TEST(RunLoopTest, AFailedDrainBeforeSettlingFailsTheRunForReplay) {
  RunFixture f;
  f.provider()->script(ScriptedCall::answer({text_item("ok"), done_item(1, 1)}));
  // The fixture must have a projection before its table can be dropped.
  ASSERT_NE(f.projection(), nullptr);
  auto db = sqlite::Db::open(projection_store_path(f.store_path()));
  ASSERT_TRUE(db.has_value());
  // Dropping the table before the run makes the first drain fail, which happens while the pass is
  // still projecting.
  ASSERT_TRUE(db->execute_batch("DROP TABLE projected_events").has_value());
  auto result = f.run(f.input("hi"), /*with_projection=*/true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(runtime_error_class(result.error()), "session_store_error");
  // The run stops at the projecting checkpoint and never settles.
  EXPECT_EQ(trail_tail(f, 1), (std::vector<std::string>{"checkpoint.created(projecting)"}));
  auto assessments = load_recovery_assessments(*f.store());
  ASSERT_TRUE(assessments.has_value());
  ASSERT_EQ(assessments->size(), 1u);
  // Recovery finds the one stopped session and chooses to replay the projection for it.
  EXPECT_EQ((*assessments)[0].action, RecoveryAction::ReplayProjection);
}

}  // namespace
}  // namespace zavik::runtime
