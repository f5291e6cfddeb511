// The release description an update server publishes (latest.json) and how the updater reads
// it: `version` (a semantic version), `notes`, `pub_date`, and the package's `url` and
// `signature`, either in `platforms` under this machine's target key ("linux-x86_64") or at the
// top level. A release is offered only when its version is newer than the running one.
//
// Plain values and pure functions: any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "talvo/shell/semantic_version.h"

namespace talvo::shell {

inline constexpr std::string_view kUpdaterInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kUpdaterInvalidRelease =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kUpdaterMissingUrl =
    "the `url` field was not set on the updater response";
inline constexpr std::string_view kUpdaterMissingSignature =
    "the `signature` field was not set on the updater response";

struct ReleaseDescription {
  SemanticVersion version;
  std::string version_text;  // as the server wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  json::Value raw;        // the whole description
};

// This machine's key in `platforms`: "linux-" and the processor ("x86_64", "aarch64", ...).
std::string_view updater_target();

// Reads a description's text; the error is one of the texts above, or the platform's absence.
std::expected<ReleaseDescription, std::string> parse_release_description(std::string_view text,
                                                                         std::string_view target);

// Semantic Versioning precedence (the build part is ignored): <0, 0 or >0.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace talvo::shell
