// The updater plugin on the headless backend, as the shell adds it, against a TLS test server
// that a test authority certified: calls go in through the backend's dispatch, answers and
// channel messages come out through its observer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "json/value.h"
#include "platform/desktop/headless_desktop_app.h"
#include "talvo/shell/updater_plugin.h"
#include "updater_support.h"

namespace talvo::shell::updater_testing {

// Collects what the backend reports, from whichever thread reports it; tests read answers and
// messages only under mu.
struct UpdaterRecorder : platform::HeadlessObserver {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::string> answers;  // call id -> "json ..." / "error ..."
  // Channel messages in arrival order, as the channel id and the raw text; the webview label is
  // dropped.
  std::vector<std::pair<std::uint64_t, std::string>> messages;

  // Reduces an answer to one line: JSON keeps its text, bytes keep only their count, errors keep
  // their text, and any other form leaves an empty line. A repeated id overwrites the earlier
  // line.
  void answered(std::string_view id, const platform::CommandAnswer& answer) override {
    std::string line;
    if (auto* j = std::get_if<platform::CommandAnswer::Json>(&answer.value)) line = "json " + j->text;
    if (auto* b = std::get_if<platform::CommandAnswer::Bytes>(&answer.value)) {
      line = "bytes " + std::to_string(b->data.size());
    }
    if (auto* e = std::get_if<platform::CommandAnswer::Error>(&answer.value)) line = "error " + e->text;
    std::lock_guard lock(mu);
    answers[std::string(id)] = line;
    // Wakes call(), which waits for its own id to appear.
    changed.notify_all();
  }
  // Messages wake nobody: tests read them only after the call that produced them has answered.
  void channel_message(std::string_view, std::uint64_t channel, std::string_view text) override {
    std::lock_guard lock(mu);
    messages.emplace_back(channel, std::string(text));
  }
};

struct UpdaterHarness {
  // Members start in declaration order, so scratch exists before tls, key and root write into its
  // folder; app is built last from env, paths and out.
  explicit UpdaterHarness(std::function<void(UpdaterSettings&)> adjust = {})
      : tls(make_test_tls(scratch.dir)),
        server(base::testing::FakeHttpServer::Options{true, tls.certificate_pem, tls.key_pem}),
        key(make_signing_key(scratch.dir, "release")),
        root(make_installation(scratch.dir, "0.1.12")),
        app(env, paths, &out, [](int) {}) {
    // The defaults point the updater at the test server, the key made here, version 0.1.12 on
    // linux-x86_64, and the test authority's CA, and they ignore the environment's proxy.
    UpdaterSettings s;
    s.endpoints = {server.url("/latest.json")};
    s.pubkey = key.pubkey;
    s.current_version = "0.1.12";
    s.target = "linux-x86_64";
    s.http.ca_file = tls.ca_file;
    s.http.use_environment_proxy = false;
    s.installation = [this] { return std::optional<std::filesystem::path>(root); };
    // Records the restart instead of performing one; it takes out.mu because restarts is guarded
    // by it.
    s.restart = [this](const std::filesystem::path& shell) {
      std::lock_guard lock(out.mu);
      restarts.push_back(shell);
    };
    // adjust runs last, so it can override any default above.
    if (adjust) adjust(s);
    plugin = std::make_shared<UpdaterPlugin>(std::move(s));
    platform::Plugin p{platform::PluginKind::Updater, {}, {}};
    // The lambda keeps its own shared reference, so the plugin lives as long as the backend holds
    // the command.
    p.commands = [plugin = plugin](platform::DesktopApp& d, std::string_view c,
                                   platform::CommandCall& call, platform::CommandReply& r) {
      return plugin->handle(d, c, call, r);
    };
    (void)app.add_plugin(p);
    platform::DesktopConfig config;
    config.version = "0.1.12";
    config.windows = {{"main", "Zavik", "index.html", 800, 600, true, true}};
    (void)app.build(std::move(config));
  }
  // Lets the plugin's work end before members are destroyed, since its restart callback uses
  // out.mu and restarts.
  ~UpdaterHarness() { plugin->wait_idle(std::chrono::seconds(30)); }

  // The call's answer: "json ..." or "error ...".
  std::string call(std::string command, json::Value args = json::Object()) {
    // Ids count up within a harness, so each call has a fresh key in answers.
    const std::string id = "call-" + std::to_string(++calls);
    (void)app.inject_call(id, {std::move(command), std::move(args), "main", "main",
                               "vessa://localhost"});
    // The wait below also covers an answer that arrives after run_pending returns.
    app.run_pending();
    std::unique_lock lock(out.mu);
    // A call with no answer within 60 seconds returns "no answer", which fails the caller's
    // comparison instead of hanging the test.
    if (!out.changed.wait_for(lock, std::chrono::seconds(60),
                              [&] { return out.answers.count(id) > 0; })) {
      return "no answer";
    }
    return out.answers[id];
  }

  // Builds {"rid":N} and, when a channel is given, adds {"onEvent":{"$channel":C}} so that
  // progress goes to channel C.
  static json::Value args_with_rid(std::uint64_t rid, std::optional<std::uint64_t> channel = {}) {
    json::Object o;
    o.insert("rid", json::Value::from_u64(rid));
    if (channel) {
      json::Object ref;
      ref.insert("$channel", json::Value::from_u64(*channel));
      o.insert("onEvent", json::Value(std::move(ref)));
    }
    return json::Value(std::move(o));
  }

  // Copies the texts sent on one channel, in arrival order, while holding the lock.
  std::vector<std::string> messages_on(std::uint64_t channel) {
    std::lock_guard lock(out.mu);
    std::vector<std::string> texts;
    for (const auto& [c, text] : out.messages) {
      if (c == channel) texts.push_back(text);
    }
    return texts;
  }
  std::vector<std::filesystem::path> restarted() {
    std::lock_guard lock(out.mu);
    return restarts;
  }

  Scratch scratch;
  TestTls tls;
  base::testing::FakeHttpServer server;
  SigningKey key;
  std::filesystem::path root;
  platform::MapEnvironment env;
  platform::FakePathService paths;
  UpdaterRecorder out;
  std::vector<std::filesystem::path> restarts;  // under out.mu
  platform::HeadlessDesktopApp app;
  std::shared_ptr<UpdaterPlugin> plugin;
  int calls = 0;
};

}  // namespace talvo::shell::updater_testing
