// AnthropicStreamProtocol: the payloads of a streamed Anthropic Messages response.
//
// A payload is dispatched on its root "type" (the server-sent event's name is never used):
// "message_start" and "message_delta" carry the token counts; "content_block_start" of a
// "tool_use" block opens an accumulator under the block's "index"; "content_block_delta" sends
// text, thinking and signature pieces at once and appends "input_json_delta" pieces to their
// block; "content_block_stop" emits that block's tool call; "message_stop" emits the blocks that
// never stopped, in ascending index order, then StreamDone; "error" ends with StreamError. A
// body must end with "message_stop"; there is no unstreamed form.
//
// Text, thinking, signatures and tool-use pieces count against the call's OutputAllowance.
// The piece that passes it is cut there and the message ends as "message_stop" would end it,
// with at least the output limit as the output count: a length stop, as the provider makes.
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
#include "zavik/runtime/stream_protocol.h"
#include "zavik/runtime/tool_call_accumulator.h"

namespace zavik::runtime {

class AnthropicStreamProtocol final : public StreamProtocol {
 public:
  explicit AnthropicStreamProtocol(std::vector<std::string> offered_tool_ids,
                                   std::uint64_t max_output_tokens = std::numeric_limits<std::uint64_t>::max())
      : offered_(std::move(offered_tool_ids)), max_output_tokens_(max_output_tokens), allowance_(max_output_tokens) {}

  StreamFlow on_payload(std::string_view payload, StreamItemSink& sink) override;
  void on_end(StreamItemSink& sink) override;

 private:
  StreamFlow emit_tool_call(ToolCallAccumulator call, StreamItemSink& sink);
  // What "message_stop" does: the tool calls still open, then StreamDone.
  StreamFlow finish_message(StreamItemSink& sink);
  // Cuts `text` to what the allowance still takes; true when something is left.
  bool fit(std::string& text, std::uint64_t extra_tokens = 0);

  std::vector<std::string> offered_;
  std::uint64_t max_output_tokens_;
  OutputAllowance allowance_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  std::map<std::uint64_t, ToolCallAccumulator> calls_;
};

}  // namespace zavik::runtime
