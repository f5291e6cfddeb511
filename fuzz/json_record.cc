// Reads a small test record from arbitrary text and from the value parsed from the same text.
// A record read either way must write back to text that reads to the same record; when the
// text path accepts a text, the value path must accept its parsed value too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "json/parse.h"

namespace {

enum class FuzzMode { Auto, Off, Low };

struct FuzzInner {
  std::uint64_t n = 0;
  std::optional<std::string> label;
};

struct FuzzRecord {
  std::string id;
  std::optional<std::string> note;
  std::vector<FuzzInner> items;
  FuzzMode mode = FuzzMode::Auto;
  json::Value payload;
  bool flag = false;
  std::optional<json::Value> extra;
  std::int64_t delta = 0;
};

}  // namespace

template <>
struct json::EnumTraits<FuzzMode> {
  static constexpr std::string_view name = "FuzzMode";
  static constexpr std::array<std::pair<FuzzMode, std::string_view>, 3> words = {
      {{FuzzMode::Auto, "auto"}, {FuzzMode::Off, "off"}, {FuzzMode::Low, "low"}}};
};

template <>
struct json::RecordTraits<FuzzInner> {
  static constexpr std::string_view name = "FuzzInner";
  static constexpr auto fields =
      std::make_tuple(json::req("n", &FuzzInner::n), json::opt("label", &FuzzInner::label));
};

template <>
struct json::RecordTraits<FuzzRecord> {
  static constexpr std::string_view name = "FuzzRecord";
  static constexpr auto fields = std::make_tuple(
      json::req("id", &FuzzRecord::id), json::opt("note", &FuzzRecord::note), json::def("items", &FuzzRecord::items),
      json::def("mode", &FuzzRecord::mode), json::req("payload", &FuzzRecord::payload),
      json::def("flag", &FuzzRecord::flag), json::opt("extra", &FuzzRecord::extra),
      json::def("delta", &FuzzRecord::delta));
};

namespace {

void check_round_trip(const FuzzRecord& r) {
  std::string text = json::to_text(r);
  auto back = json::from_text<FuzzRecord>(text);
  if (!back) std::abort();
  if (json::to_text(*back) != text) std::abort();
  auto via_value = json::from_value<FuzzRecord>(json::to_value(r));
  if (!via_value) std::abort();
  if (json::to_text(*via_value) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = json::from_text<FuzzRecord>(text);
  if (from_text) {
    check_round_trip(*from_text);
  } else if (!from_text.error().position) {
    std::abort();
  }
  auto parsed = json::parse(text);
  if (!parsed) return 0;
  auto from_value = json::from_value<FuzzRecord>(std::move(*parsed));
  if (from_value) {
    check_round_trip(*from_value);
  } else if (from_value.error().position) {
    std::abort();
  }
  // A text the text path accepts has no duplicate known keys, so the value path agrees.
  if (from_text && !from_value) std::abort();
  return 0;
}
