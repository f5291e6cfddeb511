// What the asset, icon and browser tests share: the source tree (where the web UI and the icon
// file live) and the nine files the UI is made of.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace talvo::shell::testing {

// The source tree; TALVO_SOURCE_ROOT overrides the one the tests were built from.
inline std::filesystem::path source_root() {
  if (const char* env = std::getenv("TALVO_SOURCE_ROOT"); env && *env) return env;
  return TALVO_SOURCE_ROOT;
}

inline std::filesystem::path web_root() { return source_root() / "talvo-project-agent" / "web"; }

// The whole file, or an empty string when it cannot be read (the caller's check then fails).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline constexpr std::string_view kWebFiles[] = {
    "/index.html",
    "/assets/index-3MsfDUGN.css",
    "/assets/index-BkC46xbR.js",
    "/assets/LoginView-XRvRHYDg.js",
    "/assets/OnboardingView-DImxe7el.js",
    "/assets/AdminConsole-O-Dglpsu.js",
    "/assets/Ticket.es-BhtrX5ap.js",
    "/assets/index-B-XxgFaX.js",
    "/assets/app-BLdMlGkV.js",
};

inline std::string web_file(std::string_view table_path) {
  return read_file(web_root() / std::string(table_path.substr(1)));
}

// The text of the entry page's one inline script, between its tags, found independently of
// the generator: the first "<script>" without attributes.
inline std::string entry_page_inline_script() {
  std::string page = web_file("/index.html");
  std::size_t open = page.find("<script>");
  std::size_t close = page.find("</script>", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return page.substr(open + 8, close - open - 8);
}

}  // namespace talvo::shell::testing
