// Checked writing on values built from arbitrary bytes (any string bytes, any depth): the text
// is write()'s, and write_checked refuses it exactly when parse() of that text fails, with the
// same message and position. A text that reads back gives the value it was written from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "json/parse.h"
#include "json/writer.h"

namespace {

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  std::uint64_t word() {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | byte();
    return w;
  }
  std::string text() {
    std::size_t n = byte() % 24;
    std::string s;
    while (n-- > 0 && !empty()) s.push_back(static_cast<char>(byte()));
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Depth is bounded well past the reader's limit of 128, and so is the size.
json::Value make(Bytes& in, int depth, int& budget) {
  if (--budget <= 0 || in.empty()) return json::Value();
  const std::uint8_t op = in.byte();
  switch (op % 9) {
    case 0: return json::Value();
    case 1: return json::Value((op & 0x10) != 0);
    case 2: return json::Value::from_u64(in.word());
    case 3: return json::Value::from_i64(static_cast<std::int64_t>(in.word()));
    case 4: {
      std::uint64_t bits = in.word();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return json::Value::from_f64(d);
    }
    case 5: return json::Value(in.text());
    case 6: {
      json::Array a;
      int n = depth < 300 ? in.byte() % 5 : 0;
      for (int i = 0; i < n; ++i) a.push_back(make(in, depth + 1, budget));
      return json::Value(std::move(a));
    }
    case 7: {
      json::Object o;
      int n = depth < 300 ? in.byte() % 5 : 0;
      for (int i = 0; i < n; ++i) {
        std::string key = in.text();
        o.insert(std::move(key), make(in, depth + 1, budget));
      }
      return json::Value(std::move(o));
    }
    default: {
      // A chain of single-element containers, to reach the nesting limit quickly.
      int levels = in.byte() % 160;
      if (depth + levels > 300) levels = 0;
      bool objects = (op & 0x40) != 0;
      json::Value v = make(in, depth + levels, budget);
      for (int i = 0; i < levels; ++i) {
        if (objects) {
          json::Object o;
          o.insert("k", std::move(v));
          v = json::Value(std::move(o));
        } else {
          json::Array a;  // not an initializer list, which would copy the whole subtree
          a.push_back(std::move(v));
          v = json::Value(std::move(a));
        }
      }
      return v;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  int budget = 400;
  const json::Value v = make(in, 0, budget);
  std::string checked;
  auto verdict = json::write_checked(v, checked);
  const std::string text = json::to_string(v);
  if (checked != text) std::abort();
  auto back = json::parse(text);
  if (verdict.has_value() != back.has_value()) std::abort();
  if (!back) {
    if (verdict.error() != back.error()) std::abort();
    return 0;
  }
  if (!(*back == v)) std::abort();
  return 0;
}
