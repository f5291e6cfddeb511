/*
 * Keeps one cancellation token per webview label behind mu_ and cancels tokens outside the lock
 * when a page goes or end_all runs. After end_all, current hands out only tokens that are already
 * cancelled.
 */
#include "platform/desktop/page_lifetimes.h"

#include <vector>

namespace platform {

base::CancellationToken PageLifetimes::current(std::string_view webview) {
  base::CancellationToken token;
  {
    std::lock_guard lock(mu_);
    // A label seen for the first time gets a new token; a known label gets its stored one.
    if (!ended_) return pages_.try_emplace(std::string(webview)).first->second;
  }
  token.cancel();
  return token;
}

void PageLifetimes::page_gone(std::string_view webview) {
  base::CancellationToken gone;
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(webview);
    if (it == pages_.end()) return;
    gone = std::move(it->second);
    pages_.erase(it);
  }
  gone.cancel();
}

void PageLifetimes::end_all() {
  std::vector<base::CancellationToken> gone;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    for (auto& [label, token] : pages_) gone.push_back(std::move(token));
    pages_.clear();
  }
  for (const auto& token : gone) token.cancel();
}

}  // namespace platform
