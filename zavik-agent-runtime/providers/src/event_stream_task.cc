#include "zavik/runtime/event_stream_task.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/bounded_queue.h"
#include "zavik/runtime/anthropic_stream_protocol.h"
#include "zavik/runtime/openai_stream_protocol.h"
#include "zavik/runtime/sse_stream_reader.h"

namespace zavik::runtime {
namespace {

using ItemQueue = base::BoundedQueue<StreamItem>;

// The task's sends: blocking while full, failing only once the stream has closed the queue.
class QueueSink final : public StreamItemSink {
 public:
  explicit QueueSink(ItemQueue& queue) : queue_(queue) {}
  bool send(StreamItem item) override { return queue_.send(std::move(item)).has_value(); }

 private:
  ItemQueue& queue_;
};

class QueuedEventStream final : public ProviderEventStream {
 public:
  QueuedEventStream(std::shared_ptr<ItemQueue> queue, base::CancellationToken body_wait)
      : queue_(std::move(queue)), body_wait_(std::move(body_wait)) {}

  // Closing first makes the task's next send fail; then its wait for body data wakes, and the
  // Cancelled item it tries to send is refused too, so nothing is reported to anyone.
  ~QueuedEventStream() override {
    queue_->close();
    body_wait_.cancel();
  }

  std::expected<StreamItem, StreamStop> next(const base::CancellationToken& wake) override {
    if (ended_) return std::unexpected(StreamStop::End);
    auto item = queue_->receive(base::kNoDeadline, wake);
    if (item) return std::move(*item);
    if (item.error() == base::ChannelError::Cancelled) return std::unexpected(StreamStop::Woken);
    ended_ = true;
    return std::unexpected(StreamStop::End);
  }

 private:
  std::shared_ptr<ItemQueue> queue_;
  base::CancellationToken body_wait_;
  bool ended_ = false;
};

void run_event_stream_task(std::unique_ptr<BodyChunkSource> body, std::unique_ptr<StreamProtocol> protocol,
                           base::CancellationToken body_wait, std::shared_ptr<ItemQueue> queue) {
  QueueSink sink(*queue);
  SseStreamReader reader(*protocol);
  for (;;) {
    BodyChunk chunk = body_wait.is_cancelled() ? BodyChunk::cancelled() : body->next(body_wait);
    if (chunk.kind == BodyChunk::Kind::Bytes) {
      if (reader.feed(chunk.data, sink) == StreamFlow::Stopped) break;
      continue;
    }
    if (chunk.kind == BodyChunk::Kind::End) {
      reader.end(sink);
    } else if (chunk.kind == BodyChunk::Kind::Failed) {
      sink.send(ProviderError::request_failed(std::move(chunk.data)));
    } else {
      sink.send(ProviderError::cancelled());
    }
    break;
  }
  body.reset();  // ends the transfer before the consumer learns of the end
  queue->close();
}

}  // namespace

std::unique_ptr<StreamProtocol> make_stream_protocol(StreamProtocolKind kind, std::vector<std::string> offered_tool_ids,
                                                     std::uint64_t max_output_tokens) {
  if (kind == StreamProtocolKind::Anthropic) {
    return std::make_unique<AnthropicStreamProtocol>(std::move(offered_tool_ids), max_output_tokens);
  }
  return std::make_unique<OpenAiStreamProtocol>(std::move(offered_tool_ids), max_output_tokens);
}

std::expected<std::unique_ptr<ProviderEventStream>, ProviderError> start_event_stream(
    std::unique_ptr<BodyChunkSource> body, std::span<const ToolDescriptor> offered_tools,
    const base::CancellationToken& step, StreamProtocolKind protocol, std::uint64_t max_output_tokens) {
  auto queue = std::make_shared<ItemQueue>(kStreamChannelCapacity);
  // The task waits on a child of the step token, so that destroying the stream can wake it
  // without cancelling the step.
  base::CancellationToken body_wait = step.child();
  auto stream = std::make_unique<QueuedEventStream>(queue, body_wait);
  try {
    std::thread(run_event_stream_task, std::move(body),
                make_stream_protocol(protocol, offered_tool_ids(offered_tools), max_output_tokens), body_wait,
                std::move(queue))
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(ProviderError::request_failed(std::string("cannot start the stream reader: ") + e.what()));
  }
  return stream;
}

}  // namespace zavik::runtime
