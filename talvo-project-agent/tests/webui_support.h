// What the browser tests run on: a small HTTP/1.1 server on 127.0.0.1 (one thread, any number
// of connections, one GET per connection) and Debian's chromium, headless, in a throwaway
// profile, with a time guard.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvo::shell::testing {

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class LoopbackServer {
 public:
  // `handle` gets the request target (path and query) and runs on the server's thread.
  explicit LoopbackServer(std::function<HttpResponse(const std::string& target)> handle);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every target requested so far, in order.
  std::vector<std::string> targets() const;

 private:
  void run();
  std::function<HttpResponse(const std::string&)> handle_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

struct BrowserOptions {
  bool force_dark_mode = false;
  std::filesystem::path screenshot;  // none when empty
  std::chrono::milliseconds guard = std::chrono::seconds(60);
};

struct BrowserRun {
  int exit_code = -1;  // -1000 when the guard ran out and the browser was killed
  std::string dom;     // what --dump-dom printed
  std::string log;     // the browser's stderr, for failure messages
};

// The browser to run: $TALVO_CHROMIUM, else "chromium" on the PATH.
std::string chromium_program();

// Loads `url`, lets the page run for a few seconds of virtual time, and dumps its DOM.
BrowserRun run_chromium(const std::string& url, const BrowserOptions& options);

}  // namespace talvo::shell::testing
