// TalvoApiRequest: the API call the web UI asks the shell to relay (the `request` argument of
// talvo_api_request, talvo_api_stream and talvo_api_download): method, path, an optional JSON
// body and an optional desktop session token.
//
// Read from a JSON object (keys that are not fields are ignored) or from an array of exactly
// four elements in field order; a null body or token is none. Any other array length fails with
// "invalid length N, expected struct TalvoApiRequest with 4 elements", even where the missing
// elements are optional. Written as an object in field order, none as null.
//
// A plain value with a field table for the JSON codecs. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "json/codec.h"
#include "json/value.h"

namespace talvo::shell {

struct TalvoApiRequest {
  std::string method;
  std::string path;  // path and query below the local API's origin
  std::optional<json::Value> body;
  std::optional<std::string> session_token;
  bool operator==(const TalvoApiRequest&) const = default;
};

}  // namespace talvo::shell

template <>
struct json::RecordTraits<talvo::shell::TalvoApiRequest> {
  using R = talvo::shell::TalvoApiRequest;
  static constexpr std::string_view name = "TalvoApiRequest";
  static constexpr auto fields =
      std::make_tuple(json::req("method", &R::method), json::req("path", &R::path),
                      json::opt("body", &R::body), json::opt("sessionToken", &R::session_token));
};

// The record codec, except that the array form takes exactly one element per field.
template <>
struct json::Codec<talvo::shell::TalvoApiRequest>
    : json::detail::RecordCodec<talvo::shell::TalvoApiRequest> {
  using Base = json::detail::RecordCodec<talvo::shell::TalvoApiRequest>;
  static json::ReadResult<talvo::shell::TalvoApiRequest> read_value(json::Value&& v) {
    if (v.is_array() && v.as_array().size() != Base::N) {
      return std::unexpected(json::invalid_length(v.as_array().size(), Base::expected_length()));
    }
    return Base::read_value(std::move(v));
  }
  static json::ReadResult<talvo::shell::TalvoApiRequest> read_text(json::Reader& r) {
    if (r.peek() != '[') return Base::read_text(r);
    auto v = r.read_value();
    if (!v) return std::unexpected(std::move(v).error());
    auto rec = read_value(std::move(*v));
    if (!rec) return std::unexpected(r.place_behind(std::move(rec).error()));
    return rec;
  }
};
