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
  // Stable sort keeps repeated keys in their original order, so the last one can win.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  Object out;
  out.entries_.reserve(entries.size());
  for (auto& e : entries) {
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
