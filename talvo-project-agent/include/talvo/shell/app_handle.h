// AppHandle: what the shell's operations are given of the running application: its platform
// services (environment, folders, credential store, process launcher) and its LocalApiRuntime.
// One per shell process; tests make one each, with stand-in services.
//
// Thread-safety: the accessors may be called from any thread; each service states its own
// contract. The handle outlives every task that uses it.
#pragma once

#include <memory>
#include <string_view>

#include "platform/credential_store.h"
#include "platform/environment.h"
#include "platform/path_service.h"
#include "platform/process_launcher.h"
#include "talvo/shell/app_context.h"
#include "talvo/shell/local_api_runtime.h"

namespace talvo::shell {

struct PlatformServices {
  std::unique_ptr<platform::Environment> environment;
  std::unique_ptr<platform::PathService> paths;
  std::unique_ptr<platform::CredentialStore> credentials;
  std::unique_ptr<platform::ProcessLauncher> launcher;
};

// The Linux services over the real process environment, with the given credential store: the
// data folder is named after the application identifier, the resource folder after the package.
PlatformServices linux_platform_services(std::unique_ptr<platform::CredentialStore> credentials);

class AppHandle {
 public:
  explicit AppHandle(PlatformServices services,
                     LocalApiSources sources = LocalApiSources::system());
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  const platform::Environment& environment() const { return *services_.environment; }
  const platform::PathService& paths() const { return *services_.paths; }
  platform::CredentialStore& credentials() { return *services_.credentials; }
  platform::ProcessLauncher& launcher() { return *services_.launcher; }
  LocalApiRuntime& local_api() { return *local_api_; }

 private:
  PlatformServices services_;
  // Declared last: it stops its child before the services go.
  std::unique_ptr<LocalApiRuntime> local_api_;
};

}  // namespace talvo::shell
