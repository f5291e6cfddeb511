/*
 * Checks cost formatting and the JSON values of run usage, run results and context compaction
 * accounting. format_cost_usd is pinned to six decimals rounded from the double's exact binary
 * value, with exact ties going to the even digit, and to an empty string for NaN and infinity.
 * run_usage_value writes that text as a JSON string, or null when there is no decimal form.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "wire_support.h"
#include "zavik/runtime/context_compaction.h"
#include "zavik/runtime/run_result.h"

namespace zavik::runtime {
namespace {

using testing::text_of;

TEST(CostUsd, SixDecimalsFromTheExactBinaryValue) {
  struct Case {
    double usd;
    const char* text;
  };
  // 0.0000005 as a double lies just below the halfway point, so it rounds down. 0.0078125 is
  // exactly representable and a true tie, so it rounds to the even digit 2. Negative zero prints
  // without a sign, but -0.0000001 keeps its minus while rounding to zero.
  const Case cases[] = {
      {0.0, "0.000000"},
      {-0.0, "0.000000"},
      {0.0000005, "0.000000"},  // the double lies just below the tie
      {0.0000004, "0.000000"},
      {0.0078125, "0.007812"},  // exact tie, 2 is even
      {0.0234375, "0.023438"},  // exact tie, 8 is even
      {0.0000015, "0.000002"},  // the double lies just above the tie
      {0.0123, "0.012300"},
      {1.5, "1.500000"},
      {0.9999995, "1.000000"},  // carries into the units
      {0.125, "0.125000"},
      {1234.5678905, "1234.567890"},
      {123456789.0000005, "123456789.000001"},
      {1e22, "10000000000000000000000.000000"},
      {std::ldexp(1.0, 70) + std::ldexp(1.0, 18), "1180591620717411565568.000000"},
      {std::numeric_limits<double>::denorm_min(), "0.000000"},
      {-2.5, "-2.500000"},
      {-0.0000001, "-0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_cost_usd(c.usd), c.text);
  }
  // The largest double has 309 integer digits, plus the point and six decimals, giving 316
  // characters.
  EXPECT_EQ(format_cost_usd(std::numeric_limits<double>::max()).size(), 309u + 7u);
  EXPECT_EQ(format_cost_usd(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(format_cost_usd(std::numeric_limits<double>::infinity()), "");
}

// The u64 maximum output count is written exactly, and a cost of 0.0234375 is the tie case from
// above, written as "0.023438".
TEST(RunUsageValue, CostIsAString) {
  EXPECT_EQ(text_of(run_usage_value(RunUsage{.input_tokens = 120, .output_tokens = 18446744073709551615u,
                                             .cost_usd = 0.0234375})),
            R"({"costUsd":"0.023438","inputTokens":120,"outputTokens":18446744073709551615})");
  EXPECT_EQ(text_of(run_usage_value(RunUsage{})),
            R"({"costUsd":"0.000000","inputTokens":0,"outputTokens":0})");
  // A cost that has no decimal form is written as null rather than as a made-up number.
  EXPECT_EQ(text_of(run_usage_value(RunUsage{.cost_usd = std::numeric_limits<double>::infinity()})),
            R"({"costUsd":null,"inputTokens":0,"outputTokens":0})");
}

// Keys are in byte order, so events comes first even while empty.
TEST(RunResultValue, MembersInByteOrder) {
  SessionRunResult result;
  result.session_id = "s";
  result.run_id = "r";
  result.final_text = "done \"ok\"";
  result.usage = RunUsage{.input_tokens = 1, .output_tokens = 2, .cost_usd = 1.5};
  EXPECT_EQ(text_of(run_result_value(result)),
            R"({"events":[],"finalText":"done \"ok\"","runId":"r","sessionId":"s",)"
            R"("usage":{"costUsd":"1.500000","inputTokens":1,"outputTokens":2}})");

  // With events filled, the result's usage and events members equal what the standalone writers
  // produce.
  result.events.resize(2);
  result.events[0].event_type = "session.started";
  result.events[1].event_type = "session.settled";
  result.events[1].payload = json::Value(json::Object::from_entries({{"usage", run_usage_value(result.usage)}}));
  const json::Value v = run_result_value(result);
  EXPECT_EQ(*v.get("usage"), run_usage_value(result.usage));
  ASSERT_TRUE(v.get("events")->is_array());
  EXPECT_EQ(*v.get("events"), runtime_event_list_value(result.events));
}

// exact false and pinnedMessages 0 are written out rather than left out, and all six members
// appear in byte order.
TEST(ContextCompactionValue, EveryMemberInByteOrder) {
  const ContextCompaction accounting{.tokenizer_id = "zavik-calibrated-text-v1",
                                     .exact = false,
                                     .input_tokens_before = 9000,
                                     .input_tokens_after = 4000,
                                     .budget_tokens = 4096,
                                     .pinned_messages = 0};
  EXPECT_EQ(text_of(context_compaction_value(accounting)),
            R"({"budgetTokens":4096,"exact":false,"inputTokensAfter":4000,)"
            R"("inputTokensBefore":9000,"pinnedMessages":0,"tokenizerId":"zavik-calibrated-text-v1"})");
}

}  // namespace
}  // namespace zavik::runtime
