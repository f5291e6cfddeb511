/*
 * Builds and installs an XDG autostart desktop entry that starts the running executable with a
 * fixed argument list. entry_path picks the file under XDG_CONFIG_HOME or HOME/.config. entry_text
 * renders the entry, escaping its Exec and Name values. enable writes that text to a hidden,
 * uniquely named file in the same folder and renames it over the entry. Every failure comes back
 * as a message in std::expected rather than as an exception.
 */
#include "platform/desktop/launch_at_login.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/system_error.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside the quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// Tab, newline and DEL count as control characters, while bytes from 0x80 up pass, so multibyte
// UTF-8 is never rejected here.
bool has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A value of a string key: UTF-8, one line, '\' written as "\\".
std::expected<std::string, std::string> entry_value(std::string_view text, std::string_view what) {
  // Validation comes before escaping, and only the backslash is doubled: a\b becomes a\\b.
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string(what) + " is not UTF-8");
  if (has_control(text)) {
    return std::unexpected(std::string(what) + " holds a control character");
  }
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string path_error(const fs::path& path, int err) {
  return path.string() + ": " + SystemError::from_errno(err).message;
}

// Loops because write may accept fewer bytes than asked; an EINTR interruption retries the same
// remainder instead of failing.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError::from_errno(errno).message);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Examples: my file becomes "my file", 50% becomes 50%% unquoted, and a"b becomes "a\"b", which
// entry_value then turns into "a\\"b".
std::expected<std::string, std::string> desktop_exec_argument(std::string_view argument) {
  if (has_control(argument)) return std::unexpected("the argument holds a control character");
  // An empty argument is quoted as "" so that it still counts as an argument instead of vanishing.
  const bool quoted =
      argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string exec;
  if (quoted) exec += '"';
  for (char c : argument) {
    // The percent sign is doubled whether or not the argument is quoted, so it is never read as a
    // field code.
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (quoted && kEscapedInQuotes.find(c) != std::string_view::npos) exec += '\\';
    exec += c;
  }
  if (quoted) exec += '"';
  // The Exec value is itself a string value, whose escaping applies on top.
  return entry_value(exec, "the argument");
}

XdgAutostart::XdgAutostart(const Environment& env, const PathService& paths, std::string identifier,
                           std::string app_name, std::vector<std::string> arguments)
    : env_(env),
      paths_(paths),
      identifier_(std::move(identifier)),
      app_name_(std::move(app_name)),
      arguments_(std::move(arguments)) {}

// The identifier must name a single file directly inside autostart, so a slash, an empty name, "."
// and ".." are refused. A relative XDG_CONFIG_HOME is skipped in favour of HOME. Example:
// HOME=/home/u and identifier app give /home/u/.config/autostart/app.desktop.
std::expected<fs::path, std::string> XdgAutostart::entry_path() const {
  if (identifier_.empty() || identifier_.find('/') != std::string::npos || identifier_ == "." ||
      identifier_ == "..") {
    return std::unexpected("the application identifier cannot name a file: " + identifier_);
  }
  fs::path config;
  if (auto xdg = env_.raw("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    config = *xdg;
  } else if (auto home = env_.raw("HOME"); home && fs::path(*home).is_absolute()) {
    config = fs::path(*home) / ".config";
  } else {
    return std::unexpected(std::string(
        "no configuration folder: neither XDG_CONFIG_HOME nor HOME is an absolute path"));
  }
  return config / "autostart" / (identifier_ + ".desktop");
}

std::expected<std::string, std::string> XdgAutostart::entry_text() const {
  auto exe = paths_.current_exe();
  if (!exe) {
    return std::unexpected("the running executable cannot be resolved: " + exe.error().message);
  }
  std::string exec;
  // The executable comes first, and each configured argument follows after a single space, escaped
  // on its own.
  auto program = desktop_exec_argument(exe->string());
  if (!program) return std::unexpected("the executable path cannot be written: " + program.error());
  exec = *program;
  for (const std::string& a : arguments_) {
    auto arg = desktop_exec_argument(a);
    if (!arg) return std::unexpected(arg.error());
    exec += ' ';
    exec += *arg;
  }
  auto name = entry_value(app_name_, "the application name");
  if (!name) return std::unexpected(name.error());
  // The escaped name fills both Name and Comment.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         *name +
         "\n"
         "Comment=" +
         *name +
         " startup script\n"
         "Exec=" +
         exec +
         "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

// Path and text are both checked before anything touches the disk, so a bad identifier or argument
// creates no folder or file.
std::expected<void, std::string> XdgAutostart::enable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = entry_text();
  if (!text) return std::unexpected(text.error());

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(path->parent_path().string() + ": " + ec.message());

  // The temporary file sits in the same folder, so the rename stays within one filesystem. O_EXCL
  // refuses an existing file and O_NOFOLLOW refuses a symlink.
  const fs::path temp =
      path->parent_path() / ("." + path->filename().string() + "." + base::uuid_v7());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(path_error(temp, errno));
  auto written = write_all(fd, *text);
  // A close failure is reported only when writing succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && written) {
    written = std::unexpected(SystemError::from_errno(errno).message);
  }
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(temp.string() + ": " + written.error());
  }
  // rename replaces any existing entry in one step. errno is saved first because unlink may
  // overwrite it.
  if (::rename(temp.c_str(), path->c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(path_error(*path, err));
  }
  return {};
}

}  // namespace platform
