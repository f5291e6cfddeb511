// The record codec layer: a record is described once by a field table, and its four
// operations (read from text, read from a value, write as text, write to a value) follow.
//
// Declaring a record:
//
//   struct LegacyTranscriptImport {
//     std::string legacy_id;
//     json::Value transcript;
//   };
//   template <> struct json::RecordTraits<LegacyTranscriptImport> {
//     static constexpr std::string_view name = "LegacyTranscriptImport";
//     static constexpr auto fields = std::make_tuple(
//         json::req("legacyId", &LegacyTranscriptImport::legacy_id),
//         json::req("transcript", &LegacyTranscriptImport::transcript));
//   };
//
// Absence rules: json::req (absent: missing-field error), json::opt (member is std::optional<T>;
// absent or null: none), json::def (absent: the member keeps the value it has in a
// value-initialised record, so defaults are the struct's default member initialisers).
// Member kinds: std::string, std::uint64_t (also std::uint32_t, std::uint16_t), bool, json::Value (any JSON), std::vector<T>,
// std::optional<T>, nested records (with RecordTraits) and enums (with EnumTraits).
//
// Declaring an enum:
//
//   enum class ThinkingMode { Auto, Off, Low, Medium, High };
//   template <> struct json::EnumTraits<ThinkingMode> {
//     static constexpr std::string_view name = "ThinkingMode";
//     static constexpr std::array<std::pair<ThinkingMode, std::string_view>, 5> words = {{
//         {ThinkingMode::Auto, "auto"}, ...}};
//   };
//
// A type whose JSON form departs from the rules specialises json::Codec<T> by hand with the
// same four static functions the generated codecs have:
//
//   template <> struct json::Codec<T> {
//     // Reads one T at the reader's position (whitespace first); errors positioned.
//     static json::ReadResult<T> read_text(json::Reader& r);
//     // Reads one T from a value it takes over; errors carry no position.
//     static json::ReadResult<T> read_value(json::Value&& v);
//     static void write_text(const T& x, std::string& out);
//     static json::Value write_value(const T& x);
//   };
//
// Nested readers share the Reader, so one nesting counter serves the whole text. Readers never
// return a partly read record: the first error ends the read.
//
// Entry points (all stateless; any thread may call them at any time):
//   json::from_value<T>(Value)            -> ReadResult<T>   (consumes the value: texts move)
//   json::from_text<T>(std::string_view)   -> ReadResult<T>   (whole text, trailing check)
//   json::to_text<T>(const T&, std::string& out)  appends compact text, declaration order
//   json::to_text<T>(const T&) -> std::string
//   json::to_value<T>(const T&) -> Value    (object keys end up in byte order)
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace json {

// Specialised per record / enum (see above); the empty primaries mark "not a record / enum".
template <class R>
struct RecordTraits {};
template <class E>
struct EnumTraits {};

// Undefined for types that have neither a specialisation nor traits.
template <class T>
struct Codec;

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// One row of a record's field table.
template <class R, class M, Presence P>
struct Field {
  using Record = R;
  using Member = M;
  static constexpr Presence presence = P;
  std::string_view key;
  M R::*member;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Required: a missing key fails with the missing-field error, a short array with invalid-length.
template <class R, class M>
constexpr Field<R, M, Presence::Required> req(std::string_view key, M R::*member) {
  return {key, member};
}
// Optional: the member is a std::optional; absent and null are none.
template <class R, class M>
constexpr Field<R, M, Presence::Optional> opt(std::string_view key, M R::*member) {
  static_assert(detail::IsOptional<M>::value, "json::opt needs a std::optional member");
  return {key, member};
}
// Defaulted: when absent the member keeps its value from a value-initialised record.
template <class R, class M>
constexpr Field<R, M, Presence::Defaulted> def(std::string_view key, M R::*member) {
  return {key, member};
}

template <class T>
concept RecordType = requires {
  { RecordTraits<T>::name } -> std::convertible_to<std::string_view>;
  RecordTraits<T>::fields;
};

template <class T>
concept EnumType = std::is_enum_v<T> && requires { EnumTraits<T>::words; };

// ---- Scalars (defined in codec.cc) -------------------------------------------------------------

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read_text(Reader& r);
  static ReadResult<std::string> read_value(Value&& v);
  static void write_text(const std::string& x, std::string& out) { write_string(x, out); }
  static Value write_value(const std::string& x) { return Value(x); }
};

template <>
struct Codec<bool> {
  static ReadResult<bool> read_text(Reader& r);
  static ReadResult<bool> read_value(Value&& v);
  static void write_text(bool x, std::string& out) { out += x ? "true" : "false"; }
  static Value write_value(bool x) { return Value(x); }
};

// Expected text "u64". A negative integer is an invalid value; a float or a string an invalid
// type.
template <>
struct Codec<std::uint64_t> {
  static ReadResult<std::uint64_t> read_text(Reader& r);
  static ReadResult<std::uint64_t> read_value(Value&& v);
  static void write_text(std::uint64_t x, std::string& out) { write_u64(x, out); }
  static Value write_value(std::uint64_t x) { return Value::from_u64(x); }
};

// Expected text "u32"; integers beyond it are invalid values.
template <>
struct Codec<std::uint32_t> {
  static ReadResult<std::uint32_t> read_text(Reader& r);
  static ReadResult<std::uint32_t> read_value(Value&& v);
  static void write_text(std::uint32_t x, std::string& out) { write_u64(x, out); }
  static Value write_value(std::uint32_t x) { return Value::from_u64(x); }
};

// Expected text "u16" (HTTP statuses); integers beyond it are invalid values.
template <>
struct Codec<std::uint16_t> {
  static ReadResult<std::uint16_t> read_text(Reader& r);
  static ReadResult<std::uint16_t> read_value(Value&& v);
  static void write_text(std::uint16_t x, std::string& out) { write_u64(x, out); }
  static Value write_value(std::uint16_t x) { return Value::from_u64(x); }
};

// Expected text "i64".
template <>
struct Codec<std::int64_t> {
  static ReadResult<std::int64_t> read_text(Reader& r);
  static ReadResult<std::int64_t> read_value(Value&& v);
  static void write_text(std::int64_t x, std::string& out) { write_i64(x, out); }
  static Value write_value(std::int64_t x) { return Value::from_i64(x); }
};

// Expected text "f64"; accepts every number. Not finite is written as null.
template <>
struct Codec<double> {
  static ReadResult<double> read_text(Reader& r);
  static ReadResult<double> read_value(Value&& v);
  static void write_text(double x, std::string& out) { write_f64(x, out); }
  static Value write_value(double x) { return Value::from_f64(x); }
};

// Any JSON value, null included.
template <>
struct Codec<Value> {
  static ReadResult<Value> read_text(Reader& r) { return r.read_value(); }
  static ReadResult<Value> read_value(Value&& v) { return std::move(v); }
  static void write_text(const Value& x, std::string& out) { write(x, out); }
  static Value write_value(const Value& x) { return x; }
};

// ---- Lists and optionals -----------------------------------------------------------------------

template <class T>
struct Codec<std::vector<T>> {
  static ReadResult<std::vector<T>> read_text(Reader& r) {
    int c = r.peek();
    if (c != '[') {
      if (c == Reader::kEnd) return std::unexpected(r.error_here(Syntax::EofWhileParsingValue));
      return std::unexpected(r.invalid_type("a sequence"));
    }
    if (auto o = r.open(); !o) return std::unexpected(std::move(o).error());
    std::vector<T> out;
    for (bool first = true;; first = false) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      auto e = Codec<T>::read_text(r);
      if (!e) return std::unexpected(std::move(e).error());
      out.push_back(std::move(*e));
    }
    r.close();
    return out;
  }
  static ReadResult<std::vector<T>> read_value(Value&& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(describe(v), "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (Value& e : v.as_array()) {
      auto x = Codec<T>::read_value(std::move(e));
      if (!x) return std::unexpected(std::move(x).error());
      out.push_back(std::move(*x));
    }
    return out;
  }
  static void write_text(const std::vector<T>& xs, std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const auto& x : xs) {
      if (!first) out.push_back(',');
      first = false;
      Codec<T>::write_text(x, out);
    }
    out.push_back(']');
  }
  static Value write_value(const std::vector<T>& xs) {
    Array a;
    a.reserve(xs.size());
    for (const auto& x : xs) a.push_back(Codec<T>::write_value(x));
    return Value(std::move(a));
  }
};

