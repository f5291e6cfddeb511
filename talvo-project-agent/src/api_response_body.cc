/*
 * Reads an HTTP response body under a byte cap and turns it into a JSON value or an error message.
 * read_limited_chunks checks the declared length and then streams chunks, failing once the total
 * would pass the limit. read_limited_body gathers those chunks into one string.
 * json_response_value parses the bytes as JSON and falls back to plain text.
 * error_response_message builds a message from the decoded body. Every error text from these
 * readers starts with the caller's label.
 */
#include "talvo/shell/api_response_body.h"

#include "base/utf8.h"
#include "json/parse.h"

namespace talvo::shell {
namespace {

std::string label_text(std::string_view label, std::string_view rest) {
  std::string out(label);
  out += rest;
  return out;
}

}  // namespace

std::expected<void, std::string> refuse_redirect(std::string_view label, int status) {
  // Only 3xx statuses are refused. For example, 302 yields "<label> refused redirect response
  // (HTTP 302)", while 200 and 404 pass.
  if (status < 300 || status > 399) return {};
  return std::unexpected(
      label_text(label, " refused redirect response (HTTP " + std::to_string(status) + ")"));
}

std::expected<void, std::string> read_limited_chunks(
    base::HttpResponse& response, std::string_view label, std::uint64_t limit,
    const base::CancellationToken& token, const std::function<void(std::string&&)>& take) {
  // A declared Content-Length above the limit fails before any byte is read.
  if (auto declared = response.content_length(); declared && *declared > limit) {
    return std::unexpected(label_text(label, " is too large: " + std::to_string(*declared) +
                                                 " bytes exceeds " + std::to_string(limit) +
                                                 " bytes"));
  }
  std::uint64_t read = 0;
  for (;;) {
    auto chunk = response.next_chunk(token);
    if (!chunk) return std::unexpected(label_text(label, " read failed: " + chunk.error().text));
    // An empty inner optional marks the end of the body.
    if (!*chunk) return {};
    // The chunk is compared with the remaining budget rather than with read + size, so the sum
    // cannot overflow. For example, with limit 10, read 8 and a 3-byte chunk, 3 > 2 fails.
    if ((*chunk)->size() > limit - read) {
      return std::unexpected(
          label_text(label, " is too large: exceeds " + std::to_string(limit) + " bytes"));
    }
    read += (*chunk)->size();
    take(std::move(**chunk));
  }
}

std::expected<std::string, std::string> read_limited_body(base::HttpResponse& response,
                                                          std::string_view label,
                                                          std::uint64_t limit,
                                                          const base::CancellationToken& token) {
  std::string body;
  // Space is reserved only for a declared length within the limit, since a larger one fails in
  // read_limited_chunks anyway.
  if (auto declared = response.content_length(); declared && *declared <= limit) {
    body.reserve(static_cast<std::size_t>(*declared));
  }
  auto read = read_limited_chunks(response, label, limit, token, [&body](std::string&& chunk) {
    // The first chunk is moved in whole, and later chunks are appended.
    if (body.empty()) {
      body = std::move(chunk);
    } else {
      body += chunk;
    }
  });
  if (!read) return std::unexpected(std::move(read).error());
  return body;
}

std::expected<json::Value, std::string> json_response_value(std::string_view bytes) {
  // An empty body becomes the default json::Value instead of a parse error.
  if (bytes.empty()) return json::Value();
  auto parsed = json::parse(bytes);
  if (parsed) return std::move(*parsed);
  // When the bytes are neither JSON nor valid UTF-8, the error names both the parse failure and
  // the UTF-8 problem.
  if (auto bad = base::utf8_error(bytes)) {
    return std::unexpected("Local API response was not JSON (" + parsed.error().render() +
                           ") and not valid UTF-8 text: " + *bad);
  }
  // Whitespace-only text becomes the default value. Any other text is kept as a string value,
  // which error_response_message can then use as the message.
  if (!base::has_non_space(bytes)) return json::Value();
  return json::Value(std::string(bytes));
}

std::expected<json::Value, std::string> read_json_response(base::HttpResponse& response,
                                                           const base::CancellationToken& token) {
  auto body = read_limited_body(response, kResponseBodyLabel, kResponseBodyLimit, token);
  if (!body) return std::unexpected(std::move(body).error());
  return json_response_value(*body);
}

std::string error_response_message(int status, const json::Value& body) {
  std::string message(kDefaultErrorMessage);
  // The message source is, in order: a non-blank "error" string in an object body, then a
  // non-blank string body, then the default. For example, {"error":"denied"} with 403 gives
  // "denied (HTTP 403)".
  const json::Value* error = body.is_object() ? body.get("error") : nullptr;
  if (error != nullptr && error->is_string() && base::has_non_space(error->as_string())) {
    message = error->as_string();
  } else if (body.is_string() && base::has_non_space(body.as_string())) {
    message = body.as_string();
  }
  return message + " (HTTP " + std::to_string(status) + ")";
}

}  // namespace talvo::shell
