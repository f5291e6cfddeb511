// OpenAiStreamProtocol: the payloads of a streamed OpenAI-compatible chat completion.
//
// Each data payload is one JSON chunk; only the first choice's delta is read: "content" and
// "reasoning_content" (non-empty strings) and "reasoning_signature" (any string) are sent at
// once, in that order; "tool_calls" pieces are appended (never replaced) to one accumulator per
// "index" (a missing or unusable index is 0); a root "usage" object updates the token counts
// from non-negative integers. "[DONE]", or the end of a body that had data lines, finishes the
// message: the tool calls in ascending index order, then StreamDone. A body without any data
// line is read as one unstreamed chat completion instead ("/choices/0/message"), when it is no
// longer than kMaxLineBytes. Everything else in a chunk, an "error" object included, is not read.
//
// Content, reasoning, signatures and tool-call pieces count against the call's
// OutputAllowance. The piece that passes it is cut there and the message ends as "[DONE]"
// would end it, with at least the output limit as the output count: a length stop, as the
// provider makes.
//
// Thread-safety: none; one per stream (see StreamProtocol).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zavik/runtime/output_allowance.h"
#include "zavik/runtime/sse_data_lines.h"
#include "zavik/runtime/stream_protocol.h"
#include "zavik/runtime/tool_call_accumulator.h"

namespace zavik::runtime {

class OpenAiStreamProtocol final : public StreamProtocol {
 public:
  explicit OpenAiStreamProtocol(std::vector<std::string> offered_tool_ids,
                                std::uint64_t max_output_tokens = std::numeric_limits<std::uint64_t>::max())
      : offered_(std::move(offered_tool_ids)), max_output_tokens_(max_output_tokens), allowance_(max_output_tokens) {}

  void on_text(std::string_view text) override;
  StreamFlow on_payload(std::string_view payload, StreamItemSink& sink) override;
  void on_end(StreamItemSink& sink) override;

 private:
  // The tool calls in ascending index order, then StreamDone (or the first call's failure).
  StreamFlow finish_message(StreamItemSink& sink);
  // A body that held no data line: one chat-completion JSON document.
  void read_unstreamed(StreamItemSink& sink);

  std::vector<std::string> offered_;
  std::uint64_t max_output_tokens_;
  OutputAllowance allowance_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  bool saw_data_ = false;
  // What the reading of an unstreamed body needs of its text, until the first data line shows
  // the body is streamed (see on_text).
  enum class WholeBody : std::uint8_t {
    Leading,  // white space only so far: nothing kept
    Kept,     // it may be JSON: kept from its first character on
    Decided,  // it cannot be JSON: its first character alone is kept
    TooLong,  // longer than kMaxLineBytes: nothing kept, the reading fails
  };
  WholeBody body_ = WholeBody::Leading;
  std::string whole_body_;
  std::map<std::uint64_t, ToolCallAccumulator> calls_;
};

}  // namespace zavik::runtime
