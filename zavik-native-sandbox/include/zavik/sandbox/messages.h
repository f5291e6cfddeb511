// Every failure text of the launcher, the stage trace and the formatting of system error codes.
// A failure is one owned text that each step returns unchanged; the entry point prints it once
// as "native sandbox failed: {}". Stateless apart from the system calls passed in; one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sandbox/sandbox_system.h"

namespace zavik::sandbox {

namespace messages {
inline constexpr std::string_view kUsage =
    "usage: zavik-native-sandbox --project <path> --scratch <path> --profile <name> --network deny -- <program> "
    "[args...]";
inline constexpr std::string_view kMissingValueFor = "missing value for ";
inline constexpr std::string_view kUnknownOption = "unknown sandbox option: ";
inline constexpr std::string_view kNetworkDenied = "native processes cannot receive direct network access";
inline constexpr std::string_view kMissingProject = "missing --project";
inline constexpr std::string_view kMissingScratch = "missing --scratch";
inline constexpr std::string_view kMissingProfile = "missing --profile";
inline constexpr std::string_view kInvalidProfileName = "invalid AppContainer profile name";
inline constexpr std::string_view kArgumentNotUtf8 = "command-line argument is not valid UTF-8";
inline constexpr std::string_view kNoIsolation =
    "Landlock is not available in this kernel; refusing to run unsandboxed";
inline constexpr std::string_view kScratchHasNoParent = "sandbox scratch path has no parent";
inline constexpr std::string_view kScratchHasNoUtf8Name = "sandbox scratch path has no UTF-8 name";
inline constexpr std::string_view kNotLocalDrive = "Windows sandbox mounts must use local drive paths";
inline constexpr std::string_view kNoDriveSlot = "no DOS drive slot is available for the native sandbox";
inline constexpr std::string_view kRelativeProgramEscaped = "relative sandbox program escaped the project mount";
inline constexpr std::string_view kAbsoluteProgramUntrusted =
    "absolute sandbox program is outside trusted system runtime roots";
inline constexpr std::string_view kFailurePrefix = "native sandbox failed: ";
// A clean-up that failed; the run's outcome stands, so this is no failure line.
inline constexpr std::string_view kRecordNotRemoved = "native sandbox warning: cannot remove sandbox mount record ";
}  // namespace messages

// "{context}: Win32 {code}", the code of the failed call in unsigned decimal.
std::string win32_error(std::string_view context, platform::sandbox::ErrorCode code);
// "{context}: HRESULT 0x{hex}", lowercase, no leading zeros.
std::string hresult_error(std::string_view context, platform::sandbox::HResult hr);
// "cannot create sandbox namespaces: {error text}; refusing to run unsandboxed".
std::string namespaces_refused(platform::sandbox::ErrorCode code);

// When ZAVIK_SANDBOX_TRACE is present (looked up for each line), writes "sandbox-stage={}" or
// "sandbox-stage={} path={}" and a line feed to standard error.
void trace_stage(platform::sandbox::SandboxSystem& system, std::string_view stage,
                 std::optional<std::string_view> path = std::nullopt);

}  // namespace zavik::sandbox
