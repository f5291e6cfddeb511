/*
 * Restarts the shell after an update. restart_shell posts a task to the desktop loop, and that
 * task launches the given program as a detached process. It exits the running application only if
 * the launch succeeded.
 */
#include "talvo/shell/shell_restart.h"

#include <spawn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "talvo/shell/desktop_window.h"

extern char** environ;

namespace talvo::shell {

std::expected<void, std::string> start_detached(const std::filesystem::path& program) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // POSIX_SPAWN_SETSID starts the child in a new session of its own, apart from this process's
  // session.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number rather than setting errno.
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  return {};
}

void restart_shell(platform::DesktopApp& desktop, AppHandle& app,
                   const std::filesystem::path& shell) {
  (void)desktop.post([&desktop, &app, shell] {
    if (auto started = start_detached(shell); !started) {
      const std::string line = "the installed update could not be started (" + shell.string() +
                               "): " + started.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      // If the launch fails, the running shell keeps going, and only the stderr line records it.
      return;
    }
    exit_application(desktop, app);
  });
}

}  // namespace talvo::shell
