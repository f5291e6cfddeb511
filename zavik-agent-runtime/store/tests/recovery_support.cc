/*
 * Implements test helpers that open a session store in a scratch folder and then write rows
 * straight through the store's own connection with raw SQL. Tests use them to build states the
 * store's API would not produce. Each writer runs one statement inside with_connection, turns a
 * sqlite error into a StoreError and fails the test with its text. event and checkpoint first make
 * sure the sessions row exists, and they draw their ids from one counter shared between them.
 */
#include "recovery_support.h"

#include <gtest/gtest.h>

namespace zavik::runtime::testing {

// path_ is built from scratch_, so this relies on scratch_ being declared before path_ in the
// class. If opening fails, the test is marked failed and store_ stays empty.
SeededStore::SeededStore() : path_(scratch_ / "state" / "sessions.db") {
  auto opened = open_session_store(path_, kProjectId, kRootFingerprint, kWorkerId);
  if (!opened) {
    ADD_FAILURE() << "open_session_store: " << opened.error().text();
    return;
  }
  store_ = *opened;
}

void SeededStore::session(std::string_view session_id) {
  auto r = store_->with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    // ON CONFLICT DO NOTHING makes a repeat for the same session harmless, which event and
    // checkpoint rely on since they call this every time.
    auto done = db.execute("INSERT INTO sessions(session_id, project_id) VALUES(?1, ?2) ON CONFLICT DO NOTHING",
                           session_id, kProjectId);
    if (!done) return std::unexpected(store_error(done.error()));
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

void SeededStore::event(std::string_view session_id, std::int64_t sequence, std::string_view type,
                        std::string_view payload_json, std::string_view run_id) {
  session(session_id);
  // The counter is shared with checkpoint, so ids are numbered across both kinds within one store:
  // "evt_seed_1", then "checkpoint_seed_2", and so on.
  const std::string id = "evt_seed_" + std::to_string(++next_id_);
  auto r = store_->with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    // Placeholder ?5 (the run id) is bound three times: run id, causation id and correlation id.
    // The sequence is stored as given, with no check that it is contiguous.
    auto done = db.execute(
        "INSERT INTO runtime_events(event_id, worker_instance_id, scope_id, session_id, run_id, sequence, "
        "causation_id, correlation_id, event_type, payload_json) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?5, ?5, ?7, ?8)",
        id, kWorkerId, kProjectId, session_id, run_id, sequence, type, payload_json);
    if (!done) return std::unexpected(store_error(done.error()));
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

void SeededStore::checkpoint(std::string_view session_id, std::string_view run_id, std::int64_t sequence,
                             std::string_view phase, std::string_view context_json) {
  session(session_id);
  const std::string id = "checkpoint_seed_" + std::to_string(++next_id_);
  auto r = store_->with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto done = db.execute(
        "INSERT INTO checkpoints(checkpoint_id, session_id, run_id, sequence, phase, context_json, created_at_ms) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, 1000)",
        id, session_id, run_id, sequence, phase, context_json);
    if (!done) return std::unexpected(store_error(done.error()));
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

// execute_batch lets a test pass several statements in one string.
void SeededStore::exec(std::string_view sql) {
  auto r = store_->with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto done = db.execute_batch(sql);
    if (!done) return std::unexpected(store_error(done.error()));
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

// ASSERT_TRUE can only be used in a function returning void, so this helper uses a non-fatal
// EXPECT and returns -1 when the query or its first column fails.
std::int64_t SeededStore::count(std::string_view sql) {
  auto r = store_->with_connection([&](sqlite::Db& db) -> std::expected<std::int64_t, StoreError> {
    auto row = db.query_row(sql);
    if (!row) return std::unexpected(store_error(row.error()));
    auto v = row->integer(0);
    if (!v) return std::unexpected(store_error(v.error()));
    return *v;
  });
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or(-1);
}

}  // namespace zavik::runtime::testing
