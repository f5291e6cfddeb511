// Debian's chromium for the browser tests: headless, in a throwaway profile and home, with a
// time guard.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace talvo::shell::testing {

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
