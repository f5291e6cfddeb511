// Shared words of the blocking channels (BoundedQueue, OneShot).
#pragma once

#include <string_view>

namespace base {

// Why a channel operation returned without an item.
enum class ChannelError {
  Closed,     // the other side is gone (or the queue was closed) and nothing is left
  Cancelled,  // the caller's cancellation token fired while waiting
  TimedOut,   // the deadline passed while waiting
  Empty,      // a non-blocking receive found nothing yet
};

constexpr std::string_view channel_error_text(ChannelError e) {
  switch (e) {
    case ChannelError::Closed: return "channel closed";
    case ChannelError::Cancelled: return "wait cancelled";
    case ChannelError::TimedOut: return "wait timed out";
    case ChannelError::Empty: return "channel empty";
  }
  return "channel error";
}

// A send that did not happen hands its item back.
template <class T>
struct SendError {
  ChannelError error;
  T item;
};

}  // namespace base
