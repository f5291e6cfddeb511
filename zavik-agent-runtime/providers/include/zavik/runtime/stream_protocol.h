// StreamProtocol: what one data payload of a streamed model response means, as a plain state
// machine. Payloads go in; events and the terminal item come out through a StreamItemSink.
// The two implementations are OpenAiStreamProtocol and AnthropicStreamProtocol; SseStreamReader
// feeds them from body bytes, and the stream task runs that reader on its own thread.
//
// Contract of every protocol: once a call returns StreamFlow::Stopped (a terminal item was
// sent, or the sink refused an item because its consumer has gone), the protocol sends nothing
// more. `on_end` always stops it, with a terminal item unless the sink refuses it.
//
// Thread-safety: none; a protocol belongs to one stream and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zavik/runtime/provider_stream.h"
#include "zavik/runtime/tool_descriptor.h"

namespace zavik::runtime {

// Where the items of a stream go.
class StreamItemSink {
 public:
  virtual ~StreamItemSink() = default;
  // Hands one item on (it may block for room); false when the consumer has gone, after which
  // the producer stops without sending anything more.
  virtual bool send(StreamItem item) = 0;
};

enum class StreamFlow : std::uint8_t {
  Continue,  // read on
  Stopped,   // the terminal item was sent (or the consumer has gone): read nothing more
};

class StreamProtocol {
 public:
  virtual ~StreamProtocol() = default;

  // Decoded body text as it arrives, before it is cut into lines.
  virtual void on_text(std::string_view text) { (void)text; }
  // One trimmed data-line payload.
  virtual StreamFlow on_payload(std::string_view payload, StreamItemSink& sink) = 0;
  // The body has ended before the protocol stopped.
  virtual void on_end(StreamItemSink& sink) = 0;
};

// The toolId of each offered tool, in order: the names a model may call.
std::vector<std::string> offered_tool_ids(std::span<const ToolDescriptor> tools);

}  // namespace zavik::runtime
