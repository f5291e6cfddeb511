/*
 * Turns one server-sent event frame into a StreamEvent and relays it as a compact JSON object.
 * read_stream_frame rejects invalid UTF-8, keeps the last "event:" value and joins all "data:"
 * lines with line feeds. It then parses the data as JSON. relay_stream_events writes the result
 * with write_event and hands the text to the sink, adding a prefix to any delivery error.
 */
#include "talvo/shell/stream_event.h"

#include "base/utf8.h"
#include "json/parse.h"
#include "json/writer.h"

namespace talvo::shell {

std::expected<std::optional<StreamEvent>, std::string> read_stream_frame(std::string_view frame) {
  if (auto bad = base::utf8_error(frame)) {
    return std::unexpected(std::string(kStreamInvalidUtf8) + *bad);
  }
  // A frame without an "event:" line gets the type "message".
  std::string_view event = "message";
  // One data line (the usual case) is parsed where it lies; more are joined in `joined`.
  std::optional<std::string_view> data;
  std::string joined;
  for (std::size_t start = 0; start < frame.size();) {
    std::size_t end = frame.find('\n', start);
    if (end == std::string_view::npos) end = frame.size();
    std::string_view line = frame.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      // A later "event:" line replaces an earlier one, and only leading white space is trimmed.
      event = base::trim_unicode_start(line.substr(6));
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (!data) {
        data = value;
      } else {
        // On the second data line the first is copied into joined. data is pointed at joined again
        // after each append, because appending can move its storage.
        if (joined.empty()) joined = *data;
        joined += '\n';
        joined += value;
        data = joined;
      }
    }
    // Empty lines, comments (":"), id, retry, other letter cases and bare words: skipped.
  }
  // A frame with no data line, or with data that is not JSON, yields no event rather than an
  // error.
  if (!data) return std::nullopt;
  auto value = json::parse(*data);
  if (!value) return std::nullopt;
  return StreamEvent{std::string(event), std::move(*value)};
}

namespace {

void write_event(const StreamEvent& event, std::string& out) {
  out += R"({"event":)";
  json::write_string(event.event, out);
  out += R"(,"data":)";
  json::write(event.data, out);
  out += '}';
}

}  // namespace

std::string write_stream_event(const StreamEvent& event) {
  std::string out;
  write_event(event, out);
  return out;
}

std::expected<void, std::string> relay_stream_events(std::string_view frame,
                                                     const StreamSink& sink) {
  auto event = read_stream_frame(frame);
  if (!event) return std::unexpected(std::move(event).error());
  // No event: nothing is sent, and the frame counts as handled.
  if (!*event) return {};
  // The text is about as long as the frame: one allocation.
  std::string text;
  // The wrapper adds 18 bytes plus the quoted event name; the 32 spare bytes cover that for short
  // names.
  text.reserve(frame.size() + 32);
  write_event(**event, text);
  auto sent = sink(std::move(text));
  if (!sent) return std::unexpected(std::string(kStreamDeliveryFailed) + sent.error());
  return {};
}

}  // namespace talvo::shell
