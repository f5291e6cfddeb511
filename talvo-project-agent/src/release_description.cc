/*
 * Turns an update server's JSON release text into a ReleaseDescription and orders semantic
 * versions. parse_release_description validates the version with parse_semantic_version and keeps
 * the optional notes and date. It then reads url and signature from the top-level object, or, when
 * a non-null "platforms" object is present, from the entry named by the target, for example the
 * string updater_target picks for the build's architecture. compare_versions orders the three
 * numbers first, then the pre-release identifiers, which identifiers splits and compare_identifier
 * compares one pair at a time.
 */
#include "talvo/shell/release_description.h"

#include <charconv>
#include <vector>

#include "json/parse.h"

namespace talvo::shell {

namespace {

// A missing key and a value of another type both give nothing, so a non-string field is treated as
// absent.
std::optional<std::string> text_field(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Splits at every dot and keeps empty parts: "rc..1" gives "rc", "" and "1", and an empty string
// gives one empty identifier.
std::vector<std::string_view> identifiers(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = numeric(a), nb = numeric(b);
  // Two numeric identifiers of equal length compare as text, which matches their numeric order:
  // "12" is before "13". Otherwise the length decides, so "9" is before "10".
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

// Picked at compile time from the architecture macros; an architecture not listed here gives
// "linux-unknown".
std::string_view updater_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#else
  return "linux-unknown";
#endif
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Here at most one side has a pre-release. Both bare means equal; otherwise the bare one is
  // greater, so 1.0.0-rc.1 < 1.0.0. Build metadata never takes part.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  auto ia = identifiers(a.pre_release), ib = identifiers(b.pre_release);
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    if (int c = compare_identifier(ia[i], ib[i]); c != 0) return c;
  }
  // When every shared identifier is equal, the longer list is greater: "alpha" < "alpha.1".
  if (ia.size() == ib.size()) return 0;
  return ia.size() < ib.size() ? -1 : 1;
}

std::expected<ReleaseDescription, std::string> parse_release_description(std::string_view text,
                                                                         std::string_view target) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kUpdaterInvalidRelease));
  ReleaseDescription release;
  auto version = text_field(*parsed, "version");
  if (!version) return std::unexpected(std::string(kUpdaterInvalidRelease));
  auto semver = parse_semantic_version(*version);
  if (!semver) return std::unexpected(std::string(kUpdaterInvalidRelease));
  release.version = std::move(*semver);
  release.version_text = *version;
  release.notes = text_field(*parsed, "notes");
  release.pub_date = text_field(*parsed, "pub_date");

  // Without a "platforms" key, or with it null, url and signature come from the top-level object
  // itself.
  const json::Value* source = &*parsed;
  if (const json::Value* platforms = parsed->get("platforms");
      platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected(std::string(kUpdaterInvalidRelease));
    const json::Value* entry = platforms->get(target);
    // A platforms object that lacks this target is an error that names the target; there is no
    // fallback to the top-level fields.
    if (entry == nullptr || !entry->is_object()) {
      return std::unexpected("the update server offers no package for this platform (" +
                             std::string(target) + ")");
    }
    source = entry;
  }
  auto url = text_field(*source, "url");
  // An empty url or signature is treated as missing.
  if (!url || url->empty()) return std::unexpected(std::string(kUpdaterMissingUrl));
  auto signature = text_field(*source, "signature");
  if (!signature || signature->empty()) {
    return std::unexpected(std::string(kUpdaterMissingSignature));
  }
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  // The whole parsed document is kept as raw after the fields are taken from it.
  release.raw = std::move(*parsed);
  return release;
}

}  // namespace talvo::shell
