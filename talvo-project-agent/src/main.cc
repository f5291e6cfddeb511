// The desktop shell's entry. It reads no command-line arguments of its own.
//
// The window and the tray are GTK's (WebKitGTK for the page); the credentials live in the
// desktop's Secret Service. Without a display the build fails, and the shell ends as on any
// failed build.
#include <memory>

#include "platform/desktop/gtk_desktop_app.h"
#include "platform/secret_service_credential_store.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/desktop_start.h"

int main() {
  talvo::shell::AppHandle app(talvo::shell::linux_platform_services(
      std::make_unique<platform::SecretServiceCredentialStore>()));
  platform::GtkDesktopApp desktop(app.environment(), app.paths());
  return talvo::shell::run_desktop_shell(desktop, app);
}
