// Checkpoint queries and recovery dispatch records of the session store: the latest
// checkpoint of every session (what the recovery assessment starts from) and the record of
// what a recovery dispatch decided for one checkpoint and action.
//
// Thread-safety: every operation runs under the session store's one lock (SessionStore::
// with_connection) and may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/sqlite.h"
#include "zavik/runtime/store_error.h"

namespace zavik::runtime {

// One session's latest checkpoint as the store read it.
struct LatestCheckpoint {
  std::string session_id;
  std::string run_id;
  std::uint64_t sequence = 0;
  std::string phase;  // the phase word as stored, not yet parsed
  json::Value context;
  // True when the session has a message.delta event after the checkpoint.
  bool streamed_after = false;
  // Set when the stored row could not be read (its context is not JSON, its sequence is
  // negative or not an integer, its run id is not text): that error's text. The context is
  // then null, and the row's session alone is affected.
  std::optional<std::string> unreadable;
};

// For every session with checkpoints, the checkpoint row(s) at its highest sequence, ordered
// by session id, each with its message.delta lookup done under the same lock period (so no
// event or checkpoint is appended in between). A session whose highest sequence carries two
// rows yields both. A phase column that is not text reads as the empty text.
std::expected<std::vector<LatestCheckpoint>, StoreError> read_latest_checkpoints(SessionStore& store);

// True when the session has a "message.delta" event with a sequence above `sequence`. Runs
// on a connection whose store lock the caller holds.
std::expected<bool, StoreError> message_delta_after(sqlite::Db& db, std::string_view session_id,
                                                    std::int64_t sequence);

// Records what a recovery dispatch did with the checkpoint (session, source run, source
// sequence) under `action`: the first call inserts a row with a new "recovery_" id; a repeat
// of the same four keys only replaces state, detail (NULL when absent) and update time. The
// session must have its sessions row.
std::expected<void, StoreError> upsert_recovery_dispatch(SessionStore& store, std::string_view session_id,
                                                         std::string_view source_run_id,
                                                         std::uint64_t source_sequence, std::string_view action,
                                                         std::string_view state,
                                                         const std::optional<std::string>& detail,
                                                         std::uint64_t now_ms);

}  // namespace zavik::runtime
