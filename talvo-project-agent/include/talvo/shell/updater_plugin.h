// The self-update plugin: the commands "plugin:updater|check", "|download", "|install" and
// "|download_and_install" as the web UI's updater module calls them.
//
//   check                 {}                        the newer release as
//                                                   {rid, currentVersion, version, date, body,
//                                                   rawJson}, or null when none is newer
//   download              {rid, onEvent: channel}   null once the package is downloaded and its
//                                                   signature verified; progress on onEvent:
//                                                   {event:"Started", data:{contentLength}},
//                                                   {event:"Progress", data:{chunkLength}} per
//                                                   piece, {event:"Finished"}
//   install               {rid}                     null once the downloaded package is installed
//   download_and_install  {rid, onEvent: channel}   both; null
//
// The release description is fetched from the endpoints over HTTPS only (anything else is
// refused with kUpdaterInsecureEndpoint), with the one HTTP client; a redirect is followed only
// within the same origin, and the description may be at most description_limit bytes. The
// package's minisign signature is checked against the public key before it is kept; nothing is
// installed from a package that does not verify. After an install is answered the shell is
// restarted from the installation's new version.
//
// Thread-safety: handle() runs on the loop thread; each command then runs on a thread of its
// own. The resource table is guarded; several commands may run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "platform/desktop/desktop_app.h"
#include "talvo/shell/app_context.h"
#include "talvo/shell/release_description.h"

namespace talvo::shell {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string current_version;
  std::string target{updater_target()};
  base::HttpClientOptions http;
  std::uint64_t description_limit = 1 << 20;
  std::uint64_t package_limit = std::uint64_t{1} << 30;
  std::uint64_t description_timeout_ms = 30'000;
  std::uint64_t package_timeout_ms = 60ull * 60 * 1000;
  // The installation to update; none: this copy cannot update itself. Default: the one the
  // running executable lies in (locate_installation).
  std::function<std::optional<std::filesystem::path>()> installation;
  // Called once an install has been answered, with the new version's shell.
  std::function<void(const std::filesystem::path& shell)> restart;
};

// The plugin's settings as the context holds them (endpoints, pubkey, version).
UpdaterSettings updater_settings_from_context(const AppContext& context);

// Where the running program lies (/proc/self/exe).
std::optional<std::filesystem::path> running_executable();

class UpdaterPlugin {
 public:
  explicit UpdaterPlugin(UpdaterSettings settings);
  ~UpdaterPlugin();

  // The plugin's command handler; false for a command it does not have.
  bool handle(platform::DesktopApp& desktop, std::string_view command, platform::CommandCall& call,
              platform::CommandReply& reply);

  // True once no command runs; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvo::shell
