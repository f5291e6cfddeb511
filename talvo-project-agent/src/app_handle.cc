/*
 * Wires Linux platform services and the local API runtime into an application handle.
 * linux_platform_services creates one environment that the path service and process launcher take
 * by reference, then stores it among the services. AppHandle builds its LocalApiRuntime on that
 * same environment.
 */
#include "talvo/shell/app_handle.h"

namespace talvo::shell {

PlatformServices linux_platform_services(std::unique_ptr<platform::CredentialStore> credentials) {
  PlatformServices s;
  auto env = std::make_unique<platform::LinuxEnvironment>();
  s.paths = std::make_unique<platform::LinuxPathService>(*env, std::string(kAppIdentifier),
                                                         std::string(kPackageName));
  s.launcher = std::make_unique<platform::LinuxProcessLauncher>(*env);
  // Moving the unique_ptr keeps the environment at the same address, so the references taken above
  // stay valid.
  s.environment = std::move(env);
  s.credentials = std::move(credentials);
  return s;
}

AppHandle::AppHandle(PlatformServices services, LocalApiSources sources)
    : services_(std::move(services)),
      local_api_(std::make_unique<LocalApiRuntime>(*services_.environment, std::move(sources))) {}

}  // namespace talvo::shell
