// Launch at login on Linux: the XDG autostart entry
//   ($XDG_CONFIG_HOME, an absolute path; else $HOME/.config) / "autostart" / <identifier>.desktop
// naming the running executable (and the given arguments) in its Exec line.
//
// enable() writes the whole entry afresh every time, replacing whatever is there (a user's
// "Hidden=true" included): the file is written beside it and renamed over it, so a reader never
// sees half an entry, and a symbolic link in its place is replaced, never followed.
//
// Thread-safety: stateless apart from the references it was made with; concurrent enable()
// calls each write a complete entry.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/path_service.h"

namespace platform {

// One argument as a desktop entry's Exec key spells it: quoted when it holds a reserved
// character, with '"', '`', '$' and '\' escaped inside the quotes, '%' doubled, and then the
// value's own escaping of '\'. Control characters cannot be written: an error.
std::expected<std::string, std::string> desktop_exec_argument(std::string_view argument);

class XdgAutostart {
 public:
  // `env` and `paths` must outlive this object.
  XdgAutostart(const Environment& env, const PathService& paths, std::string identifier,
               std::string app_name, std::vector<std::string> arguments);

  // The entry's path, or why it cannot be resolved.
  std::expected<std::filesystem::path, std::string> entry_path() const;
  // The entry's text for the running executable.
  std::expected<std::string, std::string> entry_text() const;
  std::expected<void, std::string> enable() const;

 private:
  const Environment& env_;
  const PathService& paths_;
  std::string identifier_;
  std::string app_name_;
  std::vector<std::string> arguments_;
};

}  // namespace platform
