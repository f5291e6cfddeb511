// SessionRunResult and RunUsage: the outcome of a finished run as the worker reports it, and the
// model usage the run accumulated. Both are written as JSON values only; RunUsage writes its
// dollar cost as a decimal text with exactly six digits after the point.
//
// Thread safety: plain values; the writers only read them and any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "zavik/runtime/runtime_event.h"

namespace zavik::runtime {

struct RunUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
};

struct SessionRunResult {
  std::string session_id;
  std::string run_id;
  std::string final_text;
  RunUsage usage;
  std::vector<RuntimeEvent> events;
};

}  // namespace zavik::runtime

// RunUsage departs from the field rules in one member: the dollar cost is held as a double but
// written as a decimal text. It is written only; the worker never reads a usage back.
template <>
struct json::Codec<zavik::runtime::RunUsage> {
  static void write_text(const zavik::runtime::RunUsage& usage, std::string& out);
  static json::Value write_value(const zavik::runtime::RunUsage& usage);
};

template <>
struct json::RecordTraits<zavik::runtime::SessionRunResult> {
  using T = zavik::runtime::SessionRunResult;
  static constexpr std::string_view name = "SessionRunResult";
  static constexpr auto fields = std::make_tuple(
      json::req("sessionId", &T::session_id),
      json::req("runId", &T::run_id),
      json::req("finalText", &T::final_text),
      json::req("usage", &T::usage),
      json::def("events", &T::events));
};

namespace zavik::runtime {

// The exact binary value of `usd` rounded to the nearest millionth (an exact tie goes to the even
// digit), in fixed notation with six decimals: 0.0078125 gives "0.007812", 1.5 gives "1.500000".
// A minus sign only for a value below zero. A value that is not finite has no decimal form and
// gives an empty text (the value writer writes null for it).
std::string format_cost_usd(double usd);

// {"costUsd":"<six decimals>","inputTokens":N,"outputTokens":N} as an object value.
json::Value run_usage_value(const RunUsage& usage);
// The run result as an object value; `usage` is run_usage_value, `events` the events' values.
json::Value run_result_value(const SessionRunResult& result);

}  // namespace zavik::runtime
