// PageLifetimes: one cancellation token per page shown in a webview, cancelled the moment that
// page goes (a reload, a navigation, a crashed web process, a closed window) or the application
// ends. Channels carry their page's token, so that whatever feeds a channel (an event stream
// with its connection) stops at once instead of at its next message.
//
// Thread-safety: every member may be called from any thread. Tokens are cancelled outside the
// lock, so a cancel callback may call back in.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancellation.h"

namespace platform {

class PageLifetimes {
 public:
  // The token of the page now in `webview`; already cancelled once the application has ended.
  base::CancellationToken current(std::string_view webview);
  // The page in `webview` has gone: its token is cancelled, and the next page gets a new one.
  void page_gone(std::string_view webview);
  // The application ends: every page's token is cancelled, and so is every later one.
  void end_all();

 private:
  std::mutex mu_;
  std::map<std::string, base::CancellationToken, std::less<>> pages_;
  bool ended_ = false;
};

}  // namespace platform
