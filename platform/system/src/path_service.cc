/*
 * Resolves the program's folders on Linux. The resource folder is derived from the executable
 * path, which is read from /proc/self/exe. Data and log folders follow the XDG layout using values
 * from an Environment. The temp folder comes from TMPDIR, falling back to /tmp. FakePathService
 * begins with every folder set to an error.
 */
#include "platform/path_service.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

LinuxPathService::LinuxPathService(const Environment& env, std::string identifier,
                                   std::string program_folder)
    : env_(env), identifier_(std::move(identifier)), program_folder_(std::move(program_folder)) {}

// Example: an executable at /opt/x/bin/tool gives /opt/x/bin/../lib/<program_folder_>.
PathResult LinuxPathService::resource_dir() const {
  auto exe = current_exe();
  if (!exe) return exe;
  // Kept unnormalised: "..", not the resolved folder, so a development build's output path
  // (".../target/debug/..") still shows in it.
  return exe->parent_path() / ".." / "lib" / program_folder_;
}

// Example: XDG_DATA_HOME=/x/data gives /x/data/<identifier_>. When it is unset, empty or relative,
// HOME=/home/u gives /home/u/.local/share/<identifier_>.
PathResult LinuxPathService::data_dir() const {
  // Relative values are invalid in the XDG layout and would depend on the current folder.
  if (auto xdg = env_.raw("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg) / identifier_;
  }
  if (auto home = env_.raw("HOME"); home && !home->empty() && home->front() == '/') {
    return fs::path(*home) / ".local" / "share" / identifier_;
  }
  return std::unexpected(SystemError{0, "neither XDG_DATA_HOME nor HOME names a folder"});
}

// An error from data_dir() is passed on unchanged; otherwise "logs" is appended.
PathResult LinuxPathService::log_dir() const {
  auto data = data_dir();
  if (!data) return data;
  return *data / "logs";
}

// readlink does not add a terminator and silently truncates. A result that fills the buffer may
// therefore be cut short, so the buffer doubles (4096, 8192, …) and the read is retried.
PathResult LinuxPathService::current_exe() const {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(SystemError::from_errno(errno));
    if (static_cast<std::size_t>(n) < buf.size()) return fs::path(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// getcwd reports a buffer that is too small as ERANGE, which doubles the buffer. Any other error,
// such as ENOENT for a deleted folder, is returned.
PathResult LinuxPathService::current_dir() const {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return fs::path(buf.data());
    if (errno != ERANGE) return std::unexpected(SystemError::from_errno(errno));
    buf.resize(buf.size() * 2);
  }
}

// Unlike data_dir(), this does not require an absolute value; only an empty or unset TMPDIR falls
// back.
PathResult LinuxPathService::temp_dir() const {
  if (auto t = env_.raw("TMPDIR"); t && !t->empty()) return fs::path(*t);
  return fs::path("/tmp");
}

// Code 0 marks an error that did not come from errno.
SystemError unresolved_folder() { return SystemError{0, "the folder cannot be resolved"}; }

// Each folder is an error until a test assigns a value.
FakePathService::FakePathService()
    : resource(std::unexpected(unresolved_folder())),
      data(std::unexpected(unresolved_folder())),
      log(std::unexpected(unresolved_folder())),
      exe(std::unexpected(unresolved_folder())),
      cwd(std::unexpected(unresolved_folder())),
      temp(std::unexpected(unresolved_folder())) {}

}  // namespace platform
