// OpenAiStreamProtocol: the payloads of a streamed OpenAI-compatible chat completion.
//
// Each data payload is one JSON chunk; only the first choice's delta is read: "content" and
// "reasoning_content" (non-empty strings) and "reasoning_signature" (any string) are sent at
// once, in that order; "tool_calls" pieces are appended (never replaced) to one accumulator per
// "index" (a missing or unusable index is 0); a root "usage" object updates the token counts
// from non-negative integers. "[DONE]", or the end of a body that had data lines, finishes the
// message: the tool calls in ascending index order, then StreamDone. A body without any data
// line is read as one unstreamed chat completion instead ("/choices/0/message"). Everything
// else in a chunk, an "error" object included, is not read.
//
// Thread-safety: none; one per stream (see StreamProtocol).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zavik/runtime/stream_protocol.h"
#include "zavik/runtime/tool_call_accumulator.h"

namespace zavik::runtime {

class OpenAiStreamProtocol final : public StreamProtocol {
 public:
  explicit OpenAiStreamProtocol(std::vector<std::string> offered_tool_ids)
      : offered_(std::move(offered_tool_ids)) {}

  void on_text(std::string_view text) override;
  StreamFlow on_payload(std::string_view payload, StreamItemSink& sink) override;
  void on_end(StreamItemSink& sink) override;

 private:
  // The tool calls in ascending index order, then StreamDone (or the first call's failure).
  StreamFlow finish_message(StreamItemSink& sink);
  // A body that held no data line: one chat-completion JSON document.
  void read_unstreamed(StreamItemSink& sink);

  std::vector<std::string> offered_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  bool saw_data_ = false;
  // The body's text, kept only until the first data line shows the body is streamed.
  std::string whole_body_;
  std::map<std::uint64_t, ToolCallAccumulator> calls_;
};

}  // namespace zavik::runtime