// null gives none (also for std::optional<Value>: null and absent are one state there).
template <class T>
struct Codec<std::optional<T>> {
  static ReadResult<std::optional<T>> read_text(Reader& r) {
    if (r.peek() == 'n') {
      if (auto n = r.read_null(); !n) return std::unexpected(std::move(n).error());
      return std::optional<T>();
    }
    auto x = Codec<T>::read_text(r);
    if (!x) return std::unexpected(std::move(x).error());
    return std::optional<T>(std::move(*x));
  }
  static ReadResult<std::optional<T>> read_value(Value&& v) {
    if (v.is_null()) return std::optional<T>();
    auto x = Codec<T>::read_value(std::move(v));
    if (!x) return std::unexpected(std::move(x).error());
    return std::optional<T>(std::move(*x));
  }
  static void write_text(const std::optional<T>& x, std::string& out) {
    if (x) {
      Codec<T>::write_text(*x, out);
    } else {
      out.append("null", 4);
    }
  }
  static Value write_value(const std::optional<T>& x) { return x ? Codec<T>::write_value(*x) : Value(); }
};

// ---- Records -----------------------------------------------------------------------------------

namespace detail {

template <class R>
struct RecordCodec {
  using Traits = RecordTraits<R>;
  using Fields = std::remove_cvref_t<decltype(Traits::fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;
  using Indices = std::make_index_sequence<N>;

  template <std::size_t I>
  using FieldAt = std::remove_cvref_t<std::tuple_element_t<I, Fields>>;

  static constexpr std::array<std::string_view, N> keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(Traits::fields).key...};
  }(Indices{});
  static constexpr std::array<Presence, N> presences = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Presence, N>{FieldAt<I>::presence...};
  }(Indices{});

  static int find(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  static std::string expected_struct() { return "struct " + std::string(Traits::name); }
  static std::string expected_length() {
    return "struct " + std::string(Traits::name) + " with " + std::to_string(N) + " elements";
  }

  template <std::size_t I>
  static ReadResult<void> read_field_text(Reader& r, R& rec) {
    using M = typename FieldAt<I>::Member;
    auto x = Codec<M>::read_text(r);
    if (!x) return std::unexpected(std::move(x).error());
    rec.*(std::get<I>(Traits::fields).member) = std::move(*x);
    return {};
  }
  template <std::size_t I>
  static ReadResult<void> read_field_value(Value&& v, R& rec) {
    using M = typename FieldAt<I>::Member;
    auto x = Codec<M>::read_value(std::move(v));
    if (!x) return std::unexpected(std::move(x).error());
    rec.*(std::get<I>(Traits::fields).member) = std::move(*x);
    return {};
  }

  using TextReader = ReadResult<void> (*)(Reader&, R&);
  using ValueReader = ReadResult<void> (*)(Value&&, R&);
  static constexpr std::array<TextReader, N> text_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<TextReader, N>{&read_field_text<I>...};
  }(Indices{});
  static constexpr std::array<ValueReader, N> value_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ValueReader, N>{&read_field_value<I>...};
  }(Indices{});

  static ReadResult<R> read_text(Reader& r) {
    int c = r.peek();
    if (c == '{') return read_text_object(r);
    if (c == '[') return read_text_array(r);
    if (c == Reader::kEnd) return std::unexpected(r.error_here(Syntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type(expected_struct()));
  }

  static ReadResult<R> read_text_object(Reader& r) {
    if (auto o = r.open(); !o) return std::unexpected(std::move(o).error());
    R rec{};
    std::array<bool, N> seen{};
    for (bool first = true;; first = false) {
      auto more = r.next_member(first);
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      auto key = r.read_key();
      if (!key) return std::unexpected(std::move(key).error());
      int i = find(*key);
      if (i >= 0 && seen[static_cast<std::size_t>(i)]) {
        return std::unexpected(r.place_behind(duplicate_field(keys[static_cast<std::size_t>(i)])));
      }
      if (auto col = r.read_colon(); !col) return std::unexpected(std::move(col).error());
      if (i < 0) {
        if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s).error());
        continue;
      }
      if (auto f = text_readers[static_cast<std::size_t>(i)](r, rec); !f) {
        return std::unexpected(std::move(f).error());
      }
      seen[static_cast<std::size_t>(i)] = true;
    }
    r.close();
    for (std::size_t i = 0; i < N; ++i) {
      if (presences[i] == Presence::Required && !seen[i]) {
        return std::unexpected(r.place_behind(missing_field(keys[i])));
      }
    }
    return rec;
  }

  static ReadResult<R> read_text_array(Reader& r) {
    if (auto o = r.open(); !o) return std::unexpected(std::move(o).error());
    R rec{};
    bool ended = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!ended) {
        auto more = r.next_element(i == 0);
        if (!more) return std::unexpected(std::move(more).error());
        if (*more) {
          if (auto f = text_readers[i](r, rec); !f) return std::unexpected(std::move(f).error());
          continue;
        }
        ended = true;
        r.close();
      }
      if (presences[i] == Presence::Required) {
        return std::unexpected(r.place_behind(invalid_length(i, expected_length())));
      }
    }
    if (!ended) {
      // Every field took an element: surplus elements are refused.
      if (auto e = r.end_array(); !e) return std::unexpected(std::move(e).error());
    }
    return rec;
  }

  static ReadResult<R> read_value(Value&& v) {
    if (v.is_object()) {
      R rec{};
      std::array<bool, N> seen{};
      for (auto& [key, val] : v.as_object()) {
        int i = find(key);
        if (i < 0) continue;
        if (auto f = value_readers[static_cast<std::size_t>(i)](std::move(val), rec); !f) {
          return std::unexpected(std::move(f).error());
        }
        seen[static_cast<std::size_t>(i)] = true;
      }
      for (std::size_t i = 0; i < N; ++i) {
        if (presences[i] == Presence::Required && !seen[i]) return std::unexpected(missing_field(keys[i]));
      }
      return rec;
    }
    if (v.is_array()) {
      Array& a = v.as_array();
      R rec{};
      std::size_t next = 0;
      for (std::size_t i = 0; i < N; ++i) {
        if (next < a.size()) {
          if (auto f = value_readers[i](std::move(a[next++]), rec); !f) return std::unexpected(std::move(f).error());
          continue;
        }
        if (presences[i] == Presence::Required) return std::unexpected(invalid_length(i, expected_length()));
      }
      if (next < a.size()) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
      return rec;
    }
    return std::unexpected(invalid_type(describe(v), expected_struct()));
  }

  static void write_text(const R& rec, std::string& out) {
    out.push_back('{');
    [&]<std::size_t... I>(std::index_sequence<I...>) { (write_member_text<I>(rec, out), ...); }(Indices{});
    out.push_back('}');
  }
  template <std::size_t I>
  static void write_member_text(const R& rec, std::string& out) {
    using M = typename FieldAt<I>::Member;
    if constexpr (I > 0) out.push_back(',');
    write_string(keys[I], out);
    out.push_back(':');
    Codec<M>::write_text(rec.*(std::get<I>(Traits::fields).member), out);
  }

  static Value write_value(const R& rec) {
    Object o;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (o.insert(std::string(keys[I]),
                Codec<typename FieldAt<I>::Member>::write_value(rec.*(std::get<I>(Traits::fields).member))),
       ...);
    }(Indices{});
    return Value(std::move(o));
  }
};

