// URI references as schemas use them ("$id", "$ref", "$schema"): resolution of a reference
// against a base (RFC 3986 section 5.2, with dot-segment removal), splitting off the fragment,
// and reading a JSON Pointer fragment. No normalisation beyond that: two URIs name the same
// resource when their texts are equal. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json::schema {

// Whether `uri` starts with a scheme ("http:", "urn:", ...).
bool has_scheme(std::string_view uri);

// `reference` resolved against the absolute `base`.
std::string resolve_uri(std::string_view base, std::string_view reference);

struct SplitUri {
  std::string_view resource;  // without the fragment
  std::string_view fragment;  // after '#', empty when none
  bool has_fragment = false;
};
SplitUri split_fragment(std::string_view uri);

// "%41" -> "A"; a malformed escape is kept as it is.
std::string percent_decode(std::string_view s);

// The reference tokens of a JSON Pointer ("/a~1b/0" -> {"a/b", "0"}); nullopt when the text is
// not a pointer (does not start with '/', or has a '~' not followed by '0' or '1').
std::optional<std::vector<std::string>> parse_pointer(std::string_view pointer);

// A token written into a pointer ("a/b" -> "a~1b").
void append_pointer_token(std::string& out, std::string_view token);

}  // namespace json::schema
