// Stands in for the shell in the lifetime tests: starts the local API from its environment
// (TALVO_API_SIDECAR, XDG_DATA_HOME for the log and the vault key's folder), says "started" on
// stdout and blocks until it is killed.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/credential_store.h"
#include "talvo/shell/app_handle.h"

int main() {
  talvo::shell::AppHandle app(
      talvo::shell::linux_platform_services(std::make_unique<platform::MemoryCredentialStore>()));
  auto started = app.local_api().start_local_api_runtime(app);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
