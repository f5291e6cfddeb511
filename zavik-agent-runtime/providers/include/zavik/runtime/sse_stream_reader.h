// SseStreamReader: body bytes in, items out. It runs the line layer (SseDataLines) and hands
// each data payload, and at the end the body's end, to one StreamProtocol. Tests, fuzzers and
// benchmarks drive it directly; the stream task drives it from a BodyChunkSource. A line longer
// than kMaxLineBytes ends the stream with MalformedResponse.
//
// Thread-safety: none; one per stream, one thread at a time.
#pragma once

#include <string_view>

#include "zavik/runtime/sse_data_lines.h"
#include "zavik/runtime/stream_protocol.h"

namespace zavik::runtime {

class SseStreamReader {
 public:
  // `protocol` must outlive the reader.
  explicit SseStreamReader(StreamProtocol& protocol) : protocol_(protocol) {}

  // One piece of the body. After Stopped, later calls do nothing and return Stopped.
  StreamFlow feed(std::string_view bytes, StreamItemSink& sink);
  // The body's end: the protocol's end-of-body rule, unless it stopped already.
  void end(StreamItemSink& sink);

  bool stopped() const { return stopped_; }

 private:
  StreamProtocol& protocol_;
  SseDataLines lines_;
  bool stopped_ = false;
};

}  // namespace zavik::runtime
