// The core status command: one JSON object telling the web UI where the linked core stands:
// whether the tools that build it are on PATH, which modules make up its contract, whether its
// runtime facade is callable and wired, which backend serves production, what blocks a switch of
// ownership, and three fixed notes. It changes nothing and has no error result.
//
// The reply is built by a pure function of the ownership record, the five probe results and
// the time, so every branch can be tested without touching PATH or the clock.
//
// Stateless; any thread may call these. tool_on_path only reads the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"
#include "platform/environment.h"
#include "talvo/core/runtime.h"

namespace talvo::shell {

// Whether each tool was found; `link` is looked for only when `cl` was not found.
struct CoreToolProbe {
  bool quorc = false;
  bool quorpack = false;
  bool quorup = false;
  bool cl = false;
  bool link = false;
  bool operator==(const CoreToolProbe&) const = default;
};

// True when a directory of `path` (PATH's value: ':'-separated, an empty entry meaning the
// current directory, as execvp reads it) holds a regular file of exactly this name that this
// process may execute. The search runs in process: nothing is started, so a planted program
// cannot run and a probe cannot hang. No PATH, an empty name or a name with a '/': not found.
bool tool_on_path(std::string_view tool, std::optional<std::string_view> path);

// Probes quorc, quorpack, quorup and cl, then link only when cl was not found.
CoreToolProbe probe_core_tools(std::optional<std::string_view> path);

// The reply for these inputs; `checked_at_ms` is milliseconds since the Unix epoch.
json::Value build_core_status(const core::CoreRuntimeOwnership& ownership, const CoreToolProbe& tools,
                              std::uint64_t checked_at_ms);

// The command: the ownership record of a new empty store, the probes against the shell's PATH
// (from `env`), then one clock reading.
json::Value talvo_quor_core_status(const platform::Environment& env);

}  // namespace talvo::shell
