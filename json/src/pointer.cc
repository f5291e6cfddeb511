#include "json/pointer.h"

#include <cstddef>
#include <cstdint>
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
  if (at.is_object()) return at.as_object().find(token);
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
    std::size_t slash = pointer.find('/', pos);
    std::string_view token =
        pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (token.find('~') != std::string_view::npos) {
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
    if (at == nullptr || slash == std::string_view::npos) return at;
    pos = slash + 1;
  }
}

Value* find_pointer(Value& root, std::string_view pointer) {
  return const_cast<Value*>(find_pointer(static_cast<const Value&>(root), pointer));
}

}  // namespace json
