/*
 * Serves the updater's check, download, install and download_and_install commands: handle reads
 * the arguments on the caller's thread, then runs the work on a detached thread that shares one
 * State through a shared_ptr. check fetches a release description from the configured endpoints
 * and registers it under a new resource id. download and install look the release up by that id;
 * download streams the package with progress events and stores it only after its signature
 * verifies, and install writes the stored package and hands the new shell's path to the restart
 * hook. State's mutex guards the release map, each Release's package and the count of running
 * commands that wait_idle waits on.
 */
#include "talvo/shell/updater_plugin.h"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

#include "base/cancellation.h"
#include "base/url.h"
#include "json/writer.h"
#include "talvo/shell/desktop_command_dispatch.h"
#include "talvo/shell/update_installation.h"
#include "talvo/shell/update_signature.h"

namespace talvo::shell {

namespace fs = std::filesystem;

namespace {

// Counts requests in fetch's loop: a redirect answering the fifth request fails, so at most four
// redirects are followed.
constexpr int kRedirectLimit = 5;
constexpr std::string_view kNull = "null";

enum class Command { Check, Download, Install, DownloadAndInstall };

struct Release {
  ReleaseDescription description;
  std::optional<std::vector<std::uint8_t>> package;  // downloaded and verified
};

std::string unknown_resource(std::uint64_t rid) {
  return "no update is known by the resource id " + std::to_string(rid);
}

// Only these statuses lead to another request; any other status, 304 included, goes back to the
// caller as is.
bool redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL a redirect may go on to: the same origin only.
std::optional<std::string> redirect_target(const base::Url& from, std::string_view location) {
  if (location.starts_with('/') && !location.starts_with("//")) {
    std::string href = from.scheme + "://" + from.host;
    if (from.port) href += ":" + std::to_string(*from.port);
    href += location;
    return href;
  }
  auto to = base::parse_url(location);
  // A location that does not parse, including a relative path without a leading slash, or that
  // differs in scheme, host or port, stops the redirect.
  if (!to || to->origin() != from.origin()) return std::nullopt;
  return to->href();
}

struct FetchError {
  std::string text;
};

// GET `url`, following same-origin redirects. `head` sees the final response before its body.
std::expected<base::HttpResponse, FetchError> fetch(const base::HttpClient& client,
                                                    std::string url, std::uint64_t timeout_ms,
                                                    const base::CancellationToken& token) {
  // Each hop parses and checks the URL again, so a non-https endpoint fails before any request and
  // a redirect target is held to https as well.
  for (int hop = 0;; ++hop) {
    auto parsed = base::parse_url(url);
    if (!parsed || parsed->scheme != "https") {
      return std::unexpected(FetchError{std::string(kUpdaterInsecureEndpoint)});
    }
    base::HttpRequest request;
    request.url = parsed->href();
    request.headers.push_back({"Accept", "application/json, application/octet-stream"});
    request.timeout_ms = timeout_ms;
    auto response = client.send(std::move(request), token);
    if (!response) return std::unexpected(FetchError{response.error().text});
    // Any non-redirect status, error statuses included, is returned; callers check for 2xx
    // themselves.
    if (!redirect_status(response->status())) return std::move(*response);
    auto location = response->header("location");
    std::optional<std::string> next;
    if (location) next = redirect_target(*parsed, *location);
    // A redirect without a Location header ends here too, with an empty place in the message.
    if (!next || hop + 1 >= kRedirectLimit) {
      return std::unexpected(FetchError{"the server redirected to another place: " +
                                        std::string(location.value_or(""))});
    }
    url = std::move(*next);
  }
}

// Builds {"event":...,"data":...}; the event name is escaped, while `data` must already be JSON
// text and is inserted as is. With no data: {"event":"Finished"}.
std::string progress_event(std::string_view event, std::optional<std::string> data) {
  std::string text = "{\"event\":";
  json::write_string(event, text);
  if (data) {
    text += ",\"data\":";
    text += *data;
  }
  text += '}';
  return text;
}

}  // namespace

// Held through shared_ptrs by the plugin and by every command thread, so it stays alive while
// commands still run after the plugin is gone.
struct UpdaterPlugin::State {
  UpdaterSettings settings;
  // Empty when the HTTP client could not be created; client_error then says why and http() reports
  // it to each command that needs the network.
  std::optional<base::HttpClient> client;
  std::string client_error;

  std::mutex mu;
  std::condition_variable idle;
  // Commands started but not finished: raised in handle before the thread starts, lowered at the
  // end of its body; wait_idle waits for zero.
  int running = 0;
  // Ids start at 1 and are only incremented, so no id is handed out twice.
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, std::shared_ptr<Release>> releases;
  std::mutex install_mu;  // one install at a time

