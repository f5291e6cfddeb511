/*
 * Runs a callable on a new pthread with a requested stack size and blocks until it ends, turning a
 * failed start or an escaping exception into a ContextThreadError. The body moves into a
 * ThreadStart on the caller's stack. The entry function names the thread, runs the body and sets
 * panicked if anything is thrown. The caller reads that flag only after pthread_join, so the join
 * orders the write before the read.
 */
#include "talvo/shell/context_thread.h"

#include <pthread.h>

#include <system_error>

namespace talvo::shell {

namespace {

constexpr char kKernelName[] = "generated vessa";
static_assert(std::string_view(kKernelName) == kContextThreadKernelName);

struct ThreadStart {
  std::function<void()> body;
  bool panicked = false;
};

void* context_thread_entry(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  // The name is cosmetic; a failure to set it changes nothing else.
  (void)pthread_setname_np(pthread_self(), kKernelName);
  try {
    start->body();
  } catch (...) {
    start->panicked = true;
  }
  return nullptr;
}

}  // namespace

std::string ContextThreadError::text() const {
  switch (kind) {
    case Kind::StartFailed:
      return "unable to create thread with 8MiB stack: " +
             std::error_code(os_error, std::system_category()).message() + " (os error " +
             std::to_string(os_error) + ")";
    case Kind::Panicked:
      return "the context thread panicked";
  }
  return "the context thread failed";
}

std::expected<void, ContextThreadError> run_on_context_thread(std::function<void()> body,
                                                              std::size_t stack_bytes) {
  // Stays on this frame for the thread's whole run, because every path that creates the thread
  // joins it before returning.
  ThreadStart start{std::move(body)};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(ContextThreadError{ContextThreadError::Kind::StartFailed, rc});
  }
  // A failed stack-size setting skips creation and its code is reported as StartFailed; the
  // attribute object is destroyed on both paths.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_entry, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(ContextThreadError{ContextThreadError::Kind::StartFailed, rc});
  }
  pthread_join(thread, nullptr);
  if (start.panicked) {
    return std::unexpected(ContextThreadError{ContextThreadError::Kind::Panicked});
  }
  return {};
}

}  // namespace talvo::shell
