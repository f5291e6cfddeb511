// The frame cutter of an event-stream body: fed the body chunk by chunk, it hands out every
// complete frame (the bytes before a "\n\n" or "\r\n\r\n" separator, the one that starts first;
// a lone "\r" separates nothing) in order, and at the body's end what is left unless it is only
// white space.
//
// Limits: a frame may hold 1048576 bytes; the body 134217728 bytes, counted over every byte
// received (a saturating counter), whether or not it ends up in a frame. A frame still being
// received fails as soon as it can no longer end within the frame limit, so the pending buffer
// never holds much more than one frame plus one chunk.
//
// The cost is linear in the bytes fed: each chunk resumes the separator search a few bytes
// before the previous end, and the unterminated check looks at the buffer's size and last bytes.
//
// A StreamFrames belongs to one stream and one thread at a time; it calls nothing but the frame
// handler it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace talvo::shell {

inline constexpr std::size_t kStreamFrameLimit = 1048576;
inline constexpr std::uint64_t kStreamBodyLimit = 134217728;

// "Local API stream frame exceeded 1048576 bytes"
std::string stream_frame_too_long_text();

// Takes one frame; its failure ends the stream with that text. The view is valid only during
// the call.
using FrameHandler = std::function<std::expected<void, std::string>(std::string_view frame)>;

// Nothing, or the frame-limit text when the frame still being received (`unterminated`, known to
// hold no separator) is already too long: at the body's end when it is over the limit, before it
// when it is over the limit even without the last bytes that may yet start a separator.
std::expected<void, std::string> check_unterminated_frame(std::string_view unterminated,
                                                          bool body_ended);

class StreamFrames {
 public:
  // Counts the chunk ("Local API stream exceeded 134217728 bytes" past the body limit, the
  // chunk then dropped), then hands each frame it completes to `on_frame`, in order.
  std::expected<void, std::string> feed(std::string_view chunk, const FrameHandler& on_frame);
  // The body has ended: the unterminated rest as a last frame unless it holds only space, tab,
  // LF, FF and CR.
  std::expected<void, std::string> finish(const FrameHandler& on_frame);

  std::uint64_t received() const { return received_; }
  // Bytes waiting for their separator.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t search_from_ = 0;  // the separator search resumes here
  std::uint64_t received_ = 0;
};

}  // namespace talvo::shell
