// Reading what the local API answers to a relayed request, stream or download: the refusal of
// redirects, the size-limited body, the body as a JSON value (JSON, else text, else null), and
// the error text built from an error response. Every failure is one text made from the shared
// templates with the relay's label.
//
// The readers pull the body of the response they are given; the functions without a response
// are pure. Any thread; a response belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/http_client.h"
#include "json/value.h"

namespace talvo::shell {

inline constexpr std::string_view kRequestLabel = "Local API request";
inline constexpr std::string_view kStreamLabel = "Local API stream";
inline constexpr std::string_view kDownloadLabel = "Local API download";
inline constexpr std::string_view kResponseBodyLabel = "Local API response body";

// The most a JSON (or error) response body may hold.
inline constexpr std::uint64_t kResponseBodyLimit = 16777216;

// The message of an error response without a usable one of its own.
inline constexpr std::string_view kDefaultErrorMessage = "Local API request failed";

// "{label} refused redirect response (HTTP {status})" for a status of 300 to 399.
std::expected<void, std::string> refuse_redirect(std::string_view label, int status);

// Every body byte in order, at most `limit` of them: a declared length over the limit fails
// before anything is read ("{label} is too large: {declared} bytes exceeds {limit} bytes"), an
// undeclared body as soon as a chunk would pass it ("{label} is too large: exceeds {limit}
// bytes"); a read failure is "{label} read failed: {client text}". Waits for chunks under
// `token` and the request's own time limit.
std::expected<std::string, std::string> read_limited_body(base::HttpResponse& response,
                                                          std::string_view label,
                                                          std::uint64_t limit,
                                                          const base::CancellationToken& token);
// The same, handing each chunk to `take` instead of keeping it.
std::expected<void, std::string> read_limited_chunks(
    base::HttpResponse& response, std::string_view label, std::uint64_t limit,
    const base::CancellationToken& token, const std::function<void(std::string&&)>& take);

// A body read with read_limited_body (label kResponseBodyLabel, limit kResponseBodyLimit) and
// turned into a value by json_response_value.
std::expected<json::Value, std::string> read_json_response(base::HttpResponse& response,
                                                           const base::CancellationToken& token);

// Body bytes as a value: nothing is null; one JSON text (whitespace around it allowed) is that
// value; other UTF-8 text is a string of the whole text, or null when it is only white space;
// anything else fails with "Local API response was not JSON ({parser}) and not valid UTF-8
// text: {decoder}".
std::expected<json::Value, std::string> json_response_value(std::string_view bytes);

// "{message} (HTTP {status})": the body's non-blank "error" string, else the body itself when
// it is a non-blank string, else kDefaultErrorMessage.
std::string error_response_message(int status, const json::Value& body);

}  // namespace talvo::shell
