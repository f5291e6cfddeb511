/*
 * Keeps each Object as a vector of key/value entries sorted by key bytes, with no key held twice.
 * Because of that order, insert, find and erase all binary-search with lower_bound and KeyLess,
 * and from_range builds the order from arbitrary entries, letting the last of a repeated key win.
 * The Value factories settle numbers: from_i64 puts a non-negative value in the unsigned
 * alternative, and from_f64 leaves the Value default-constructed for non-finite input. Value::get
 * forwards to Object::find only when the Value is an object and otherwise gives nullptr.
 */
#include "json/value.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace json {
namespace {

// Compares a stored key with a bare string_view, so lower_bound can search without building a
// std::string from the key.
struct KeyLess {
  bool operator()(const Object::Entry& e, std::string_view k) const { return std::string_view(e.first) < k; }
};

}  // namespace

// When the key exists, the value is overwritten and the stored key is kept; otherwise the entry is
// emplaced at the lower bound so the order still holds. The returned reference can be invalidated
// by a later insert, which may reallocate the vector.
Value& Object::insert(std::string key, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), KeyLess{});
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  it = entries_.emplace(it, std::move(key), std::move(value));
  return it->second;
}

Object Object::from_entries(std::vector<Entry> entries) {
  return from_range(entries.data(), entries.data() + entries.size());
}

// Moves the entries out of [first, last). Strictly increasing keys take the fast path, because
// such keys also cannot repeat; any tie or descent goes to the sort. For keys b, a, b the stable
// order is 1, 0, 2, giving a and then b, and the second b's value replaces the first's.
Object Object::from_range(Entry* first, Entry* last) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  Object out;
  out.entries_.reserve(n);
  bool sorted = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (!(first[i - 1].first < first[i].first)) {
      sorted = false;
      break;
    }
  }
  if (sorted) {
    for (Entry* e = first; e != last; ++e) out.entries_.push_back(std::move(*e));
    return out;
  }
  // Sort positions, not entries, stably, so each entry moves once and a repeated key can keep
  // its last value. Parsed objects are usually small, where insertion sort needs no buffer.
  std::uint32_t small[32];
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small;
  if (n > std::size(small)) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  auto less = [first](std::uint32_t a, std::uint32_t b) { return first[a].first < first[b].first; };
  // The strict comparison never moves an entry past an equal key, so this insertion sort is as
  // stable as stable_sort.
  if (n <= std::size(small)) {
    for (std::size_t i = 1; i < n; ++i) {
      std::uint32_t x = order[i];
      std::size_t j = i;
      while (j > 0 && less(x, order[j - 1])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = x;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  for (std::size_t i = 0; i < n; ++i) {
    Entry& e = first[order[i]];
    if (!out.entries_.empty() && out.entries_.back().first == e.first) {
      out.entries_.back().second = std::move(e.second);
    } else {
      out.entries_.push_back(std::move(e));
    }
  }
  return out;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  return (it != entries_.end() && it->first == key) ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  return (it != entries_.end() && it->first == key) ? &it->second : nullptr;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

bool Object::operator==(const Object& other) const { return entries_ == other.entries_; }

Value Value::from_i64(std::int64_t v) {
  Value x;
  if (v >= 0) {
    x.data_ = static_cast<std::uint64_t>(v);
  } else {
    x.data_ = v;
  }
  return x;
}

Value Value::from_f64(double v) {
  Value x;
  if (std::isfinite(v)) x.data_ = v;
  return x;
}

const Value* Value::get(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

Value* Value::get(std::string_view key) {
  return is_object() ? as_object().find(key) : nullptr;
}

}  // namespace json
