// The thread the application context is built on: its own thread with an 8 MiB stack, so the
// deep, one-off construction does not depend on the main thread's stack, named for debuggers
// and process listings. The caller blocks until the body has finished.
//
// Any thread may start one; each call runs its own thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace talvo::shell {

inline constexpr std::string_view kContextThreadName = "generated vessa context creation";
// Linux keeps at most 15 bytes of a thread's name; the kernel gets this prefix of the name.
inline constexpr std::string_view kContextThreadKernelName = kContextThreadName.substr(0, 15);
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

struct ContextThreadError {
  enum class Kind {
    StartFailed,  // the thread could not be created; os_error says why
    Panicked,     // the body ended with an exception
  } kind;
  int os_error = 0;
  // For StartFailed: "unable to create thread with 8MiB stack: " + the system's error text.
  std::string text() const;
};

// Runs `body` on a new thread named kContextThreadName with a stack of `stack_bytes` (the
// parameter exists so a test can ask for a stack no system grants) and waits for it.
std::expected<void, ContextThreadError> run_on_context_thread(
    std::function<void()> body, std::size_t stack_bytes = kContextThreadStackBytes);

}  // namespace talvo::shell
