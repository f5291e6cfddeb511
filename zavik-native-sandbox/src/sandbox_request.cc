/*
 * Parses the launcher's command line into a SandboxRequest: option pairs before "--", then the
 * program and its arguments. The project and scratch folders must resolve to directories and are
 * stored in canonical form. The profile name must pass validation and the network option must be
 * "deny". Any failure returns a message.
 */
#include "zavik/sandbox/sandbox_request.h"

#include <optional>

#include "zavik/sandbox/command_text.h"
#include "zavik/sandbox/messages.h"

namespace zavik::sandbox {

using platform::sandbox::SandboxSystem;

std::expected<std::string, std::string> check_mount_folder(SandboxSystem& system, std::string_view value) {
  auto canonical = system.canonical_path(value);
  if (!canonical)
    return std::unexpected("cannot resolve " + std::string(value) + ": " +
                           platform::sandbox::system_error_text(canonical.error()));
  if (!system.is_directory(*canonical)) return std::unexpected("sandbox mount is not a directory: " + *canonical);
  return *canonical;
}

std::expected<SandboxRequest, std::string> parse_sandbox_command_line(SandboxSystem& system,
                                                                      const std::vector<std::string>& args) {
  // With no "--", dashes equals args.size() and the usage check fails; a "--" in last place also
  // fails, as no program follows.
  std::size_t dashes = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      dashes = i;
      break;
    }
  }
  if (dashes + 1 >= args.size()) return std::unexpected(std::string(messages::kUsage));

  std::optional<std::string> project, scratch, profile, network;
  // Options come in pairs, and an option with no value before "--" is reported by name; a repeated
  // option keeps its last value.
  for (std::size_t i = 0; i < dashes; i += 2) {
    if (i + 1 == dashes) return std::unexpected(std::string(messages::kMissingValueFor) + args[i]);
    const std::string& option = args[i];
    const std::string& value = args[i + 1];
    if (option == "--project") {
      project = value;
    } else if (option == "--scratch") {
      scratch = value;
    } else if (option == "--profile") {
      profile = value;
    } else if (option == "--network") {
      network = value;
    } else {
      return std::unexpected(std::string(messages::kUnknownOption) + option);
    }
  }

  // A missing --network option also fails here, because an empty optional does not equal "deny".
  if (network != "deny") return std::unexpected(std::string(messages::kNetworkDenied));
  SandboxRequest request;
  if (!project) return std::unexpected(std::string(messages::kMissingProject));
  auto project_folder = check_mount_folder(system, *project);
  if (!project_folder) return std::unexpected(project_folder.error());
  if (!scratch) return std::unexpected(std::string(messages::kMissingScratch));
  auto scratch_folder = check_mount_folder(system, *scratch);
  if (!scratch_folder) return std::unexpected(scratch_folder.error());
  if (!profile) return std::unexpected(std::string(messages::kMissingProfile));
  if (!validate_profile_name(*profile)) return std::unexpected(std::string(messages::kInvalidProfileName));

  request.project_folder = std::move(*project_folder);
  request.scratch_folder = std::move(*scratch_folder);
  request.profile_name = std::move(*profile);
  request.program = args[dashes + 1];
  // Everything after the program, including any later "--", is passed on as arguments.
  request.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(dashes) + 2, args.end());
  return request;
}

}  // namespace zavik::sandbox
