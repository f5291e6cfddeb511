// ApprovalReplayState: the spent approval nonces, so that every approval token authorises one
// execution only, also across restarts of the worker. With a path, each spent nonce is first
// appended as one line to that file (beside the session store) and flushed to the device, and
// only then added to the in-memory set; without one (a new registry's state), nonces are kept
// in memory only.
//
// One lock covers the whole check: the set look-up, creating the folders and the file, the
// write and the fsync. Two calls presenting one nonce at once therefore cannot both pass. A
// fault that escapes while the lock is held (an exception) leaves the state unusable for good:
// every later check fails with "approval replay state unavailable".
//
// Thread-safety: check_approval_replay may be called from any number of threads at once on one
// state. Loading, moving and set_fault_hook_for_testing happen before the state is shared.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zavik/runtime/tool_error.h"

namespace zavik::tools {

class ApprovalReplayState {
 public:
  // Points inside the locked check where tests may inject a fault (by throwing).
  enum class Step { FolderReady, FileOpen, LineWritten, LineSynced };

  // An in-memory state: no file, no spent nonce.
  ApprovalReplayState();
  ~ApprovalReplayState();
  ApprovalReplayState(ApprovalReplayState&&) noexcept;
  ApprovalReplayState& operator=(ApprovalReplayState&&) noexcept;

  const std::optional<std::filesystem::path>& path() const;
  // Called at each step of a check that writes the file, under the lock.
  void set_fault_hook_for_testing(std::function<void(Step)> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;

  friend std::expected<ApprovalReplayState, std::string> load_approval_replay_state(
      const std::filesystem::path& path);
  friend std::expected<void, runtime::ToolError> check_approval_replay(const ApprovalReplayState& state,
                                                                       std::string_view nonce);
};

// A state backed by the file at `path`. A file whose metadata cannot be read (absent, or not
// reachable) gives an empty set; otherwise the whole file must read as UTF-8 (else the error
// text). Lines end at "\n" (a "\r" before it goes too); each line holding something besides
// white space is a spent nonce, kept exactly as written (surrounding spaces included).
std::expected<ApprovalReplayState, std::string> load_approval_replay_state(const std::filesystem::path& path);

// Spends `nonce`. Refusals, all ToolError::authorization: "approval token was replayed" (the set
// and the file unchanged); the file-system error's text when the folder, file, write or flush
// fails (the nonce stays unspent and may be tried again); "approval replay state unavailable"
// once the state is unusable. A line whose write was cut short never swallows the next nonce:
// a file that does not end in "\n" gets one before the next nonce is appended.
std::expected<void, runtime::ToolError> check_approval_replay(const ApprovalReplayState& state,
                                                              std::string_view nonce);

}  // namespace zavik::tools
