/*
 * Wraps another process launcher so tests can make start, try_wait, kill or wait_for fail on
 * demand with a chosen SystemError. It also records how many starts succeeded and the options of
 * the last start. The launcher and every child it returns share one Faults object through a
 * shared_ptr, so a fault set or healed after a child exists still applies to that child. A mutex
 * guards all of that shared state.
 */
#include <map>
#include <mutex>

#include "platform/process_launcher.h"

namespace platform {

// Lives as long as the launcher or any wrapped child, whichever is last, because each holds a
// shared_ptr to it.
struct FaultyProcessLauncher::Faults {
  // Mutable so that the const fault(), starts() and last_options() can still lock it.
  mutable std::mutex mutex;
  // At most one error per operation; fail() on the same operation overwrites the earlier one.
  std::map<Operation, SystemError> failing;
  int starts = 0;
  LaunchOptions last_options;

  // Returns a copy of the configured error, or nullopt when the operation is healthy.
  std::optional<SystemError> fault(Operation op) const {
    std::lock_guard lock(mutex);
    auto it = failing.find(op);
    if (it == failing.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

// Checks the shared faults on each call, then forwards to the real child. pid() is never faulted.
class FaultyChild final : public ChildProcess {
 public:
  FaultyChild(std::unique_ptr<ChildProcess> inner,
              std::shared_ptr<FaultyProcessLauncher::Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}

  int pid() const override { return inner_->pid(); }

  std::expected<std::optional<ExitStatus>, SystemError> try_wait() override {
    if (auto f = faults_->fault(FaultyProcessLauncher::Operation::TryWait)) {
      return std::unexpected(*f);
    }
    return inner_->try_wait();
  }
  std::expected<void, SystemError> kill() override {
    if (auto f = faults_->fault(FaultyProcessLauncher::Operation::Kill)) return std::unexpected(*f);
    return inner_->kill();
  }
  std::expected<std::optional<ExitStatus>, SystemError> wait_for(
      std::chrono::milliseconds limit) override {
    if (auto f = faults_->fault(FaultyProcessLauncher::Operation::WaitFor)) {
      return std::unexpected(*f);
    }
    return inner_->wait_for(limit);
  }

 private:
  std::unique_ptr<ChildProcess> inner_;
  std::shared_ptr<FaultyProcessLauncher::Faults> faults_;
};

}  // namespace

// Starts with no faults, zero starts and default last options.
FaultyProcessLauncher::FaultyProcessLauncher(ProcessLauncher& inner)
    : inner_(inner), faults_(std::make_shared<Faults>()) {}
FaultyProcessLauncher::~FaultyProcessLauncher() = default;

void FaultyProcessLauncher::fail(Operation op, SystemError error) {
  std::lock_guard lock(faults_->mutex);
  // Replaces any error already set for op.
  faults_->failing[op] = std::move(error);
}

void FaultyProcessLauncher::heal(Operation op) {
  std::lock_guard lock(faults_->mutex);
  // Healing an operation that has no fault does nothing.
  faults_->failing.erase(op);
}

int FaultyProcessLauncher::starts() const {
  std::lock_guard lock(faults_->mutex);
  return faults_->starts;
}

LaunchOptions FaultyProcessLauncher::last_options() const {
  std::lock_guard lock(faults_->mutex);
  return faults_->last_options;
}

std::expected<std::unique_ptr<ChildProcess>, SystemError> FaultyProcessLauncher::start(
    const LaunchOptions& options) {
  {
    std::lock_guard lock(faults_->mutex);
    // Recorded before the fault check, so last_options() also shows a start that was refused.
    faults_->last_options = options;
  }
  // Returns before the inner launcher is called: no process is started and starts() stays
  // unchanged.
  if (auto f = faults_->fault(Operation::Start)) return std::unexpected(*f);
  auto child = inner_.start(options);
  // A real failure passes through and is not counted.
  if (!child) return std::unexpected(child.error());
  {
    std::lock_guard lock(faults_->mutex);
    ++faults_->starts;
  }
  // Gives the child the same faults_, which lets fail() reach it later.
  return std::make_unique<FaultyChild>(std::move(*child), faults_);
}

}  // namespace platform
