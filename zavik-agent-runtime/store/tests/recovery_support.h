// A session store in a scratch folder with helpers that write rows directly, the way an
// interrupted or damaged store would hold them (checkpoints at any sequence and phase, event
// rows without a checkpoint, texts that are not JSON).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "scratch_folder.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/sqlite.h"

namespace zavik::runtime::testing {

inline constexpr std::string_view kProjectId = "project_alpha";
inline constexpr std::string_view kRootFingerprint = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr std::string_view kWorkerId = "worker_one";

class SeededStore {
 public:
  SeededStore();

  SessionStore& store() { return *store_; }
  std::shared_ptr<SessionStore> shared() { return store_; }
  const std::filesystem::path& path() const { return path_; }

  void session(std::string_view session_id);
  // One runtime_events row (with its sessions row); payload_json is stored as given.
  void event(std::string_view session_id, std::int64_t sequence, std::string_view type,
             std::string_view payload_json = "{}", std::string_view run_id = "run_1");
  // One checkpoints row (with its sessions row); context_json is stored as given.
  void checkpoint(std::string_view session_id, std::string_view run_id, std::int64_t sequence,
                  std::string_view phase, std::string_view context_json = "{}");
  // Runs fixed SQL on the store's own connection.
  void exec(std::string_view sql);
  // First column of the first row, on the store's connection.
  std::int64_t count(std::string_view sql);

 private:
  ScratchFolder scratch_;
  std::filesystem::path path_;
  std::shared_ptr<SessionStore> store_;
  int next_id_ = 0;
};

}  // namespace zavik::runtime::testing
