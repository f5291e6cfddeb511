// Shared body of the provider-stream fuzz targets. The input's first byte gives how many cut
// lengths follow (0 to 7); each of those bytes gives one chunk length (1 to 64), used in turn
// until the body is cut; the rest is the body. The tools offered are fixed.
//
// Checked: the items are the same as with the body fed whole; exactly one terminal item, the
// last one; never two StreamDone; every tool call names an offered tool; every text is valid
// UTF-8. A failed check aborts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "zavik/runtime/event_stream_task.h"
#include "zavik/runtime/sse_stream_reader.h"

namespace fuzz_stream {

using namespace zavik::runtime;

class Sink final : public StreamItemSink {
 public:
  bool send(StreamItem item) override {
    items.push_back(std::move(item));
    return true;
  }
  std::vector<StreamItem> items;
};

inline const std::vector<std::string>& tools() {
  static const std::vector<std::string> names = {"read_file", "search"};
  return names;
}

inline std::vector<StreamItem> parse(StreamProtocolKind kind, std::string_view body, std::string_view cuts) {
  auto protocol = make_stream_protocol(kind, tools());
  SseStreamReader reader(*protocol);
  Sink sink;
  std::size_t at = 0;
  std::size_t turn = 0;
  while (at < body.size()) {
    std::size_t len = cuts.empty() ? body.size() : static_cast<unsigned char>(cuts[turn++ % cuts.size()]) % 64 + 1;
    if (reader.feed(body.substr(at, len), sink) == StreamFlow::Stopped) break;
    at += len;
  }
  reader.end(sink);
  return sink.items;
}

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline void check_items(const std::vector<StreamItem>& items) {
  check(!items.empty());
  std::size_t terminals = 0;
  std::size_t dones = 0;
  for (const StreamItem& item : items) {
    if (std::holds_alternative<ProviderError>(item)) {
      ++terminals;
      continue;
    }
    const auto& event = std::get<ProviderStreamEvent>(item);
    if (const auto* d = std::get_if<StreamDone>(&event)) {
      ++terminals;
      ++dones;
      check(d->extra_tokens == 0);
    } else if (std::holds_alternative<StreamError>(event)) {
      ++terminals;
    } else if (const auto* t = std::get_if<TextDelta>(&event)) {
      check(base::is_valid_utf8(t->text));
    } else if (const auto* r = std::get_if<ReasoningDelta>(&event)) {
      check(base::is_valid_utf8(r->text));
    } else if (const auto* s = std::get_if<ReasoningSignature>(&event)) {
      check(base::is_valid_utf8(s->signature));
    } else if (const auto* c = std::get_if<ToolCallEvent>(&event)) {
      bool offered = false;
      for (const std::string& name : tools()) offered = offered || name == c->call.tool_name;
      check(offered);
    }
  }
  check(terminals == 1 && dones <= 1);
  const StreamItem& last = items.back();
  check(std::holds_alternative<ProviderError>(last) ||
        std::holds_alternative<StreamDone>(std::get<ProviderStreamEvent>(last)) ||
        std::holds_alternative<StreamError>(std::get<ProviderStreamEvent>(last)));
}

inline int run(StreamProtocolKind kind, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 8, size - 1);
  std::string_view cuts = input.substr(1, n);
  std::string_view body = input.substr(1 + n);
  std::vector<StreamItem> whole = parse(kind, body, {});
  check_items(whole);
  check(parse(kind, body, cuts) == whole);
  return 0;
}

}  // namespace fuzz_stream