template <class E>
struct EnumCodec {
  using Traits = EnumTraits<E>;
  static_assert(!std::string_view(Traits::name).empty(), "an enum needs a name");
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Traits::words)>>;
  static constexpr std::array<std::string_view, N> word_list = [] {
    std::array<std::string_view, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = Traits::words[i].second;
    return a;
  }();

  static std::optional<E> lookup(std::string_view word) {
    for (const auto& [e, w] : Traits::words) {
      if (w == word) return e;
    }
    return std::nullopt;
  }
  static std::string_view word(E e) {
    for (const auto& [x, w] : Traits::words) {
      if (x == e) return w;
    }
    return {};
  }

  static ReadResult<E> read_text(Reader& r) {
    int c = r.peek();
    if (c == '"') {
      auto w = r.read_key();
      if (!w) return std::unexpected(std::move(w).error());
      auto e = lookup(*w);
      if (!e) return std::unexpected(r.place_behind(unknown_variant(*w, word_list)));
      return *e;
    }
    if (c == '{') {
      if (auto o = r.open(); !o) return std::unexpected(std::move(o).error());
      int k = r.peek();
      if (k != '"') {
        if (k == Reader::kEnd) return std::unexpected(r.error_here(Syntax::EofWhileParsingValue));
        if (k == '}') return std::unexpected(r.error_here(Syntax::ExpectedValue));
        return std::unexpected(r.error_here(Syntax::KeyMustBeString));
      }
      auto w = r.read_key();
      if (!w) return std::unexpected(std::move(w).error());
      auto e = lookup(*w);
      if (!e) return std::unexpected(r.place_behind(unknown_variant(*w, word_list)));
      if (auto col = r.read_colon(); !col) return std::unexpected(std::move(col).error());
      int v = r.peek();
      if (v == Reader::kEnd) return std::unexpected(r.error_here(Syntax::EofWhileParsingValue));
      if (v != 'n') return std::unexpected(r.invalid_type("unit"));
      if (auto n = r.read_null(); !n) return std::unexpected(std::move(n).error());
      int end = r.peek();
      if (end == '}') {
        r.close();
        return *e;
      }
      if (end == Reader::kEnd) return std::unexpected(r.error_here(Syntax::EofWhileParsingObject));
      return std::unexpected(r.error_here(Syntax::ExpectedValue));
    }
    if (c == Reader::kEnd) return std::unexpected(r.error_here(Syntax::EofWhileParsingValue));
    return std::unexpected(r.error_here(Syntax::ExpectedValue));
  }

  static ReadResult<E> read_value(Value&& v) {
    if (v.is_string()) {
      auto e = lookup(v.as_string());
      if (!e) return std::unexpected(unknown_variant(v.as_string(), word_list));
      return *e;
    }
    if (v.is_object()) {
      Object& o = v.as_object();
      if (o.size() != 1) return std::unexpected(invalid_value(kFoundMap, "map with a single key"));
      auto& [key, val] = *o.begin();
      auto e = lookup(key);
      if (!e) return std::unexpected(unknown_variant(key, word_list));
      if (!val.is_null()) return std::unexpected(invalid_type(describe(val), "unit"));
      return *e;
    }
    return std::unexpected(invalid_type(describe(v), "string or map"));
  }

  static void write_text(E e, std::string& out) { write_string(word(e), out); }
  static Value write_value(E e) { return Value(word(e)); }
};

}  // namespace detail

template <RecordType T>
struct Codec<T> : detail::RecordCodec<T> {};

template <EnumType T>
struct Codec<T> : detail::EnumCodec<T> {};

// ---- Entry points ------------------------------------------------------------------------------

template <class T>
ReadResult<T> from_value(Value v) {
  return Codec<T>::read_value(std::move(v));
}

template <class T>
ReadResult<T> from_text(std::string_view text) {
  Reader r(text);
  auto x = Codec<T>::read_text(r);
  if (!x) return x;
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f).error());
  return x;
}

template <class T>
void to_text(const T& x, std::string& out) {
  Codec<T>::write_text(x, out);
}

template <class T>
std::string to_text(const T& x) {
  std::string out;
  Codec<T>::write_text(x, out);
  return out;
}

template <class T>
Value to_value(const T& x) {
  return Codec<T>::write_value(x);
}

}  // namespace json
