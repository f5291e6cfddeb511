// The installation an update is installed into, and the installing itself.
//
// An updatable installation is a folder laid out as
//   ROOT/current           a symbolic link to "versions/<version>"
//   ROOT/versions/<v>/     one installation tree each: bin/talvo-project-agent, bin/... , share/...
// and the shell runs from ROOT/versions/<v>/bin. Installing a package (a gzip-compressed tar of
// one installation tree, already verified) unpacks it into a fresh folder under versions/,
// checking every entry first, so that a refused package writes nothing; then moves it to
// versions/<version> and switches `current` to it with one rename. The previous version stays
// until the new one has started once (finish_started_version, at start-up).
//
// Refused entries: an absolute path, a ".." component, a link that points out of the tree or
// at an absolute path, a hard link, and device, pipe or socket files. An installation that
// cannot be written is refused before anything is written.
//
// Thread-safety: the functions touch only the given folders; one install at a time per root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvo::shell {

inline constexpr std::string_view kInstallationCurrentLink = "current";
inline constexpr std::string_view kInstallationVersions = "versions";
// The shell inside an installation tree.
inline constexpr std::string_view kInstalledShell = "bin/talvo-project-agent";

// ROOT when `executable` is ROOT/versions/<v>/bin/<name> and ROOT/current is a link; none for
// any other place (a build folder, a plain install prefix).
std::optional<std::filesystem::path> locate_installation(const std::filesystem::path& executable);

// Unpacks `package` as version `version` and switches ROOT/current to it. The result: the new
// version's folder.
std::expected<std::filesystem::path, std::string> install_update_package(
    const std::filesystem::path& root, std::string_view version,
    std::span<const std::uint8_t> package);

// At start-up of the version in `running` (ROOT/versions/<v>): when `current` names it, removes
// every other version folder and any unpacking left over. Failures are ignored.
void finish_started_version(const std::filesystem::path& root,
                            const std::filesystem::path& running);

}  // namespace talvo::shell
