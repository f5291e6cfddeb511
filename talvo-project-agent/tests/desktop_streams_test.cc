// Event streams live as long as the page that asked for them: the shell's real start-up on the
// headless backend, its streams relayed from a fake sidecar (run here, in external mode) that
// holds every stream open and logs when its client hangs up.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "json/parse.h"
#include "local_support.h"
#include "platform/desktop/headless_desktop_app.h"
#include "talvo/shell/desktop_start.h"

namespace talvo::shell {
namespace {

using namespace testing;

// What the page sees: answers by call id, and channel messages in order.
class Page : public platform::HeadlessObserver {
 public:
  void answered(std::string_view id, const platform::CommandAnswer&) override {
    std::lock_guard lock(mu_);
    answers_.emplace_back(id);
    changed_.notify_all();
  }
  void channel_message(std::string_view, std::uint64_t channel, std::string_view) override {
    std::lock_guard lock(mu_);
    ++messages_;
    channels_.insert(channel);
    changed_.notify_all();
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = kGuard) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, done);
  }
  std::size_t answers() const { return answers_.size(); }  // under mu_ (inside wait)
  std::size_t channels() const { return channels_.size(); }
  std::size_t messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> answers_;
  std::set<std::uint64_t> channels_;
  std::size_t messages_ = 0;
};

// A stream that sends one event at once, then stays silent for a second and a half before its
// next one, and never ends: a relay that looks at its page only when it has an event to deliver
// keeps its connection that long.
platform::CommandCall stream_call(std::uint64_t channel) {
  const std::string chunks =
      R"([{"text": "data: {\"n\": 0}\n\n"}, {"text": "data: {\"n\": 1}\n\n", "pause": 1500}])";
  json::Object request;
  request.insert("method", json::Value("POST"));
  request.insert("path", json::Value("/api/stream"));
  request.insert("body", json::parse(R"({"hold": true, "chunks": )" + chunks + "}").value());
  json::Object on_event;
  on_event.insert("$channel", json::Value::from_u64(channel));
  json::Object args;
  args.insert("request", json::Value(std::move(request)));
  args.insert("onEvent", json::Value(std::move(on_event)));
  return {"talvo_api_stream", json::Value(std::move(args)), "main", "main", "vessa://localhost"};
}

std::size_t streams_closed(const FakeSidecar& fake) {
  std::size_t n = 0;
  for (const json::Value& e : log_events(fake.log())) {
    if (text_of(e, "event") == "stream_closed") ++n;
  }
  return n;
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class DesktopStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ready);
    fake.serve_as_external(t);
    shell = std::thread([this] { code = run_desktop_shell(desktop, *t.app); });
  }
  void TearDown() override {
    (void)desktop.request_exit(0);
    if (shell.joinable()) shell.join();
  }
  // Starts `n` streams and waits until each has delivered its first event.
  void open_streams(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      ASSERT_TRUE(desktop.inject_call("stream-" + std::to_string(i), stream_call(i)));
    }
    ASSERT_TRUE(page.wait([&] { return page.channels() == n; })) << "not every stream started";
    EXPECT_EQ(streams_closed(fake), 0u);
  }

  FakeSidecar fake{"healthy"};
  TestApp t;
  Page page;
  platform::HeadlessDesktopApp desktop{*t.env, *t.paths, &page, [](int) {}};
  std::thread shell;
  int code = -1;
};

TEST_F(DesktopStreams, EveryStreamEndsAtOnceWhenItsPageGoes) {
  constexpr std::uint64_t kStreams = 20;
  open_streams(kStreams);
  desktop.close_page("main");
  const std::size_t delivered = page.messages();
  // Each transfer is aborted and its connection closed within a second; every call is answered.
  EXPECT_TRUE(within(1s, [&] { return streams_closed(fake) == kStreams; }))
      << streams_closed(fake) << " of " << kStreams << " connections closed";
  EXPECT_TRUE(page.wait([&] { return page.answers() == kStreams; }, 1s));
  for (const json::Value& e : log_events(fake.log())) {
    if (text_of(e, "event") == "stream_closed") {
      EXPECT_FALSE(e.get("finished")->as_bool());
    }
  }
  // Nothing reached the page once it had gone, not even the event due after the silence.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(page.messages(), delivered);
}

TEST_F(DesktopStreams, ExitEndsEveryStreamAtOnce) {
  constexpr std::uint64_t kStreams = 5;
  open_streams(kStreams);
  ASSERT_TRUE(desktop.inject_call(
      "exit", {"talvo_background_exit", json::Value(json::Object()), "main", "main",
               "vessa://localhost"}));
  EXPECT_TRUE(within(1s, [&] { return streams_closed(fake) == kStreams; }))
      << streams_closed(fake) << " of " << kStreams << " connections closed";
  shell.join();  // the shell waits for its tasks after the loop: none is left running
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace talvo::shell
