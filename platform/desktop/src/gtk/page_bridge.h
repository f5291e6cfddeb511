// The page side of the GTK backend's bridge and the host's encodings for it.
//
// A call goes to the host as one script message with reply (handler kMessageHandler) whose
// value is the JSON text {"command": NAME, "args": VALUE}, every Channel written
// {"$channel": N}. The host answers with a text: "j" and the answer's JSON text, or "b" and the
// answer's bytes in Base64 (WebKit passes no typed array through a reply); an error is the
// reply's error message. Channel messages go to the page as one script per batch.
//
// Pure functions over constant data: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform::page_bridge {

inline constexpr std::string_view kMessageHandler = "vessa";

// The user script that installs window.__VESSA_BRIDGE__, NUL-terminated.
extern const char kScript[];

std::string json_answer(std::string_view json_text);
std::string bytes_answer(std::span<const std::uint8_t> bytes);

// Delivers each (channel, JSON text) in order; a text that is not UTF-8 arrives with its
// faulty bytes replaced.
std::string delivery_script(std::span<const std::pair<std::uint64_t, std::string>> messages);

}  // namespace platform::page_bridge
