/*
 * Passes raw stream bytes through a UTF-8 line splitter to a protocol: decoded text goes to
 * on_text and each data payload to on_payload, until the protocol stops or a line grows too long.
 * end flushes held bytes and lets the protocol finish. After any stop, both feed and end do
 * nothing.
 */
#include "zavik/runtime/sse_stream_reader.h"

#include <string>

namespace zavik::runtime {
namespace {

constexpr std::string_view kOverlongLine = "stream line is longer than 24 MiB";

}  // namespace

StreamFlow SseStreamReader::feed(std::string_view bytes, StreamItemSink& sink) {
  if (stopped_) return StreamFlow::Stopped;
  DecodedText text = lines_.append(bytes);
  protocol_.on_text(text.lead);
  protocol_.on_text(text.text);
  while (auto payload = lines_.next_payload()) {
    if (protocol_.on_payload(*payload, sink) == StreamFlow::Stopped) {
      stopped_ = true;
      return StreamFlow::Stopped;
    }
  }
  if (lines_.overlong()) {
    stopped_ = true;
    sink.send(ProviderError::malformed_response(std::string(kOverlongLine)));
    return StreamFlow::Stopped;
  }
  return StreamFlow::Continue;
}

void SseStreamReader::end(StreamItemSink& sink) {
  if (stopped_) return;
  stopped_ = true;
  protocol_.on_text(lines_.finish().lead);
  protocol_.on_end(sink);
}

}  // namespace zavik::runtime
