// The desktop shell's entry. It reads no command-line arguments of its own.
//
// The desktop backend is the headless one until the GTK window joins it; the credential store
// is the in-memory one until the Secret Service store exists.
#include <memory>

#include "platform/credential_store.h"
#include "platform/desktop/headless_desktop_app.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/desktop_start.h"

int main() {
  talvo::shell::AppHandle app(
      talvo::shell::linux_platform_services(std::make_unique<platform::MemoryCredentialStore>()));
  platform::HeadlessDesktopApp desktop(app.environment(), app.paths());
  return talvo::shell::run_desktop_shell(desktop, app);
}
