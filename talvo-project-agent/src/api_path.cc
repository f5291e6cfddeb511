#include "talvo/shell/api_path.h"

#include <algorithm>
#include <array>

#include "base/url.h"
#include "base/utf8.h"

namespace talvo::shell {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool below_api(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The spellings the URL parser takes for a ".." segment; the decoded path may still hold escapes
// (it was decoded once, and "%252e" decodes to "%2e").
bool parent_segment(std::string_view piece) {
  static constexpr std::array<std::string_view, 4> kForms = {"..", ".%2e", "%2e.", "%2e%2e"};
  return std::any_of(kForms.begin(), kForms.end(), [&](std::string_view form) {
    return equals_ignoring_ascii_case(piece, form);
  });
}

}  // namespace

std::expected<ValidatedApiPath, std::string> validate_api_path(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode(text);
  const std::size_t mark = trimmed.find('?');
  const std::string_view raw = trimmed.substr(0, mark);
  ValidatedApiPath out;
  if (mark != std::string_view::npos) out.query = std::string(trimmed.substr(mark));

  out.path.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.path += raw[i];
      continue;
    }
    if (raw.size() - i < 3) return fail(kPathIncompleteEscape);
    const int hi = hex_value(raw[i + 1]);
    const int lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return fail(kPathInvalidEscape);
    out.path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!base::is_valid_utf8(out.path)) return fail(kPathInvalidUtf8);
  if (!below_api(out.path)) return fail(kPathNotApi);
  // CR and LF are refused in the query too; any other control character only in the path: the
  // URL parser drops tabs and newlines from the path, which would join the pieces around them
  // into a segment no check here saw ("/api/.%09./x").
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) return fail(kPathControlCharacters);
  if (std::any_of(out.path.begin(), out.path.end(), is_control)) {
    return fail(kPathControlCharacters);
  }
  if (out.path.find('\\') != std::string::npos) return fail(kPathBackslash);
  for (std::size_t start = 0; start <= out.path.size();) {
    std::size_t end = out.path.find('/', start);
    if (end == std::string::npos) end = out.path.size();
    if (parent_segment(std::string_view(out.path).substr(start, end - start))) {
      return fail(kPathParentSegment);
    }
    start = end + 1;
  }
  // Decoded once, the path must hold no escape of its own: the local API, or anything between
  // it and us, may decode again and see a "../" or a backslash that no check here saw.
  for (std::size_t i = 0; i + 2 < out.path.size(); ++i) {
    if (out.path[i] == '%' && hex_value(out.path[i + 1]) >= 0 && hex_value(out.path[i + 2]) >= 0) {
      return fail(kPathInvalidEscape);
    }
  }
  return out;
}

std::expected<void, std::string> check_routed_url(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (parsed && !below_api(parsed->path)) return fail(kPathNotApi);
  return {};
}

std::chrono::seconds api_request_time_limit(std::string_view decoded_path) {
  if (decoded_path == "/api/workbench/chat" || decoded_path == "/api/tasks/intake") {
    return kChatTimeLimit;
  }
  // "/api/projects/chat" counts too: the prefix and the suffix may share their slash.
  if (decoded_path.starts_with("/api/projects/") && decoded_path.ends_with("/chat")) {
    return kChatTimeLimit;
  }
  return kDefaultTimeLimit;
}

}  // namespace talvo::shell
