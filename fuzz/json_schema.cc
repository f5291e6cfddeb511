// A schema and an instance from arbitrary bytes (split at the first NUL; without one the
// instance is the schema itself): compiling and validating must end in a result with a
// well-formed message, never a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/schema/schema.h"

namespace {

bool well_formed(const std::string& message) {
  return (message.starts_with("/") || message.starts_with("(root): ")) && message.ends_with(")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view schema_text = input.substr(0, nul);
  std::string_view instance_text = nul == std::string_view::npos ? input : input.substr(nul + 1);
  auto schema = json::parse(schema_text);
  if (!schema) return 0;
  for (auto dialect : {json::schema::Dialect::Draft4, json::schema::Dialect::Draft2020_12}) {
    json::schema::CompileOptions options;
    options.default_dialect = dialect;
    auto compiled = json::schema::compile(*schema, options);
    if (!compiled) {
      if (!well_formed(compiled.error().message)) std::abort();
      continue;
    }
    auto instance = json::parse(instance_text);
    if (!instance) continue;
    auto r = compiled->validate(*instance);
    if (!r && !well_formed(r.error().message)) std::abort();
    // Validation is a pure function of schema and instance.
    auto again = compiled->validate(*instance);
    if (r.has_value() != again.has_value()) std::abort();
  }
  return 0;
}
