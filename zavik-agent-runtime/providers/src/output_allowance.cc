/*
 * Meters model output against an allowance of twice the given maximum token count. The estimate
 * counts one token per four ASCII bytes, rounded up, plus one per non-ASCII character, plus any
 * extra tokens a caller charges. take returns the longest prefix that keeps the estimate within
 * the allowance. Once a piece has to be cut or refused, the allowance is spent and every later
 * take returns nothing.
 */
#include "zavik/runtime/output_allowance.h"

namespace zavik::runtime {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t estimate(std::uint64_t ascii, std::uint64_t other) {
  return saturating_add(other, ascii / 4 + (ascii % 4 != 0 ? 1 : 0));
}

}  // namespace

OutputAllowance::OutputAllowance(std::uint64_t max_output_tokens)
    : allowance_(saturating_add(max_output_tokens, max_output_tokens)) {}

std::uint64_t OutputAllowance::used() const { return estimate(ascii_, other_); }

std::string_view OutputAllowance::take(std::string_view text, std::uint64_t extra_tokens) {
  if (spent_) return {};
  const std::uint64_t other = saturating_add(other_, extra_tokens);
  // Every byte counting a whole token is the most the text can add: then it all fits.
  if (saturating_add(estimate(ascii_, other), text.size()) <= allowance_) {
    for (char c : text) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        ++ascii_;
      } else if ((b & 0xC0) != 0x80) {
        ++other_;
      }
    }
    other_ = saturating_add(other_, extra_tokens);
    return text;
  }
  if (estimate(ascii_, other) > allowance_) {
    spent_ = true;
    return {};
  }
  other_ = other;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (length > text.size() - i) length = text.size() - i;
    const std::uint64_t ascii = ascii_ + (b < 0x80 ? 1 : 0);
    const std::uint64_t others = other_ + (b < 0x80 ? 0 : 1);
    // Example: with an allowance of 4, nothing used and 17 ASCII bytes, the 17th byte raises the
    // estimate to 5, so the first 16 bytes are returned.
    if (estimate(ascii, others) > allowance_) {
      spent_ = true;
      return text.substr(0, i);
    }
    ascii_ = ascii;
    other_ = others;
    i += length;
  }
  return text;
}

}  // namespace zavik::runtime
