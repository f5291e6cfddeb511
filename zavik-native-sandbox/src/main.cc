// zavik-native-sandbox: runs one program isolated with the project and scratch folders mapped
// to drive letters, and exits with its status.
#include <signal.h>

#include <string>
#include <vector>

#include "platform/sandbox/linux_sandbox_system.h"
#include "zavik/sandbox/launcher.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto system = platform::sandbox::make_linux_sandbox_system();
  platform::sandbox::catch_termination_signals();
  int code = zavik::sandbox::launcher_main(*system, args);
  // Told to end: everything is released by now; end as that signal would have ended us.
  if (int sig = platform::sandbox::termination_signal(); sig != 0) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
  return code;
}
