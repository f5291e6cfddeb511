#include "json/value.h"

#include <algorithm>
#include <cmath>

namespace json {
namespace {

struct KeyLess {
  bool operator()(const Object::Entry& e, std::string_view k) const { return std::string_view(e.first) < k; }
};

}  // namespace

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
  // Sorted in place and stably, so a repeated key can keep its last value; parsed objects are
  // usually small, where insertion sort needs no buffer.
  const std::size_t n = entries.size();
  bool sorted = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (!(entries[i - 1].first < entries[i].first)) {
      sorted = false;
      break;
    }
  }
  if (!sorted) {
    if (n <= 24) {
      for (std::size_t i = 1; i < n; ++i) {
        if (!(entries[i].first < entries[i - 1].first)) continue;
        Entry tmp = std::move(entries[i]);
        std::size_t j = i;
        while (j > 0 && tmp.first < entries[j - 1].first) {
          entries[j] = std::move(entries[j - 1]);
          --j;
        }
        entries[j] = std::move(tmp);
      }
    } else {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const Entry& a, const Entry& b) { return a.first < b.first; });
    }
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (w > 0 && entries[w - 1].first == entries[i].first) {
        entries[w - 1].second = std::move(entries[i].second);
      } else {
        if (w != i) entries[w] = std::move(entries[i]);
        ++w;
      }
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(w), entries.end());
  }
  Object out;
  out.entries_ = std::move(entries);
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