  // Returns a shared_ptr copy so the release stays alive for the command thread after the lock is
  // released.
  std::shared_ptr<Release> find(std::uint64_t rid) {
    std::lock_guard lock(mu);
    auto it = releases.find(rid);
    return it == releases.end() ? nullptr : it->second;
  }

  std::expected<const base::HttpClient*, std::string> http() const {
    if (!client) return std::unexpected(client_error);
    return &*client;
  }

  std::expected<std::optional<std::string>, std::string> check();
  std::expected<void, std::string> download(Release& release, platform::EventChannel& channel);
  std::expected<fs::path, std::string> install(Release& release);
};

std::expected<std::optional<std::string>, std::string> UpdaterPlugin::State::check() {
  // With no endpoints there is nothing to fetch, which is reported as an invalid release.
  if (settings.endpoints.empty()) return std::unexpected(std::string(kUpdaterInvalidRelease));
  // All endpoints are checked before any is fetched, so a single non-https entry fails the whole
  // check.
  for (const std::string& endpoint : settings.endpoints) {
    auto url = base::parse_url(endpoint);
    if (!url || url->scheme != "https") {
      return std::unexpected(std::string(kUpdaterInsecureEndpoint));
    }
  }
  auto current = parse_semantic_version(settings.current_version);
  if (!current) return std::unexpected("the running version cannot be read: " + settings.current_version);
  auto client_ptr = http();
  if (!client_ptr) return std::unexpected(client_ptr.error());

  // The generic failure stands unless a description yields a more specific error.
  std::string failure(kUpdaterInvalidRelease);
  for (const std::string& endpoint : settings.endpoints) {
    base::CancellationToken token;
    auto response = fetch(**client_ptr, endpoint, settings.description_timeout_ms, token);
    // A fetch error, a non-2xx answer or a declared length over the limit moves on to the next
    // endpoint.
    if (!response || response->status() < 200 || response->status() > 299) continue;
    if (auto length = response->content_length(); length && *length > settings.description_limit) {
      continue;
    }
    std::string body;
    bool complete = false;
    // next_chunk gives an error, a chunk, or an empty optional at the end of the body; only that
    // end marks the body complete.
    for (;;) {
      auto chunk = response->next_chunk(token);
      if (!chunk) break;
      if (!*chunk) {
        complete = true;
        break;
      }
      // Also enforces the limit when no length was declared or more arrived than declared; the
      // partial body is dropped and the next endpoint tried.
      if (body.size() + (*chunk)->size() > settings.description_limit) break;
      body += **chunk;
    }
    if (!complete) continue;
    auto release = parse_release_description(body, settings.target);
    if (!release) {
      // A description that says what is missing is worth more than trying the next endpoint.
      failure = release.error();
      // Only the generic error goes on to the next endpoint.
      if (failure == kUpdaterInvalidRelease) continue;
      return std::unexpected(failure);
    }
    // A release no newer than the running version ends the check with no update, even if a later
    // endpoint lists a newer one; the command then answers null.
    if (compare_versions(release->version, *current) <= 0) return std::optional<std::string>();

    auto entry = std::make_shared<Release>();
    entry->description = std::move(*release);
    std::uint64_t rid;
    {
      // The id is taken and the entry stored under one lock, so concurrent checks get distinct
      // ids.
      std::lock_guard lock(mu);
      rid = next_rid++;
      releases[rid] = entry;
    }
    const ReleaseDescription& d = entry->description;
    // The reply gives the page the rid it passes to download and install; date and body are null
    // when the description has none.
    json::Object reply;
    reply.insert("rid", json::Value::from_u64(rid));
    reply.insert("currentVersion", json::Value(settings.current_version));
    reply.insert("version", json::Value(d.version_text));
    reply.insert("date", d.pub_date ? json::Value(*d.pub_date) : json::Value(nullptr));
    reply.insert("body", d.notes ? json::Value(*d.notes) : json::Value(nullptr));
    reply.insert("rawJson", d.raw);
    return std::optional<std::string>(json::to_string(json::Value(std::move(reply))));
  }
  return std::unexpected(failure);
}

std::expected<void, std::string> UpdaterPlugin::State::download(Release& release,
                                                                platform::EventChannel& channel) {
  // Key and signature are parsed before any network access, so a bad configuration or description
  // fails without downloading.
  auto key = parse_update_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_update_signature(release.description.signature);
  if (!signature) return std::unexpected(signature.error());
  auto url = base::parse_url(release.description.url);
  if (!url || url->scheme != "https") {
    return std::unexpected("the update package's URL must use https: " + release.description.url);
  }
  auto client_ptr = http();
  if (!client_ptr) return std::unexpected(client_ptr.error());

  const std::string failed = "the update could not be downloaded: ";
  base::CancellationToken token;
  auto response = fetch(**client_ptr, release.description.url, settings.package_timeout_ms, token);
  if (!response) return std::unexpected(failed + response.error().text);
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(failed + "the server answered HTTP " +
                           std::to_string(response->status()));
  }
  // A declared length over the limit fails before the body is read; a known length also sizes the
  // reserve below and fills the Started event.
  const auto length = response->content_length();
  if (length && *length > settings.package_limit) {
    return std::unexpected(failed + "the package is larger than " +
                           std::to_string(settings.package_limit) + " bytes");
  }
  // Started carries {"contentLength":n}, or {"contentLength":null} when the server declared no
  // length.
  std::string started = "{\"contentLength\":";
  if (length) {
    json::write_u64(*length, started);
  } else {
    started += "null";
  }
  started += '}';
  (void)channel.send(progress_event("Started", started));
  std::vector<std::uint8_t> package;
  if (length) package.reserve(static_cast<std::size_t>(*length));
  // Each chunk is checked against the limit before it is appended, so the package does not grow
  // past package_limit even without a declared length; each appended chunk sends a Progress event
  // with its size.
  for (;;) {
    auto chunk = response->next_chunk(token);
    if (!chunk) return std::unexpected(failed + chunk.error().text);
    if (!*chunk) break;
    const std::string& piece = **chunk;
    if (package.size() + piece.size() > settings.package_limit) {
      return std::unexpected(failed + "the package is larger than " +
                             std::to_string(settings.package_limit) + " bytes");
    }
    package.insert(package.end(), piece.begin(), piece.end());
    std::string data = "{\"chunkLength\":";
    json::write_u64(piece.size(), data);
    data += '}';
    (void)channel.send(progress_event("Progress", data));
  }
  (void)channel.send(progress_event("Finished", std::nullopt));
  // Finished is sent before verification, so a page can see Finished and then an error when the
  // signature does not match.
  if (auto verified = verify_update_signature(*key, *signature, package); !verified) {
    return std::unexpected(verified.error());
  }
  // Stored under mu because install copies the package under the same lock from another command's
  // thread; a failed download leaves any earlier package in place.
  std::lock_guard lock(mu);
  release.package = std::move(package);
  return {};
}

