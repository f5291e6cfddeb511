/*
 * Installs an update package into a versioned installation tree and switches a link to it. A root
 * holds a versions folder and a current link. install_update_package checks the version name and
 * write access, vets every archive entry with check_entries and unpacks into a temporary folder
 * with unpack. It then renames that folder to the version's folder and renames a fresh symlink
 * over current. finish_started_version runs from the version that was started: once current points
 * at it, it removes every other version folder and leftover temporary links. locate_installation
 * finds the root from the path of an executable inside such a tree.
 */
#include "talvo/shell/update_installation.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"

namespace talvo::shell {

namespace fs = std::filesystem;

namespace {

// Temporary folders start with a dot, and versions starting with a dot are refused, so they never
// share a name with a version folder.
constexpr std::string_view kIncomingPrefix = ".incoming-";
constexpr std::string_view kLinkPrefix = ".current-";

// Deleters that free the archive handles on every return path.
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

std::string refused(std::string_view why) {
  return "the update package was refused: " + std::string(why);
}

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "the archive cannot be read";
}

// Only gzip-compressed tar is accepted. The package is read from memory and opened once per pass:
// once for checking, once for unpacking.
std::expected<Reader, std::string> open_package(std::span<const std::uint8_t> package) {
  Reader r(archive_read_new());
  if (!r) return std::unexpected(std::string("the archive reader cannot be made"));
  archive_read_support_filter_gzip(r.get());
  archive_read_support_format_tar(r.get());
  if (archive_read_open_memory(r.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected(refused("it is not a gzip-compressed tar archive: " +
                                   archive_text(r.get())));
  }
  return r;
}

// The entry's path made relative and clean ("./" and "." parts dropped), or the refusal.
std::expected<fs::path, std::string> entry_path(std::string_view name) {
  if (name.empty()) return std::unexpected(refused("an entry has no name"));
  if (name.front() == '/') return std::unexpected(refused("an entry has an absolute path: " + std::string(name)));
  fs::path clean;
  std::size_t pos = 0;
  // The loop runs up to pos == size so the last part is seen too. "./a//./b/" becomes "a/b", and
  // "." or "./" becomes an empty path.
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    // Every ".." part is refused, even one that would stay inside, such as "a/../b".
    if (part == "..") {
      return std::unexpected(refused("an entry leaves the package's folder: " + std::string(name)));
    }
    if (!part.empty() && part != ".") clean /= std::string(part);
    pos = end + 1;
  }
  return clean;
}

// A symbolic link's target, read from the link's folder, must stay inside the tree. Its ".."
// parts may only lead: a ".." after a name would climb from wherever that name (perhaps another
// link) leads, which the text alone does not tell.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  // depth counts the folders above the link inside the tree, and each leading ".." uses one. A
  // link at "lib/x" may point to "../bin/y" but not to "../../y". "a/../b" is refused because its
  // ".." follows a name.
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  for (const auto& part : link.parent_path()) {
    if (!part.empty()) ++depth;
  }
  bool named = false;
  std::size_t pos = 0;
  while (pos <= target.size()) {
    std::size_t end = target.find('/', pos);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(pos, end - pos);
    if (part == "..") {
      if (named || --depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    pos = end + 1;
  }
  return true;
}

// Every entry is looked at before anything is written.
std::expected<void, std::string> check_entries(std::span<const std::uint8_t> package) {
  // A first full pass over the archive that writes nothing.
  auto r = open_package(package);
  if (!r) return std::unexpected(std::move(r).error());
  bool found_shell = false;
  std::vector<fs::path> links;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(r->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return std::unexpected(refused(archive_text(r->get())));
    const char* name = archive_entry_pathname(entry);
    auto path = entry_path(name != nullptr ? name : "");
    if (!path) return std::unexpected(std::move(path).error());
    // Nothing is written through a link: every folder above an entry is a real one.
    for (const fs::path& link : links) {
      // Refused when a recorded link is a strict prefix of this entry's path. An entry whose path
      // equals the link's is not caught by this test.
      auto [l, p] = std::mismatch(link.begin(), link.end(), path->begin(), path->end());
      if (l == link.end() && p != path->end()) {
        return std::unexpected(refused("an entry lies beneath a link: " + path->string()));
      }
    }
    if (archive_entry_hardlink(entry) != nullptr) {
      return std::unexpected(refused("an entry is a hard link: " + path->string()));
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        // Compared after cleaning, so "./" followed by the name matches, but only for a regular
        // file.
        if (path->generic_string() == kInstalledShell) found_shell = true;
        break;
      case AE_IFDIR:
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(*path, target)) {
          return std::unexpected(refused("a link points out of the package's folder: " +
                                         path->string() + " -> " +
                                         (target != nullptr ? target : "")));
        }
        links.push_back(*path);
        break;
      }
      // Any other type is refused, so only regular files, folders and links get through.
      default:
        return std::unexpected(
            refused("an entry is a device, pipe or socket file: " + path->string()));
    }
  }
  // A package without a regular file at kInstalledShell is refused.
  if (!found_shell) {
    return std::unexpected(refused("it holds no " + std::string(kInstalledShell)));
  }
  return {};
}

