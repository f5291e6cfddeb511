#include "json/pointer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace json {
namespace {

// The array position a token names, or SIZE_MAX when it names none.
std::size_t array_index(std::string_view token, std::size_t size) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return SIZE_MAX;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return SIZE_MAX;
    auto d = static_cast<std::size_t>(c - '0');
    if (index > (SIZE_MAX - d) / 10) return SIZE_MAX;
    index = index * 10 + d;
  }
  return index < size ? index : SIZE_MAX;
}

// The member or element one token names, or nullptr.
const Value* step(const Value& at, std::string_view token) {
  if (at.is_object()) {
    const Object& members = at.as_object();
    // Payload objects are small: a scan that compares lengths first beats the binary search.
    if (members.size() > 8) return members.find(token);
    for (const auto& [key, value] : members) {
      if (key.size() == token.size() && std::memcmp(key.data(), token.data(), token.size()) == 0) return &value;
    }
    return nullptr;
  }
  if (at.is_array()) {
    const Array& items = at.as_array();
    std::size_t i = array_index(token, items.size());
    return i == SIZE_MAX ? nullptr : &items[i];
  }
  return nullptr;
}

}  // namespace

const Value* find_pointer(const Value& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const Value* at = &root;
  std::string unescaped;
  std::size_t pos = 1;
  for (;;) {
    // One token: up to the next "/"; escapes make it differ from its text.
    std::size_t stop = pos;
    bool escaped = false;
    while (stop < pointer.size() && pointer[stop] != '/') {
      escaped = escaped || pointer[stop] == '~';
      ++stop;
    }
    std::string_view token = pointer.substr(pos, stop - pos);
    if (escaped) {
      unescaped.clear();
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '~') {
          unescaped += token[i];
          continue;
        }
        if (i + 1 == token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return nullptr;
        unescaped += token[i + 1] == '0' ? '~' : '/';
        ++i;
      }
      token = unescaped;
    }
    at = step(*at, token);
    if (at == nullptr || stop == pointer.size()) return at;
    pos = stop + 1;
  }
}

Value* find_pointer(Value& root, std::string_view pointer) {
  return const_cast<Value*>(find_pointer(static_cast<const Value&>(root), pointer));
}

}  // namespace json
