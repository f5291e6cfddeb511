/*
 * Turns literal JSON test text into values and back. A text that fails to parse becomes a test
 * failure plus a null value, and array_prefix builds cut-down array forms of records for length
 * tests.
 */
#include "wire_support.h"

#include <utility>

#include "json/parse.h"
#include "json/writer.h"

namespace zavik::runtime::testing {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "test text does not parse: " << text << ": " << render(v.error());
    return json::Value();
  }
  return std::move(*v);
}

std::string text_of(const json::Value& value) {
  std::string out;
  json::write(value, out);
  return out;
}

std::string render(const json::ReadError& error) { return error.render(); }

json::Value array_prefix(const std::vector<std::string>& elements, std::size_t n, std::string_view filler) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) text += ",";
    // Positions past the given elements take the filler text, so n may exceed elements.size().
    text += i < elements.size() ? elements[i] : std::string(filler);
  }
  return parse(text + "]");
}

}  // namespace zavik::runtime::testing
