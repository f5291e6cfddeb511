// The stream task of the HTTP providers: once a response has started with a 2xx status, the
// provider hands its body (a BodyChunkSource) to start_event_stream, which reads it on a thread
// of its own through SseStreamReader and the protocol's state machine, and returns the
// ProviderEventStream the run loop consumes.
//
// Between them sits a queue of kStreamChannelCapacity items. The task:
// - waits for body data while watching the step token: a fired token ends the stream with
//   ProviderError::cancelled(); a transport failure with request_failed(its text); the body's
//   end with the protocol's end-of-body rule; so every stream read to its end ends with exactly
//   one terminal item;
// - sends each item in order, waiting while the queue is full without watching the token, so a
//   slow consumer slows the transfer instead of growing memory;
// - stops at once, silently, when a send fails because the stream was destroyed. Destroying
//   the stream also wakes the task's wait for body data, so an abandoned transfer ends at once.
// On stopping it destroys the source (ending the transfer) and closes the queue; the stream then
// reports its end after the queued items.
//
// Thread-safety: start_event_stream may be called from any thread. The returned stream follows
// ProviderEventStream's contract (one consumer); it may be destroyed while the task runs. The
// task owns its source, protocol and a copy of the offered tool names, and shares nothing with
// the caller but the queue and the step token, so the caller's data may go at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "zavik/runtime/body_chunk_source.h"
#include "zavik/runtime/provider_error.h"
#include "zavik/runtime/provider_stream.h"
#include "zavik/runtime/stream_protocol.h"
#include "zavik/runtime/tool_descriptor.h"

namespace zavik::runtime {

inline constexpr std::size_t kStreamChannelCapacity = 32;

enum class StreamProtocolKind : std::uint8_t { OpenAiCompatible, Anthropic };

// A fresh state machine of the protocol, checking tool names against `offered_tool_ids` and
// stopping the answer at the allowance of `max_output_tokens` (OutputAllowance).
std::unique_ptr<StreamProtocol> make_stream_protocol(
    StreamProtocolKind kind, std::vector<std::string> offered_tool_ids,
    std::uint64_t max_output_tokens = std::numeric_limits<std::uint64_t>::max());

// Starts the task on a detached thread. Fails only when no thread can be started
// (RequestFailed with the system's text); the source is then dropped.
std::expected<std::unique_ptr<ProviderEventStream>, ProviderError> start_event_stream(
    std::unique_ptr<BodyChunkSource> body, std::span<const ToolDescriptor> offered_tools,
    const base::CancellationToken& step, StreamProtocolKind protocol,
    std::uint64_t max_output_tokens = std::numeric_limits<std::uint64_t>::max());

}  // namespace zavik::runtime
