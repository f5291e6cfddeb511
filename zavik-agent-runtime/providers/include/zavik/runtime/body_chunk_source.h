// BodyChunkSource: the streamed body of one model response, as the stream task reads it. Each
// `next` blocks until the next piece is there and answers with bytes, the transport's error
// text, the end of the body, or "token fired". The HTTP response of a model call implements it
// over the HTTP client; tests use scripted sources.
//
// After a failure, the end or a fired token, the task asks no more. Destroying the source ends
// the transfer.
//
// Thread-safety: one thread at a time (the stream task owns its source), but `next` must wake
// at once when `token` is cancelled from another thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/cancellation.h"

namespace zavik::runtime {

struct BodyChunk {
  enum class Kind : std::uint8_t {
    Bytes,      // `data` holds the next bytes (never empty)
    Failed,     // `data` holds the transport's error text
    End,        // the body is complete
    Cancelled,  // the token fired while waiting
  };

  Kind kind = Kind::End;
  std::string data;

  static BodyChunk bytes(std::string b) { return {Kind::Bytes, std::move(b)}; }
  static BodyChunk failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static BodyChunk end() { return {Kind::End, {}}; }
  static BodyChunk cancelled() { return {Kind::Cancelled, {}}; }
};

class BodyChunkSource {
 public:
  virtual ~BodyChunkSource() = default;

  // Blocks until the next chunk, the end, a transport failure, or `token` fires. When data and
  // a fired token are both ready, either may be answered.
  virtual BodyChunk next(const base::CancellationToken& token) = 0;
};

}  // namespace zavik::runtime