std::expected<fs::path, std::string> UpdaterPlugin::State::install(Release& release) {
  std::optional<std::vector<std::uint8_t>> package;
  {
    // Copied under mu so a download on another thread replacing release.package cannot change it
    // mid-install.
    std::lock_guard lock(mu);
    package = release.package;
  }
  if (!package) return std::unexpected(std::string("the update has not been downloaded yet"));
  // The installation root is looked up only now; with no hook set or no root found the update is
  // refused.
  std::optional<fs::path> root = settings.installation ? settings.installation() : std::nullopt;
  if (!root) {
    return std::unexpected(std::string(
        "this copy of Zavik was not installed from an update package, so it cannot update "
        "itself; install the new version by hand"));
  }
  // install_mu lets only one package be written at a time, while checks and downloads go on.
  std::lock_guard lock(install_mu);
  auto installed = install_update_package(*root, release.description.version_text, *package);
  if (!installed) return std::unexpected(installed.error());
  // The returned path is the new shell inside the installed tree; the command body passes it to
  // the restart hook.
  return *installed / kInstalledShell;
}

// Reads plugins.updater from the config: the string entries of "endpoints" in order, skipping
// others, and "pubkey"; the other settings keep their defaults.
UpdaterSettings updater_settings_from_context(const AppContext& context) {
  UpdaterSettings settings;
  settings.current_version = context.config.identity.version;
  if (const json::Value* updater = context.config.plugins.get("updater")) {
    if (const json::Value* endpoints = updater->get("endpoints"); endpoints && endpoints->is_array()) {
      for (const json::Value& e : endpoints->as_array()) {
        if (e.is_string()) settings.endpoints.push_back(e.as_string());
      }
    }
    if (const json::Value* key = updater->get("pubkey"); key && key->is_string()) {
      settings.pubkey = key->as_string();
    }
  }
  // Kept in a lambda so the running executable and its installation are found only when an install
  // asks.
  settings.installation = []() -> std::optional<fs::path> {
    auto exe = running_executable();
    return exe ? locate_installation(*exe) : std::nullopt;
  };
  return settings;
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  // Linux exposes the running program's path as the /proc/self/exe link; any error reading it
  // yields no path.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// A failure to create the HTTP client does not fail construction; the error is kept and returned
// by each check or download.
UpdaterPlugin::UpdaterPlugin(UpdaterSettings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  auto client = base::HttpClient::create(state_->settings.http);
  if (client) {
    state_->client.emplace(std::move(*client));
  } else {
    state_->client_error = client.error().text;
  }
}

UpdaterPlugin::~UpdaterPlugin() = default;

bool UpdaterPlugin::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // True once no command runs, false if `limit` passes first; the predicate also guards against
  // spurious wakeups.
  return state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; });
}

