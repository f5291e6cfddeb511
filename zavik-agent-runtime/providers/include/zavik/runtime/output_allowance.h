// OutputAllowance: how much of a streamed answer a model call takes before it stops as a length
// stop, the way a provider stops at its output limit. Everything the model writes counts: the
// visible text, the reasoning and the tool calls (each piece at least one token, so pieces
// without text cannot pile up either).
//
// Counting uses the calibrated estimate of the context compiler (a character at or above U+0080
// is one token, four ASCII characters are one), and the allowance is twice the call's output
// limit: the estimate is not the provider's tokenizer, and text that its tokenizer packs tighter
// (long words, runs of blanks or of one sign) must not be cut before the provider would cut it.
// An endpoint that honours the limit itself therefore never meets this one; one that ignores it
// is cut within a bounded amount of text, so the memory of the call, what the run stores of its
// answer and the tool calls it runs stay bounded.
//
// Thread-safety: none; one per model call.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace zavik::runtime {

class OutputAllowance {
 public:
  // `max_output_tokens`: the profile's output limit; the allowance is twice that, saturating.
  explicit OutputAllowance(std::uint64_t max_output_tokens = std::numeric_limits<std::uint64_t>::max());

  // The part of `text` (valid UTF-8) that still fits, cut before the first character that would
  // pass the allowance; `extra_tokens` are counted before the text. Once anything was cut the
  // allowance is spent: every later call answers an empty text.
  std::string_view take(std::string_view text, std::uint64_t extra_tokens = 0);

  // Something was cut: the call has reached its limit.
  bool spent() const { return spent_; }
  // The estimate of everything taken so far.
  std::uint64_t used() const;

 private:
  std::uint64_t allowance_;
  std::uint64_t ascii_ = 0;  // ASCII characters taken
  std::uint64_t other_ = 0;  // other characters and extra tokens taken
  bool spent_ = false;
};

}  // namespace zavik::runtime
