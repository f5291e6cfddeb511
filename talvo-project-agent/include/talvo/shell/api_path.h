// The path check every relayed request, stream and download passes before anything else happens,
// and the time limit a relayed request gets from its path.
//
// The web UI names a path below the local API's origin. Only "/api" and what lies below it may
// be reached: the relayed request carries the user's session and the shell's signature, so a
// path that the URL parser would turn into something outside "/api" must never get through.
// The path is trimmed, split at the first "?", percent-decoded once, and the decoded path is
// checked (a decoded path that still holds a "%" and two hexadecimal digits is refused as an
// invalid escape: whatever decodes it again must not find a "../" or a backslash there); the
// query is kept exactly as given (the URL parser normalises it, and the request is
// signed over what the parser made of it).
//
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace talvo::shell {

struct ValidatedApiPath {
  std::string path;   // decoded; "/api" or below it
  std::string query;  // empty, or "?" and everything after the first "?" as given
  bool operator==(const ValidatedApiPath&) const = default;
};

inline constexpr std::string_view kPathIncompleteEscape =
    "API path contains an incomplete percent escape";
inline constexpr std::string_view kPathInvalidEscape =
    "API path contains an invalid percent escape";
inline constexpr std::string_view kPathInvalidUtf8 =
    "API path contains invalid UTF-8 percent escapes";
inline constexpr std::string_view kPathNotApi =
    "Only /api paths can be routed through talvo_api_request";
inline constexpr std::string_view kPathControlCharacters =
    "API path cannot contain control characters";
inline constexpr std::string_view kPathBackslash =
    "API path cannot contain backslash path separators";
inline constexpr std::string_view kPathParentSegment =
    "API path cannot contain parent directory segments";

// Checks in this order, the first failure giving its text: percent escapes well formed, the
// decoded bytes UTF-8, the decoded path "/api" or below, no CR or LF anywhere (query included)
// and no control character (C0 or DEL) in the decoded path, no backslash in the decoded path,
// no piece of the decoded path that the URL parser reads as ".." (".%2e", "%2E%2e", ...).
std::expected<ValidatedApiPath, std::string> validate_api_path(std::string_view text);

// The URL built from a validated path must still name "/api" or below once parsed (an encoded
// "?" or "#" in the decoded path becomes a delimiter there). Nothing, or kPathNotApi; a URL that
// does not parse is left for the request builder to report.
std::expected<void, std::string> check_routed_url(std::string_view url);

inline constexpr std::chrono::seconds kChatTimeLimit{300};
inline constexpr std::chrono::seconds kDefaultTimeLimit{30};

// 300 s for the chat and intake routes ("/api/workbench/chat", "/api/tasks/intake",
// "/api/projects/<...>/chat"), 30 s for everything else; the query plays no part.
std::chrono::seconds api_request_time_limit(std::string_view decoded_path);

}  // namespace talvo::shell