bool UpdaterPlugin::handle(platform::DesktopApp& desktop, std::string_view name,
                           platform::CommandCall& call, platform::CommandReply& reply) {
  // Unknown names return false so another handler can take the call; known names return true, with
  // any error sent through `reply`.
  Command command;
  if (name == "check") {
    command = Command::Check;
  } else if (name == "download") {
    command = Command::Download;
  } else if (name == "install") {
    command = Command::Install;
  } else if (name == "download_and_install") {
    command = Command::DownloadAndInstall;
  } else {
    return false;
  }

  // Arguments are read before the command's thread starts.
  std::shared_ptr<Release> release;
  std::shared_ptr<platform::EventChannel> channel;
  // Check needs no rid; the other three look the release up now, so an unknown id is answered at
  // once rather than on the thread.
  if (command != Command::Check) {
    const json::Value* rid =
        call.arguments.is_object() ? call.arguments.as_object().find("rid") : nullptr;
    if (rid == nullptr) {
      reply.error(argument_error(call.command, "rid", "missing required key `rid`"));
      return true;
    }
    if (!rid->is_u64()) {
      reply.error(argument_error(call.command, "rid", "expected a resource id"));
      return true;
    }
    release = state_->find(rid->as_u64());
    if (!release) {
      reply.error(unknown_resource(rid->as_u64()));
      return true;
    }
  }
  // Only the commands that download need onEvent, the channel that receives the Started, Progress
  // and Finished events.
  if (command == Command::Download || command == Command::DownloadAndInstall) {
    const json::Value* on_event =
        call.arguments.is_object() ? call.arguments.as_object().find("onEvent") : nullptr;
    if (on_event == nullptr) {
      reply.error(argument_error(call.command, "onEvent", "missing required key `onEvent`"));
      return true;
    }
    auto opened = desktop.open_channel(call, *on_event);
    if (!opened) {
      reply.error(argument_error(call.command, "onEvent", opened.error()));
      return true;
    }
    channel = std::move(*opened);
  }

  {
    // Raised before the thread starts so wait_idle cannot see zero while a command is about to
    // run.
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  // The closure holds its own shared_ptrs to state, release and channel, so they stay alive
  // however long the thread runs; the reply is moved into a shared_ptr it owns.
  auto body = [state = state_, command, release, channel,
               reply = std::make_shared<platform::CommandReply>(std::move(reply))]() {
    std::optional<fs::path> restart_with;
    switch (command) {
      case Command::Check: {
        auto found = state->check();
        if (!found) {
          reply->error(std::move(found).error());
        } else {
          reply->json(found->value_or(std::string(kNull)));
        }
        break;
      }
      case Command::Download: {
        auto done = state->download(*release, *channel);
        if (!done) {
          reply->error(std::move(done).error());
        } else {
          reply->json(std::string(kNull));
        }
        break;
      }
      case Command::Install:
      case Command::DownloadAndInstall: {
        // A failed download answers with its error and skips the install.
        if (command == Command::DownloadAndInstall) {
          if (auto done = state->download(*release, *channel); !done) {
            reply->error(std::move(done).error());
            break;
          }
        }
        auto installed = state->install(*release);
        if (!installed) {
          reply->error(std::move(installed).error());
        } else {
          reply->json(std::string(kNull));
          restart_with = std::move(*installed);
        }
        break;
      }
    }
    // Runs only after a successful install has already answered the page, and only when a restart
    // hook is set.
    if (restart_with && state->settings.restart) state->settings.restart(*restart_with);
    std::lock_guard lock(state->mu);
    // The decrement and notify happen under the lock so wait_idle cannot miss the change to zero.
    if (--state->running == 0) state->idle.notify_all();
  };
  try {
    // Nothing joins the detached thread; the running count and wait_idle are the only way to wait
    // for it.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(state_->mu);
    --state_->running;
    // `reply` was moved into the closure, which the failed start destroyed: its drop answer
    // settles the page's promise.
  }
  return true;
}

}  // namespace talvo::shell
