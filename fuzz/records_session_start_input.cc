// Reads a session start input from arbitrary text, both as stored text and as request params
// parsed into a value, and checks the two paths agree and that what is written reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "json/codec.h"
#include "json/parse.h"
#include "zavik/runtime/session_start_input.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zavik::runtime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto from_text = parse_session_start_input(text);
  if (from_text) {
    const std::string written = write_session_start_input(*from_text);
    auto again = parse_session_start_input(written);
    check(again.has_value() && *again == *from_text);
    check(write_session_start_input(*again) == written);
  }

  auto value = json::parse(text);
  if (!value) return 0;
  auto from_value = read_session_start_input(std::move(*value));
  // The text path refuses more (repeated keys) but never accepts what the value path refuses,
  // and both give the same record.
  if (from_text) check(from_value.has_value() && *from_value == *from_text);
  if (from_value) {
    const std::string written = write_session_start_input(*from_value);
    auto again = parse_session_start_input(written);
    check(again.has_value() && *again == *from_value);
  }
  return 0;
}