std::expected<void, std::string> unpack(std::span<const std::uint8_t> package, const fs::path& into) {
  auto r = open_package(package);
  if (!r) return std::unexpected(std::move(r).error());
  Writer w(archive_write_disk_new());
  if (!w) return std::unexpected(std::string("the archive writer cannot be made"));
  // NO_OVERWRITE keeps an entry from replacing a file already written. The SECURE options make the
  // writer itself refuse paths through symlinks and paths with "..".
  archive_write_disk_set_options(
      w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(r->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return std::unexpected(refused(archive_text(r->get())));
    const char* name = archive_entry_pathname(entry);
    auto path = entry_path(name != nullptr ? name : "");
    if (!path) return std::unexpected(std::move(path).error());
    // An empty cleaned path names the incoming folder itself, which already exists.
    if (path->empty()) continue;  // the tree's own folder
    const std::string target = (into / *path).string();
    // The entry is written under `into` at its cleaned path, not at the name stored in the
    // archive.
    archive_entry_set_pathname(entry, target.c_str());
    // No set-id bits and nothing writable by others, whatever the archive says.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    // The header carries the masked mode, so an archive mode of 04777 is written as 0755.
    if (archive_write_header(w.get(), entry) != ARCHIVE_OK) {
      return std::unexpected("the update could not be unpacked: " + archive_text(w.get()));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Each block carries its offset, so gaps in sparse files land in the right places. The loop
    // ends when the entry's data reaches ARCHIVE_EOF.
    while ((status = archive_read_data_block(r->get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(w.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected("the update could not be unpacked: " + archive_text(w.get()));
      }
    }
    // Any other status means the data could not be read, and the package is refused.
    if (status != ARCHIVE_EOF) {
      return std::unexpected(refused(archive_text(r->get())));
    }
    if (archive_write_finish_entry(w.get()) != ARCHIVE_OK) {
      return std::unexpected("the update could not be unpacked: " + archive_text(w.get()));
    }
  }
  // Closing the disk writer applies what it deferred, such as folder times and modes, so a failure
  // here still fails the unpack.
  if (archive_write_close(w.get()) != ARCHIVE_OK) {
    return std::unexpected("the update could not be unpacked: " + archive_text(w.get()));
  }
  return {};
}

// Errors are ignored: a failed cleanup never changes the result that is reported.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// fsync on the folder writes out its renames and new entries. An open or fsync failure is ignored.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string unwritable(const fs::path& root, int error) {
  return "the installation at " + root.string() +
         " cannot be written (" + std::strerror(error) +
         "); update it as the user who owns it, or install the new package by hand";
}

// Six random bytes give twelve hex characters. If randomness fails, the process id is used
// instead.
std::string random_suffix() {
  auto bytes = base::random_bytes(6);
  return bytes ? base::hex_encode(*bytes) : std::to_string(::getpid());
}

}  // namespace

// Expects the executable at root/kInstallationVersions/<version>/bin/<program>. The version
// folder's name is not checked.
std::optional<fs::path> locate_installation(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  const fs::path version = bin.parent_path();
  const fs::path versions = version.parent_path();
  if (bin.filename() != "bin" || versions.filename() != kInstallationVersions) return std::nullopt;
  const fs::path root = versions.parent_path();
  std::error_code ec;
  // Only checks that the link exists as a symlink, not where it points.
  if (!fs::is_symlink(root / kInstallationCurrentLink, ec)) return std::nullopt;
  return root;
}

std::expected<fs::path, std::string> install_update_package(const fs::path& root,
                                                            std::string_view version,
                                                            std::span<const std::uint8_t> package) {
  // The version becomes one folder name under versions, so "1.2/3", "..", "." and ".x" are
  // refused.
  if (version.empty() || version.find('/') != std::string_view::npos || version == "." ||
      version == ".." || version.starts_with('.')) {
    return std::unexpected("the update's version cannot name a folder: " + std::string(version));
  }
  const fs::path versions = root / kInstallationVersions;
  for (const fs::path& folder : {root, versions}) {
    // access uses the real user ID. root needs write and search for the link swap, and versions
    // needs them for the new folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::unexpected(unwritable(root, errno));
  }
  const fs::path current = root / kInstallationCurrentLink;
  std::error_code ec;
  const fs::path destination = versions / std::string(version);
  // Counts as installed only when this folder is the one current resolves to. An existing folder
  // of this version that is not current is replaced below.
  if (fs::exists(destination, ec) && fs::equivalent(destination, current, ec)) {
    return std::unexpected("version " + std::string(version) + " is already installed");
  }
  // Vetted before anything is created, so a refused package leaves the tree as it was.
  if (auto checked = check_entries(package); !checked) return std::unexpected(checked.error());

  std::string incoming_template = (versions / (std::string(kIncomingPrefix) + "XXXXXX")).string();
  // mkdtemp fills in the XXXXXX and creates the folder with mode 0700, which chmod then widens to
  // 0755.
  if (::mkdtemp(incoming_template.data()) == nullptr) {
    return std::unexpected(unwritable(root, errno));
  }
  const fs::path incoming = incoming_template;
  ::chmod(incoming.c_str(), 0755);
  if (auto unpacked = unpack(package, incoming); !unpacked) {
    remove_quietly(incoming);
    return std::unexpected(unpacked.error());
  }
  // A folder of that version left by an earlier attempt that never became current.
  remove_quietly(destination);
  // rename cannot replace a non-empty folder, which is why the destination was cleared just above.
  if (::rename(incoming.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    remove_quietly(incoming);
    return std::unexpected("the update could not be put in place: " +
                           std::string(std::strerror(error)));
  }
  // Flushes the versions folder so the new version's folder is on disk before current can point at
  // it.
  sync_folder(versions);
  // The link is made under a unique temporary name and renamed over current, so current is
  // replaced in one step.
  const fs::path link = root / (std::string(kLinkPrefix) + random_suffix());
  // The target is relative to root, so the link resolves from root wherever the tree lies.
  const std::string target = std::string(kInstallationVersions) + "/" + std::string(version);
  if (::symlink(target.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), current.c_str()) != 0) {
    const int error = errno;
    ::unlink(link.c_str());
    remove_quietly(destination);
    return std::unexpected("the installation could not be switched to the update: " +
                           std::string(std::strerror(error)));
  }
  sync_folder(root);
  // Returns the new version's folder, not the shell inside it.
  return destination;
}

void finish_started_version(const fs::path& root, const fs::path& running) {
  std::error_code ec;
  const fs::path current = root / kInstallationCurrentLink;
  // Does nothing unless current resolves to the running version, or if resolving fails.
  if (!fs::equivalent(current, running, ec) || ec) return;
  for (const auto& entry : fs::directory_iterator(root / kInstallationVersions, ec)) {
    // The running version is kept. Every other entry, leftover incoming folders included, is
    // removed.
    if (fs::equivalent(entry.path(), running, ec)) continue;
    remove_quietly(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    // Removes temporary links left by failed switches.
    if (entry.path().filename().string().starts_with(kLinkPrefix)) ::unlink(entry.path().c_str());
  }
}

}  // namespace talvo::shell
