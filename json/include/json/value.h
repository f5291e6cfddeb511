// The in-memory JSON value: null, boolean, number (exactly one of u64 / i64 / f64), string,
// array, and object whose keys are held once, in ascending byte order of their UTF-8 bytes.
// A number read from text whose digits a double cannot carry keeps them beside its double
// (number_digits()), so that they can still be compared exactly.
//
// A Value owns its whole tree; copying copies the tree, moving is cheap. Values hold no shared
// state: distinct values may be used from any threads at once, one value needs the caller's
// synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;
using Array = std::vector<Value>;

namespace detail {
// The reader's second step, which builds values in place from a checked text.
struct ValueBuilder;
// An f64 read from text together with the digits as written (shared: they never change).
struct WrittenNumber {
  double value;
  std::shared_ptr<const std::string> text;
  bool operator==(const WrittenNumber& o) const { return value == o.value; }
};
}  // namespace detail

// A map from key to value kept sorted by the keys' bytes (a prefix sorts first). Inserting a key
// that is already present replaces its value.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Object() = default;

  // Inserts or replaces; returns the stored value.
  Value& insert(std::string key, Value value);
  // Builds from entries in any order; a repeated key keeps its last value.
  static Object from_entries(std::vector<Entry> entries);
  // The same, moving the entries out of [first, last) (left valid but unspecified).
  static Object from_range(Entry* first, Entry* last);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const Object& other) const;

 private:
  friend struct detail::ValueBuilder;
  std::vector<Entry> entries_;  // sorted by key, unique keys
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Uint, Int, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Numbers go through from_u64/from_i64/from_f64; this keeps 5 or 1.5 from quietly becoming
  // the boolean true, and a pointer from becoming a boolean rather than a string.
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Value(T) = delete;
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(json::Array a) : data_(std::move(a)) {}
  Value(json::Object o) : data_(std::move(o)) {}

  // Numbers are made explicitly, so the kind is never a surprise.
  static Value from_u64(std::uint64_t v) { Value x; x.data_ = v; return x; }
  // A non-negative signed integer is held as u64, a negative one as i64.
  static Value from_i64(std::int64_t v);
  // A value that is not finite becomes null.
  static Value from_f64(double v);

  Kind kind() const {
    const std::size_t i = data_.index();
    return static_cast<Kind>(i == kWrittenNumber ? static_cast<std::size_t>(Kind::Float) : i);
  }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_u64() const { return kind() == Kind::Uint; }
  bool is_i64() const { return kind() == Kind::Int; }
  bool is_f64() const { return kind() == Kind::Float; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors require the matching kind (checked with assert in debug builds).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const {
    if (const double* d = std::get_if<double>(&data_)) return *d;
    return std::get<detail::WrittenNumber>(data_).value;
  }
  // The number's text as read, when it has more than 15 significant digits or lies below the
  // normal range of a double, so that the double may differ from it: "18446744073709551617",
  // "1.0000000000000001", "1e-400". Empty for every other value (whose integer, or whose double's
  // shortest form, is the number written).
  std::string_view number_digits() const {
    if (const auto* w = std::get_if<detail::WrittenNumber>(&data_)) return *w->text;
    return {};
  }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const json::Array& as_array() const { return std::get<json::Array>(data_); }
  json::Array& as_array() { return std::get<json::Array>(data_); }
  const json::Object& as_object() const { return std::get<json::Object>(data_); }
  json::Object& as_object() { return std::get<json::Object>(data_); }

  // Convenience lookups: nullptr when this is not an object or the key is absent.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);

  // Structural; two f64 numbers are equal when their doubles are, whatever digits they keep.
  bool operator==(const Value& other) const {
    if (data_.index() == kWrittenNumber || other.data_.index() == kWrittenNumber) {
      return is_f64() && other.is_f64() && as_f64() == other.as_f64();
    }
    return data_ == other.data_;
  }

 private:
  friend struct detail::ValueBuilder;
  static constexpr std::size_t kWrittenNumber = 8;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               json::Array, json::Object, detail::WrittenNumber>
      data_;
};

// Defined here, where Value is complete (some standard libraries need it for the iterators).
inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline Object::iterator Object::begin() { return entries_.begin(); }
inline Object::iterator Object::end() { return entries_.end(); }
inline Object::const_iterator Object::begin() const { return entries_.begin(); }
inline Object::const_iterator Object::end() const { return entries_.end(); }

}  // namespace json
