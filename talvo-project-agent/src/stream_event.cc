#include "talvo/shell/stream_event.h"

#include "base/utf8.h"
#include "json/parse.h"

namespace talvo::shell {

std::expected<std::optional<StreamEvent>, std::string> read_stream_frame(std::string_view frame) {
  if (auto bad = base::utf8_error(frame)) {
    return std::unexpected(std::string(kStreamInvalidUtf8) + *bad);
  }
  std::string_view event = "message";
  std::string data;
  bool has_data = false;
  for (std::size_t start = 0; start < frame.size();) {
    std::size_t end = frame.find('\n', start);
    if (end == std::string_view::npos) end = frame.size();
    std::string_view line = frame.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      event = base::trim_unicode_start(line.substr(6));
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    }
    // Empty lines, comments (":"), id, retry, other letter cases and bare words: skipped.
  }
  if (!has_data) return std::nullopt;
  auto value = json::parse(data);
  if (!value) return std::nullopt;
  return StreamEvent{std::string(event), std::move(*value)};
}

std::string write_stream_event(const StreamEvent& event) { return json::to_text(event); }

std::expected<void, std::string> relay_stream_events(std::string_view frame,
                                                     const StreamSink& sink) {
  auto event = read_stream_frame(frame);
  if (!event) return std::unexpected(std::move(event).error());
  if (!*event) return {};
  auto sent = sink(write_stream_event(**event));
  if (!sent) return std::unexpected(std::string(kStreamDeliveryFailed) + sent.error());
  return {};
}

}  // namespace talvo::shell
