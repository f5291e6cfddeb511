/*
 * Reports the Quor Core status JSON for the desktop shell: which build tools are found on PATH,
 * which contract modules it lists, whether the runtime facade is callable and wired, and what
 * still blocks direct ownership. talvo_quor_core_status gathers the inputs: ownership flags from
 * an empty CoreStore, a PATH probe and one clock reading. build_core_status only turns those
 * inputs into JSON, so it can be called with chosen inputs. The reply always says available is
 * false and names node_runtime as both the active and the fallback backend.
 */
#include "talvo/shell/core_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <utility>

#include "base/clock.h"

namespace talvo::shell {

namespace {

// A contract module's reported name and the path reported for it under relativePath.
struct ModuleFile {
  std::string_view name;
  std::string_view path;
};

// The core's contract modules in their reported order; the adapter module's file is plural.
constexpr std::array<ModuleFile, 10> kModules = {{
    {"storage", "crates/talvo-core/src/storage.cc"},
    {"workflow", "crates/talvo-core/src/workflow.cc"},
    {"policy", "crates/talvo-core/src/policy.cc"},
    {"audit", "crates/talvo-core/src/audit.cc"},
    {"adapter", "crates/talvo-core/src/adapters.cc"},
    {"verifier", "crates/talvo-core/src/verifier.cc"},
    {"context", "crates/talvo-core/src/context.cc"},
    {"engine", "crates/talvo-core/src/engine.cc"},
    {"memory", "crates/talvo-core/src/memory.cc"},
    {"approval", "crates/talvo-core/src/approval.cc"},
}};
constexpr std::string_view kRuntimeFile = "crates/talvo-core/src/runtime.cc";
constexpr std::string_view kManifestFile = "crates/talvo-core/CMakeLists.txt";

// Used as both the active and the fallback backend name in every reply.
constexpr std::string_view kBackend = "node_runtime";
constexpr std::string_view kQuorcMissing = "quorc is not available on PATH";
constexpr std::string_view kQuorpackMissing = "quorpack is not available on PATH";
constexpr std::string_view kMsvcMissing = "MSVC build tools are not available on PATH";
// Added only when every tool is found but the runtime is not wired.
constexpr std::string_view kNotWired =
    "Quor Core runtime facade is callable from Vessa but is not wired to "
    "storage/workflow/policy/audit/adapter/verifier/context/engine/memory/approval execution yet";
// Added to every reply, whatever the tools and flags say.
constexpr std::string_view kOwnershipDisabled =
    "Quor Core direct API ownership is disabled until it can append the Node audit hash chain atomically";
constexpr std::string_view kQuorupMissing = "quorup is not available on PATH";
constexpr std::array<std::string_view, 3> kNotes = {
    "Desktop Vessa mode serves this Quor Core status locally from the linked talvo-core library.",
    "Every production API request forwards through the Node authentication and audit boundary.",
    "Quor Core direct ownership remains disabled until its writes can append the audit hash chain atomically.",
};

// Every listed file is reported as present: the paths are this repository's own, never looked up.
json::Value file_entry(std::string_view path) {
  json::Object entry;
  entry.insert("exists", json::Value(true));
  entry.insert("relativePath", json::Value(path));
  return json::Value(std::move(entry));
}

// Accepts any range whose items convert to string_view, keeping their order.
json::Value strings(auto&& texts) {
  json::Array out;
  for (std::string_view t : texts) out.emplace_back(t);
  return json::Value(std::move(out));
}

// stat follows symbolic links, so a link to a regular file counts; a directory or a missing file
// does not.
bool executable_file(const std::string& candidate) {
  struct stat st{};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Effective ids, as exec itself checks them.
  return ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

// Each colon-separated PATH entry is tried in order, and an empty entry means the current
// directory. Example: PATH "/usr/bin::/opt/q" with tool "quorc" tries /usr/bin/quorc, then quorc
// in the current directory, then /opt/q/quorc. An empty PATH string tries only the current
// directory. A missing PATH, an empty tool name or one containing a slash gives false without
// touching the file system.
bool tool_on_path(std::string_view tool, std::optional<std::string_view> path) {
  if (!path || tool.empty() || tool.find('/') != std::string_view::npos) return false;
  std::string_view rest = *path;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(tool) : std::string(dir) + "/" + std::string(tool);
    if (executable_file(candidate)) return true;
    // The last entry has no colon after it; a trailing colon leaves an empty last entry, which is
    // tried as the current directory.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

CoreToolProbe probe_core_tools(std::optional<std::string_view> path) {
  CoreToolProbe probe;
  probe.quorc = tool_on_path("quorc", path);
  probe.quorpack = tool_on_path("quorpack", path);
  probe.quorup = tool_on_path("quorup", path);
  probe.cl = tool_on_path("cl", path);
  // link is only probed when cl is missing; either one is enough to count as MSVC.
  if (!probe.cl) probe.link = tool_on_path("link", path);
  return probe;
}

json::Value build_core_status(const core::CoreRuntimeOwnership& ownership, const CoreToolProbe& tools,
                              std::uint64_t checked_at_ms) {
  const bool msvc = tools.cl || tools.link;
  // Example: quorc, quorpack and cl found but the runtime not wired gives toolchainReady true and
  // facadeToolchainAvailable false. The blockers then hold the not-wired text followed by the
  // ownership text.
  const bool toolchain_ready = tools.quorc && tools.quorpack && msvc;
  const bool facade_toolchain_available = toolchain_ready && ownership.runtime_wired;
  const bool contracts_ready = ownership.contracts_implemented && ownership.runtime_wired;

  json::Array blockers;
  if (!tools.quorc) blockers.emplace_back(kQuorcMissing);
  if (!tools.quorpack) blockers.emplace_back(kQuorpackMissing);
  if (!msvc) blockers.emplace_back(kMsvcMissing);
  if (toolchain_ready && !ownership.runtime_wired) blockers.emplace_back(kNotWired);
  blockers.emplace_back(kOwnershipDisabled);

  // A missing quorup is only a warning; it affects neither readiness flag.
  json::Array warnings;
  if (!tools.quorup) warnings.emplace_back(kQuorupMissing);

  json::Object files;
  json::Object implemented;
  json::Array required;
  // Every module gets the same implemented flag, and required repeats the names in table order.
  for (const ModuleFile& m : kModules) {
    files.insert(std::string(m.name), file_entry(m.path));
    implemented.insert(std::string(m.name), json::Value(ownership.contracts_implemented));
    required.emplace_back(m.name);
  }
  json::Object contracts;
  contracts.insert("files", json::Value(std::move(files)));
  contracts.insert("implemented", json::Value(std::move(implemented)));
  contracts.insert("ready", json::Value(contracts_ready));
  contracts.insert("required", json::Value(std::move(required)));

  json::Object runtime_files;
  runtime_files.insert("facade", file_entry(kRuntimeFile));
  json::Object runtime;
  runtime.insert("facade", json::Value(ownership.facade_callable));
  runtime.insert("files", json::Value(std::move(runtime_files)));
  runtime.insert("wired", json::Value(ownership.runtime_wired));

  json::Object tool_flags;
  tool_flags.insert("msvc", json::Value(msvc));
  tool_flags.insert("quorc", json::Value(tools.quorc));
  tool_flags.insert("quorpack", json::Value(tools.quorpack));
  tool_flags.insert("quorup", json::Value(tools.quorup));

  json::Object reply;
  reply.insert("activeBackend", json::Value(kBackend));
  reply.insert("available", json::Value(false));
  reply.insert("blockers", json::Value(std::move(blockers)));
  // Formatted as "unix_ms:" followed by the milliseconds, e.g. "unix_ms:1234".
  reply.insert("checkedAt", json::Value("unix_ms:" + std::to_string(checked_at_ms)));
  reply.insert("contracts", json::Value(std::move(contracts)));
  reply.insert("facadeToolchainAvailable", json::Value(facade_toolchain_available));
  reply.insert("fallbackBackend", json::Value(kBackend));
  reply.insert("manifest", file_entry(kManifestFile));
  reply.insert("notes", strings(kNotes));
  reply.insert("runtime", json::Value(std::move(runtime)));
  reply.insert("targetBackend", json::Value(ownership.component));
  reply.insert("toolchainReady", json::Value(toolchain_ready));
  reply.insert("tools", json::Value(std::move(tool_flags)));
  reply.insert("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(reply));
}

json::Value talvo_quor_core_status(const platform::Environment& env) {
  // The store exists only to answer the ownership question; nothing is put in it.
  core::CoreStore store;
  core::CoreRuntimeOwnership ownership = store.core_runtime_ownership();
  // PATH's bytes as they are: the search compares file names, it does not need UTF-8.
  std::optional<std::string> path = env.raw("PATH");
  CoreToolProbe tools = probe_core_tools(path ? std::optional<std::string_view>(*path) : std::nullopt);
  // One clock reading, after every probe has finished.
  return build_core_status(ownership, tools, base::now_epoch_ms());
}

}  // namespace talvo::shell
