// Parse-to-value on arbitrary bytes; a parsed value written back must parse to an equal value
// and write to the same bytes. Errors must carry a position inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v) {
    const auto& pos = v.error().position;
    if (!pos || pos->line == 0 || v.error().message.empty()) std::abort();
    if (pos->line == 1 && pos->column > size) std::abort();
    return 0;
  }
  std::string once = json::to_string(*v);
  auto again = json::parse(once);
  if (!again) std::abort();
  if (!(*again == *v)) std::abort();
  if (json::to_string(*again) != once) std::abort();
  return 0;
}
