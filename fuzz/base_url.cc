// URL parser: any input either fails cleanly or gives a URL whose serialisation parses back to
// the same serialisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = base::parse_url(input);
  if (!url) return 0;
  std::string href = url->href();
  auto again = base::parse_url(href);
  if (!again || again->href() != href) std::abort();
  (void)url->origin();
  return 0;
}
