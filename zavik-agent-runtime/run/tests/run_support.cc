/*
 * Builds the run tests' fixture: a session store file in a scratch folder with one session row,
 * and a projection store beside it that is opened on first use. It also builds the agent runtime
 * over them with the scripted doubles, plus helpers that run SQL or read one value through a
 * second connection to the store file.
 */
#include "run_support.h"

#include <gtest/gtest.h>

#include "zavik/runtime/model_profile.h"
#include "zavik/runtime/projection_store.h"

namespace zavik::runtime::testing {

// Members initialize in declaration order, so the scratch folder exists before the store path
// inside it is formed.
RunFixture::RunFixture()
    : store_path_(folder_ / "sessions.db"),
      provider_(std::make_shared<ScriptedModelProvider>(captured_model_profile())) {
  auto store = open_session_store(store_path_, kRunProject, kRunFingerprint, kRunWorker);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
  // With no store, the session row is not created; the failed EXPECT has already marked the test.
  if (!store) return;
  store_ = *store;
  auto row = store_->ensure_session_row(run_.session_id);
  EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().text());
}

std::shared_ptr<ProjectionStore> RunFixture::projection() {
  // The store is opened on first use. After a failed open it stays null, and the next call tries
  // again.
  if (!projection_) {
    auto opened = open_projection_store(projection_store_path(store_path_));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
    if (opened) projection_ = *opened;
  }
  return projection_;
}

AgentRuntime RunFixture::runtime(bool with_sink, bool with_projection) {
  AgentRuntime runtime = new_agent_runtime(std::string(kRunProject), store_, provider_, tools_);
  if (with_sink) runtime = set_runtime_event_sink(std::move(runtime), sink_);
  if (with_projection) runtime = set_runtime_projection_store(std::move(runtime), projection());
  return runtime;
}

sqlite::Db RunFixture::raw() const {
  auto db = sqlite::Db::open(store_path_);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  // A failed open yields a default Db after marking the test failed.
  return db ? std::move(*db) : sqlite::Db();
}

void RunFixture::exec(std::string_view sql) const {
  auto db = raw();
  auto done = db.execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
}

std::optional<std::int64_t> RunFixture::query_int(std::string_view sql) const {
  auto db = raw();
  auto row = db.query_row(sql);
  // Gives none for no row, a NULL value, or a value that doesn't read as an integer.
  if (!row || row->is_null(0)) return std::nullopt;
  auto value = row->integer(0);
  return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

std::optional<std::string> RunFixture::query_text(std::string_view sql) const {
  auto db = raw();
  auto row = db.query_row(sql);
  if (!row) return std::nullopt;
  auto text = row->optional_text(0);
  return text ? *text : std::nullopt;
}

}  // namespace zavik::runtime::testing
