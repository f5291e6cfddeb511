// StreamEvent: one server-sent event of the local API as the web UI receives it, {"event": name,
// "data": JSON value}; and the turning of one event-stream frame into at most one such event.
//
// A frame (the bytes between two blank lines) must be UTF-8. Its lines are read in order:
// "event:" sets the name (leading white space dropped, trailing kept; the last one wins),
// "data:" adds a value (one leading space dropped); comments, "id:", "retry:", other letter
// cases and lines without a colon are skipped. The data values, joined by line feeds, must form
// one JSON text; a frame without data or whose data is not JSON is skipped without an error.
//
// Pure functions apart from the sink they are handed; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/value.h"
#include "talvo/shell/api_bridge.h"

namespace talvo::shell {

struct StreamEvent {
  std::string event;  // "message" when the frame names none
  json::Value data;
  bool operator==(const StreamEvent&) const = default;
};

inline constexpr std::string_view kStreamInvalidUtf8 = "Local API stream emitted invalid UTF-8: ";
inline constexpr std::string_view kStreamDeliveryFailed =
    "Unable to deliver desktop stream event: ";

// The event of one frame; nothing when the frame carries none; kStreamInvalidUtf8 and the
// decoder's message when the frame is not UTF-8.
std::expected<std::optional<StreamEvent>, std::string> read_stream_frame(std::string_view frame);

// Compact text, "event" first; the data's object keys in byte order. Cannot fail.
std::string write_stream_event(const StreamEvent& event);

// read_stream_frame, then the event's text handed to `sink`; a refusal of the sink is
// kStreamDeliveryFailed and the sink's text.
std::expected<void, std::string> relay_stream_events(std::string_view frame,
                                                     const StreamSink& sink);

}  // namespace talvo::shell

template <>
struct json::RecordTraits<talvo::shell::StreamEvent> {
  using R = talvo::shell::StreamEvent;
  static constexpr std::string_view name = "StreamEvent";
  static constexpr auto fields =
      std::make_tuple(json::req("event", &R::event), json::req("data", &R::data));
};
