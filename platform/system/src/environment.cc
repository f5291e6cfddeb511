/*
 * Reads variables either from the real process environment or from an ordered in-memory list; text
 * and non_blank call only raw, so both sources get the same UTF-8 and blank checks.
 */
#include "platform/environment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

extern char** environ;

namespace platform {

std::expected<std::string, EnvError> Environment::text(std::string_view name) const {
  auto v = raw(name);
  // Absence is reported before validity; an empty value is valid UTF-8 and comes back as empty
  // text.
  if (!v) return std::unexpected(EnvError::Absent);
  if (!base::is_valid_utf8(*v)) return std::unexpected(EnvError::NotUnicode);
  return std::move(*v);
}

std::optional<std::string> Environment::non_blank(std::string_view name) const {
  auto v = text(name);
  // Absent, non-UTF-8 and all-white-space values all become nothing here.
  if (!v || !base::has_non_space(*v)) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> LinuxEnvironment::raw(std::string_view name) const {
  // A name holding "=" or NUL cannot be a variable; getenv would answer for a different one.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

EnvVariables LinuxEnvironment::variables() const {
  EnvVariables out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Entries without "=" or with an empty name, such as "=X", are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

MapEnvironment::MapEnvironment(std::initializer_list<std::pair<std::string, std::string>> vars) {
  // Duplicate names in the list collapse to one entry holding the last value.
  for (const auto& [k, v] : vars) set(k, v);
}

MapEnvironment& MapEnvironment::set(std::string name, std::string value) {
  // The linear search keeps first-insertion order, which variables() hands to children; a replaced
  // value keeps its position.
  auto it =
      std::find_if(vars_.begin(), vars_.end(), [&](const auto& p) { return p.first == name; });
  if (it != vars_.end()) {
    it->second = std::move(value);
  } else {
    vars_.emplace_back(std::move(name), std::move(value));
  }
  return *this;
}

MapEnvironment& MapEnvironment::unset(std::string_view name) {
  std::erase_if(vars_, [&](const auto& p) { return p.first == name; });
  return *this;
}

std::optional<std::string> MapEnvironment::raw(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace platform
