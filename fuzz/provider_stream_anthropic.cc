// The Anthropic stream parser on arbitrary bodies cut at arbitrary places.
#include "provider_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_stream::run(zavik::runtime::StreamProtocolKind::Anthropic, data, size);
}
