// The compiled form of a schema: one Node per schema location that validation can reach, with
// every keyword already checked and its subschemas turned into node indices (references too,
// so cycles are plain index cycles). Built by the compiler, read-only afterwards.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/schema/schema.h"
#include "json/value.h"
#include "numbers.h"
#include "pattern.h"

namespace json::schema::detail {

inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

enum TypeBit : std::uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeObject = 4,
  kTypeArray = 8,
  kTypeNumber = 16,
  kTypeString = 32,
  kTypeInteger = 64,
};

struct Node {
  enum class Form : std::uint8_t { True, False, Schema };
  Form form = Form::Schema;
  Dialect dialect = Dialect::Draft2020_12;
  std::uint32_t resource = 0;
  // Some keyword below needs the evaluated properties or items of this instance location.
  bool collects = false;

  // Any type.
  std::uint8_t types = 0;  // 0: no "type"
  const json::Value* const_value = nullptr;
  const json::Array* enum_values = nullptr;

  // Numbers; draft 4's boolean exclusive forms are folded into the exclusive bounds.
  const json::Value* minimum = nullptr;
  const json::Value* exclusive_minimum = nullptr;
  const json::Value* maximum = nullptr;
  const json::Value* exclusive_maximum = nullptr;
  const json::Value* multiple_of = nullptr;
  Decimal multiple_of_decimal;

  // Strings.
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::uint32_t pattern = kNone;  // index into Program::patterns

  // Arrays. `items` covers every index at or past prefix.size().
  std::vector<std::uint32_t> prefix;
  std::uint32_t items = kNone;
  const char* items_keyword = "items";
  std::uint32_t contains = kNone;
  std::optional<std::uint64_t> min_contains;
  std::optional<std::uint64_t> max_contains;
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  bool unique_items = false;
  std::uint32_t unevaluated_items = kNone;
  bool contains_annotates = false;  // matched "contains" items count as evaluated

  // Objects. `properties` is sorted by name.
  std::vector<std::pair<std::string, std::uint32_t>> properties;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pattern_properties;  // pattern, node
  std::uint32_t additional_properties = kNone;
  std::uint32_t property_names = kNone;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<std::pair<std::string, std::uint32_t>> dependent_schemas;
  const char* dependencies_keyword = "dependentRequired";
  const char* dependent_schemas_keyword = "dependentSchemas";
  std::optional<std::uint64_t> min_properties;
  std::optional<std::uint64_t> max_properties;
  std::uint32_t unevaluated_properties = kNone;

  // Applicators in place.
  std::vector<std::uint32_t> all_of;
  std::vector<std::uint32_t> any_of;
  std::vector<std::uint32_t> one_of;
  std::uint32_t not_ = kNone;
  std::uint32_t if_ = kNone;
  std::uint32_t then_ = kNone;
  std::uint32_t else_ = kNone;

  // References. A dynamic reference starts from its static target and, when `dynamic` is set,
  // moves to the outermost resource in the dynamic scope that offers the same anchor.
  std::uint32_t ref = kNone;
  std::uint32_t dynamic_ref = kNone;
  bool dynamic = false;
  std::string dynamic_anchor;   // $dynamicRef: the anchor name
  bool recursive = false;       // $recursiveRef rather than $dynamicRef
};

struct Resource {
  std::string uri;
  std::uint32_t root_node = kNone;  // compiled when a dynamic reference may need it
  bool recursive_anchor = false;
  std::vector<std::pair<std::string, std::uint32_t>> dynamic_anchors;  // name, node
};

struct Program {
  std::vector<std::shared_ptr<const json::Value>> documents;  // the values nodes point into
  std::vector<Node> nodes;
  std::vector<Resource> resources;
  std::vector<Pattern> patterns;
  std::uint32_t root = 0;
  Dialect dialect = Dialect::Draft2020_12;
};

}  // namespace json::schema::detail
