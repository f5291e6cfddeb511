// The streamed answer of one model call: the events a provider produces
// (`ProviderStreamEvent`), the item a stream hands out (an event or a `ProviderError`) and the
// stream itself (`ProviderEventStream`).
//
// Ordering every producer keeps: deltas and signatures in the order the model sent them; a tool
// call only once it is complete; exactly one terminal item (`StreamDone`, `StreamError` or a
// `ProviderError`) at the end of a stream read to its end, and nothing after it. The consumer
// still treats a second `StreamDone` and a missing one as errors of the run.
//
// Thread-safety: a stream has one consumer; `next` is called from one thread at a time. A
// producer may work on a thread of its own; destroying the stream stops it (its next send
// fails) without waiting for it. The consumer keeps the messages, the request and the step
// token of the call alive until it has destroyed the stream.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/cancellation.h"
#include "zavik/runtime/provider_error.h"
#include "zavik/runtime/tool_call.h"

namespace zavik::runtime {

// The next piece of the visible answer.
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};

// The next piece of the model's reasoning; the run drops it.
struct ReasoningDelta {
  std::string text;
  bool operator==(const ReasoningDelta&) const = default;
};

// One complete tool call (arguments already parsed; an empty argument text is {}).
struct ToolCallEvent {
  ToolCall call;
  bool operator==(const ToolCallEvent&) const = default;
};

// A signature over the reasoning, as the provider sent it (may be empty).
struct ReasoningSignature {
  std::string signature;
  bool operator==(const ReasoningSignature&) const = default;
};

// The provider reported an error inside the stream; the class is "provider_stream_error".
struct StreamError {
  std::string error_class;
  bool operator==(const StreamError&) const = default;
};

// End of the message with the usage the provider reported (0 where it reported none).
struct StreamDone {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t extra_tokens = 0;  // a third count no reader uses; every producer sets 0
  bool operator==(const StreamDone&) const = default;
};

using ProviderStreamEvent =
    std::variant<TextDelta, ReasoningDelta, ToolCallEvent, ReasoningSignature, StreamError, StreamDone>;

// What a stream hands out: an event, or a `ProviderError` (always the last item).
using StreamItem = std::variant<ProviderStreamEvent, ProviderError>;

// Why `next` gave no item: the stream has ended (every item taken), or `wake` fired first.
enum class StreamStop : std::uint8_t { End, Woken };

class ProviderEventStream {
 public:
  virtual ~ProviderEventStream() = default;

  // Blocks until the next item is ready, the stream has ended, or `wake` is cancelled. When an
  // item (or the end) and the cancelled `wake` are both ready, either may be returned. After
  // `End` the stream stays ended. The run passes its own token as `wake`; the step token the
  // provider was given ends the stream with a `Cancelled` item instead.
  virtual std::expected<StreamItem, StreamStop> next(const base::CancellationToken& wake) = 0;
};

}  // namespace zavik::runtime
