// A test build of the shell (never installed): the program as main.cc makes it, except that the
// updater's endpoint, public key and trusted authority come from TALVO_TEST_UPDATER_ENDPOINT,
// TALVO_TEST_UPDATER_PUBKEY and TALVO_TEST_UPDATER_CA_FILE, so that a black-box test can point it
// at its own TLS server, whose port it learns only when it runs. The shipped program reads
// none of these: its endpoint and key are build settings.
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/desktop/gtk_desktop_app.h"
#include "platform/secret_service_credential_store.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/desktop_start.h"
#include "talvo/shell/embedded_assets.h"

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main() {
  static const std::string endpoint = variable("TALVO_TEST_UPDATER_ENDPOINT");
  static const std::string pubkey = variable("TALVO_TEST_UPDATER_PUBKEY");
  static const std::string ca_file = variable("TALVO_TEST_UPDATER_CA_FILE");
  talvo::shell::AppHandle app(talvo::shell::linux_platform_services(
      std::make_unique<platform::SecretServiceCredentialStore>()));
  platform::GtkDesktopApp desktop(app.environment(), app.paths());
  return talvo::shell::run_desktop_shell(
      desktop, app,
      [] {
        talvo::shell::AppContextConstants constants;
        if (!endpoint.empty()) constants.updater_endpoint = endpoint;
        if (!pubkey.empty()) constants.updater_pubkey = pubkey;
        return talvo::shell::create_app_context(talvo::shell::embedded_asset_table(), constants);
      },
      [](talvo::shell::UpdaterSettings& settings) {
        if (!ca_file.empty()) settings.http.ca_file = ca_file;
      });
}
