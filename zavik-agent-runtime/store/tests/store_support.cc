/*
 * Test helpers for the session store. They open a store under the fixed project, fingerprint and
 * worker, open a second raw SQLite connection to the same file, read one value from a query, and
 * run fixed SQL while reporting failures to gtest. Files are read and written byte for byte.
 * write_legacy_store builds, through that raw connection, a store file in one of three older
 * `runtime_events` layouts, which a test can then open with open_store.
 */
#include "store_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace zavik::runtime::test {

// On failure it records a non-fatal failure with the store error's text and returns nullptr, so
// the test keeps running and callers must check for null.
std::shared_ptr<SessionStore> open_store(const std::filesystem::path& path) {
  auto store = open_session_store(path, kProject, kFingerprint, kWorker);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
  return store ? *store : nullptr;
}

// On failure it records a non-fatal failure and returns a default-constructed Db.
sqlite::Db raw_db(const std::filesystem::path& path) {
  auto db = sqlite::Db::open(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  return db ? std::move(*db) : sqlite::Db();
}

// A failed query, no row and a NULL first column all give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> query_text(sqlite::Db& db, std::string_view sql) {
  auto row = db.query_row(sql);
  if (!row) return std::nullopt;
  auto text = row->optional_text(0);
  return text ? *text : std::nullopt;
}

// The NULL check comes before integer(0), so a NULL value gives nullopt instead of depending on
// what integer() does with NULL.
std::optional<std::int64_t> query_int(sqlite::Db& db, std::string_view sql) {
  auto row = db.query_row(sql);
  if (!row || row->is_null(0)) return std::nullopt;
  auto value = row->integer(0);
  if (!value) return std::nullopt;
  return *value;
}

// ASSERT_TRUE leaves only this helper on failure; the calling test goes on unless it checks
// HasFatalFailure. The failing SQL follows the error in the message.
void exec(sqlite::Db& db, std::string_view sql) {
  auto r = db.execute_batch(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
}

// Binary mode returns the bytes unchanged, with no newline translation.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// trunc drops any earlier content, so the file holds exactly `bytes` afterwards.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Session s1 gets sequences 1, 2 and 3 across runs r1 and r2. Session s2 gets 1 and 3, so it has a
// gap at 2.
void write_legacy_store(const std::filesystem::path& path, std::string_view version) {
  auto db = raw_db(path);
  exec(db,
       "CREATE TABLE store_binding (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), schema_version TEXT NOT "
       "NULL, project_id TEXT NOT NULL, root_fingerprint TEXT NOT NULL);"
       "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, messages_json TEXT NOT NULL "
       "DEFAULT '[]');"
       "CREATE TABLE projection_outbox (event_id TEXT PRIMARY KEY REFERENCES runtime_events(event_id), session_id "
       "TEXT NOT NULL, sequence INTEGER NOT NULL, delivered_at_ms INTEGER);"
       "INSERT INTO sessions(session_id, project_id) VALUES('s1', 'project_alpha'), ('s2', 'project_alpha');");
  // The version is bound as ?1 next to kProject and kFingerprint, so open_store sees this file's
  // project and fingerprint as its own.
  auto bind = db.execute(
      "INSERT INTO store_binding(singleton, schema_version, project_id, root_fingerprint) VALUES(1, ?1, ?2, ?3)",
      version, kProject, kFingerprint);
  // If this fails, the function returns here and no `runtime_events` table is created.
  ASSERT_TRUE(bind.has_value());

  // Only "1" and "2" are matched exactly; any other text, such as "3", gets the full layout, where
  // every row carries old_worker and old_scope and only e1 has a turn id.
  if (version == "1") {
    // The first layout: none of the later columns.
    exec(db,
         "CREATE TABLE runtime_events (event_id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES "
         "sessions(session_id), run_id TEXT NOT NULL, sequence INTEGER NOT NULL, event_type TEXT NOT NULL, "
         "payload_json TEXT NOT NULL, UNIQUE(session_id, sequence));"
         "INSERT INTO runtime_events VALUES"
         "('e1', 's1', 'r1', 1, 'session.started', '{}'),"
         "('e2', 's1', 'r1', 2, 'model.completed', '{}'),"
         "('e3', 's1', 'r2', 3, 'session.started', '{}'),"
         "('f1', 's2', 'r3', 1, 'session.started', '{}'),"
         "('f3', 's2', 'r3', 3, 'model.completed', '{}');");
  } else if (version == "2") {
    // Causation and correlation present, partly filled in; the six later columns missing.
    exec(db,
         "CREATE TABLE runtime_events (event_id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES "
         "sessions(session_id), run_id TEXT NOT NULL, sequence INTEGER NOT NULL, event_type TEXT NOT NULL, "
         "payload_json TEXT NOT NULL, causation_id TEXT NOT NULL DEFAULT '', correlation_id TEXT NOT NULL "
         "DEFAULT '', UNIQUE(session_id, sequence));"
         "INSERT INTO runtime_events VALUES"
         "('e1', 's1', 'r1', 1, 'session.started', '{}', '', ''),"
         "('e2', 's1', 'r1', 2, 'model.completed', '{}', 'kept-cause', 'kept-corr'),"
         "('e3', 's1', 'r2', 3, 'session.started', '{}', '', ''),"
         "('f1', 's2', 'r3', 1, 'session.started', '{}', '', ''),"
         "('f3', 's2', 'r3', 3, 'model.completed', '{}', '', '');");
  } else {
    // Every column present, stamped by another worker and project.
    exec(db,
         "CREATE TABLE runtime_events (event_id TEXT PRIMARY KEY, worker_instance_id TEXT NOT NULL, scope_id TEXT "
         "NOT NULL, session_id TEXT NOT NULL REFERENCES sessions(session_id), run_id TEXT NOT NULL, turn_id TEXT, "
         "model_call_id TEXT, tool_call_id TEXT, idempotency_key TEXT, sequence INTEGER NOT NULL, causation_id "
         "TEXT NOT NULL, correlation_id TEXT NOT NULL, event_type TEXT NOT NULL, payload_json TEXT NOT NULL, "
         "UNIQUE(session_id, sequence));"
         "INSERT INTO runtime_events VALUES"
         "('e1', 'old_worker', 'old_scope', 's1', 'r1', 'turn_r1_1', NULL, NULL, NULL, 1, '', '', "
         "'session.started', '{}'),"
         "('e2', 'old_worker', 'old_scope', 's1', 'r1', NULL, NULL, NULL, NULL, 2, 'kept-cause', 'kept-corr', "
         "'model.completed', '{}'),"
         "('e3', 'old_worker', 'old_scope', 's1', 'r2', NULL, NULL, NULL, NULL, 3, '', '', 'session.started', "
         "'{}'),"
         "('f1', 'old_worker', 'old_scope', 's2', 'r3', NULL, NULL, NULL, NULL, 1, '', '', 'session.started', "
         "'{}'),"
         "('f3', 'old_worker', 'old_scope', 's2', 'r3', NULL, NULL, NULL, NULL, 3, '', '', 'model.completed', "
         "'{}');");
  }
}

}  // namespace zavik::runtime::test
