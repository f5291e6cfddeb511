// ContextCompaction: the token accounting of one compilation of a run's context (which estimator
// counted, the input tokens before and after messages were left out, the budget worked to and
// the pinned messages). Written as a JSON value, the "accounting" member of a context.compiled
// event's payload; never read back.
//
// Thread safety: a plain value; the writer only reads it and any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime {

struct ContextCompaction {
  std::string tokenizer_id;
  bool exact = false;
  std::uint64_t input_tokens_before = 0;
  std::uint64_t input_tokens_after = 0;
  std::uint64_t budget_tokens = 0;
  std::uint64_t pinned_messages = 0;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::ContextCompaction> {
  using T = zavik::runtime::ContextCompaction;
  static constexpr std::string_view name = "ContextCompaction";
  static constexpr auto fields = std::make_tuple(
      json::req("tokenizerId", &T::tokenizer_id),
      json::req("exact", &T::exact),
      json::req("inputTokensBefore", &T::input_tokens_before),
      json::req("inputTokensAfter", &T::input_tokens_after),
      json::req("budgetTokens", &T::budget_tokens),
      json::req("pinnedMessages", &T::pinned_messages));
};

namespace zavik::runtime {

json::Value context_compaction_value(const ContextCompaction& accounting);

}  // namespace zavik::runtime
