// Test support for the provider stream layer: an item sink that records, a one-line rendering
// of items for whole-list comparisons, the recorded streams, and a scripted body source whose
// probe lets a test see how often it was asked, whether it waits, and when it is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zavik/runtime/body_chunk_source.h"
#include "zavik/runtime/event_stream_task.h"
#include "zavik/runtime/provider_stream.h"
#include "zavik/runtime/stream_protocol.h"

namespace zavik::runtime::testing {

// One line per item:
//   text:T  reasoning:T  signature:S  tool:ID:NAME:ARGS(compact JSON)  stream_error:CLASS
//   done:IN/OUT  error:DISPLAY TEXT
std::string describe(const StreamItem& item);
std::vector<std::string> describe_all(const std::vector<StreamItem>& items);

class RecordingSink final : public StreamItemSink {
 public:
  bool send(StreamItem item) override {
    items.push_back(std::move(item));
    return true;
  }
  std::vector<StreamItem> items;
};

// The tools every protocol test offers unless a case says otherwise.
std::vector<std::string> default_tools();

// Runs one protocol over `chunks`, then the body's end, without a thread; `max_output_tokens`
// is the call's output limit.
std::vector<std::string> parse_chunks(StreamProtocolKind kind, const std::vector<std::string>& chunks,
                                      const std::vector<std::string>& tools = default_tools(),
                                      std::uint64_t max_output_tokens = UINT64_MAX);
std::vector<std::string> parse_whole(StreamProtocolKind kind, std::string_view body,
                                     const std::vector<std::string>& tools = default_tools(),
                                     std::uint64_t max_output_tokens = UINT64_MAX);

// Streams as providers send them, with the items each must give.
struct RecordedStream {
  std::string name;
  StreamProtocolKind kind;
  std::string body;
  std::vector<std::string> items;
};
const std::vector<RecordedStream>& recorded_streams();

// What a scripted source does on one call of `next`.
struct SourceStep {
  enum class Kind { Bytes, Fail, End, Silent };
  Kind kind;
  std::string data;

  static SourceStep bytes(std::string b) { return {Kind::Bytes, std::move(b)}; }
  static SourceStep fail(std::string text) { return {Kind::Fail, std::move(text)}; }
  static SourceStep end() { return {Kind::End, {}}; }
  // Waits until the token fires, then answers Cancelled.
  static SourceStep silent() { return {Kind::Silent, {}}; }
};

// Shared between a scripted source (on the task's thread) and the test.
class SourceProbe {
 public:
  std::size_t calls();
  bool destroyed();
  // Waits until `pred` holds (checked under the probe's lock); false after `timeout`.
  bool wait(const std::function<bool(std::size_t calls, bool silent, bool destroyed)>& pred,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  friend class ScriptedBodySource;
  void update(const std::function<void()>& change);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
  bool silent_ = false;  // waiting in a Silent step
  bool destroyed_ = false;
};

// Hands out its steps in order; once they are used up it stays silent.
class ScriptedBodySource final : public BodyChunkSource {
 public:
  ScriptedBodySource(std::vector<SourceStep> steps, std::shared_ptr<SourceProbe> probe)
      : steps_(std::move(steps)), probe_(std::move(probe)) {}
  ~ScriptedBodySource() override;
  BodyChunk next(const base::CancellationToken& token) override;

 private:
  std::vector<SourceStep> steps_;
  std::size_t at_ = 0;
  std::shared_ptr<SourceProbe> probe_;
};

// The whole body as one Bytes step each, then the end.
std::vector<SourceStep> body_steps(const std::vector<std::string>& chunks);

// Takes items until the stream ends; fails the test (and stops) if that takes over 10 s.
std::vector<StreamItem> drain(ProviderEventStream& stream);

}  // namespace zavik::runtime::testing
