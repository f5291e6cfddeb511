// Placeholder target until the JSON reader lands: exercises the value container.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Object o;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    o.insert(std::string(reinterpret_cast<const char*>(data + i), 1), json::Value::from_u64(data[i + 1]));
  }
  return 0;
}
