// Session rows, transcripts and run inputs.
#include <gtest/gtest.h>

#include "store_support.h"
#include "zavik/runtime/session_store.h"

namespace zavik::runtime::test {
namespace {

// Each test gets a fresh store in its own temporary directory. Each text() call opens a separate
// raw connection and reads the file directly.
class StoreSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(path());
    ASSERT_NE(store_, nullptr);
  }
  std::filesystem::path path() const { return dir_ / "sessions.db"; }
  std::optional<std::string> text(std::string_view sql) {
    auto db = raw_db(path());
    return query_text(db, sql);
  }
  // The request's project_id deliberately differs from kProject, so tests can show which project
  // the stored rows take.
  static SessionStartInput input(std::string session, std::string run, std::string content = "hello") {
    SessionStartInput in;
    in.project_id = "project_from_request";
    in.session_id = std::move(session);
    in.run_id = std::move(run);
    in.content = std::move(content);
    return in;
  }
  TempDir dir_;
  std::shared_ptr<SessionStore> store_;
};

TEST_F(StoreSessions, TranscriptRoundTripsAndIsReplacedWhole) {
  ASSERT_TRUE(store_->ensure_session_row("s1").has_value());
  // A second ensure on the same id adds no row. COUNT(*) concatenated with messages_json gives
  // "1[]": one row with an empty JSON array.
  ASSERT_TRUE(store_->ensure_session_row("s1").has_value());
  EXPECT_EQ(text("SELECT COUNT(*) || messages_json FROM sessions"), "1[]");
  EXPECT_TRUE(store_->load_session_messages("s1").value().empty());

  std::vector<RuntimeMessage> messages(3);
  messages[0].role = MessageRole::System;
  messages[0].content = "be brief";
  messages[1].content = "hi";
  messages[2].role = MessageRole::Assistant;
  messages[2].content = "hello";
  messages[2].model_id = "model-a";
  ASSERT_TRUE(store_->save_session_messages("s1", messages).has_value());
  EXPECT_EQ(store_->load_session_messages("s1").value(), messages);
  const auto stored = text("SELECT messages_json FROM sessions").value_or("");
  // rfind with position 0 is a prefix check: the stored JSON must start with role, content, then a
  // null toolCallId, in that order.
  EXPECT_EQ(stored.rfind(R"([{"role":"system","content":"be brief","toolCallId":null,)", 0), 0u) << stored;

  // Saving one message after three must leave exactly one, so a save replaces the whole transcript
  // rather than appending to it.
  messages.resize(1);
  ASSERT_TRUE(store_->save_session_messages("s1", messages).has_value());
  EXPECT_EQ(store_->load_session_messages("s1").value(), messages);
}

TEST_F(StoreSessions, SessionOfAnotherProjectOrMissingIsRefused) {
  {
    auto db = raw_db(path());
    // This row is inserted directly under another project, bypassing the store.
    exec(db, "INSERT INTO sessions(session_id, project_id, messages_json) VALUES('foreign', 'project_beta', '[]');");
  }
  // Ensure succeeds on an existing foreign row without taking it over: project_id stays
  // project_beta.
  ASSERT_TRUE(store_->ensure_session_row("foreign").has_value());
  EXPECT_EQ(text("SELECT project_id FROM sessions WHERE session_id = 'foreign'"), "project_beta");
  // Loading a foreign session reports NoRows, as if it were absent, while saving to it reports
  // BindingMismatch.
  auto load = store_->load_session_messages("foreign");
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_EQ(load.error().sqlite_error().kind, sqlite::Error::Kind::NoRows);
  EXPECT_EQ(store_->save_session_messages("foreign", {}).error().kind(), StoreErrorKind::BindingMismatch);

  // Saving to an absent session is refused with the binding text, and no row is created.
  EXPECT_EQ(store_->save_session_messages("absent", {}).error().text(),
            "session store binding does not match worker scope");
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM sessions WHERE session_id = 'absent'"), "0");
}

TEST_F(StoreSessions, UnreadableTranscriptIsAJsonError) {
  ASSERT_TRUE(store_->ensure_session_row("s1").has_value());
  {
    auto db = raw_db(path());
    // '[] []' is two JSON values, not one document, so loading fails as a Json error, not as a
    // Sqlite one.
    exec(db, "UPDATE sessions SET messages_json = '[] []';");
  }
  auto load = store_->load_session_messages("s1");
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().kind(), StoreErrorKind::Json);
}

// A transcript or run input that the readers could not take back is refused and leaves what
// was stored before, so the session stays loadable.
TEST_F(StoreSessions, TextThatCouldNotBeReadBackIsRefused) {
  ASSERT_TRUE(store_->ensure_session_row("s1").has_value());
  std::vector<RuntimeMessage> good(1);
  good[0].content = "hi";
  ASSERT_TRUE(store_->save_session_messages("s1", good).has_value());

  json::Value deep;
  // Builds 200 nested arrays; the test expects a save at this depth to be refused as Json.
  for (int i = 0; i < 200; ++i) deep = json::Value(json::Array{std::move(deep)});
  std::vector<RuntimeMessage> not_utf8(1), too_deep(1);
  // The byte 0xff never occurs in valid UTF-8.
  not_utf8[0].content = std::string("bad \xff");
  too_deep[0].role = MessageRole::Assistant;
  too_deep[0].tool_arguments = deep;
  for (const auto* messages : {&not_utf8, &too_deep}) {
    auto saved = store_->save_session_messages("s1", *messages);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), StoreErrorKind::Json);
  }
  // After both refusals, the first good transcript is still what loads.
  EXPECT_EQ(store_->load_session_messages("s1").value(), good);

  // "\xc3(" is a lead byte followed by a non-continuation byte, which is invalid UTF-8. The count
  // check shows no input row is written.
  auto saved = store_->save_run_input(input("s1", "r1", std::string("bad \xc3(")), 100);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), StoreErrorKind::Json);
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM session_run_inputs"), "0");
}

TEST_F(StoreSessions, RunInputCreatesItsSessionAndRestartsActive) {
  // No ensure_session_row call comes first: save_run_input creates session s1 itself.
  ASSERT_TRUE(store_->save_run_input(input("s1", "r1"), 100).has_value());
  // The session row belongs to the worker's project, not to the request's.
  EXPECT_EQ(text("SELECT project_id FROM sessions WHERE session_id = 's1'"), kProject);
  EXPECT_EQ(text("SELECT state || '|' || created_at_ms || '|' || updated_at_ms FROM session_run_inputs"),
            "active|100|100");
  EXPECT_EQ(store_->load_run_input("s1", "r1").value(), input("s1", "r1"));

  ASSERT_TRUE(store_->set_run_input_state("s1", "r1", "failed", 150).has_value());
  // Saving again after "failed" returns the state to active. created_at keeps 100 while updated_at
  // moves to 200, and the content is replaced.
  ASSERT_TRUE(store_->save_run_input(input("s1", "r1", "again"), 200).has_value());
  EXPECT_EQ(text("SELECT state || '|' || created_at_ms || '|' || updated_at_ms FROM session_run_inputs"),
            "active|100|200");
  EXPECT_EQ(store_->load_run_input("s1", "r1").value().content, "again");

  auto missing = store_->load_run_input("s1", "r2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().sqlite_error().kind, sqlite::Error::Kind::NoRows);
  // 2^63 is one past the largest int64 SQLite can store. The store reports BindingMismatch and
  // writes nothing, so only the r1 row remains.
  EXPECT_EQ(store_->save_run_input(input("s1", "r3"), std::uint64_t{1} << 63).error().kind(),
            StoreErrorKind::BindingMismatch);
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM session_run_inputs"), "1");
}

// Only the last four words are accepted, and only as exact lowercase matches. "active",
// "recovered", the empty word and a capitalised word are refused with the binding-mismatch text.
TEST_F(StoreSessions, RunInputStateWords) {
  ASSERT_TRUE(store_->save_run_input(input("s1", "r1"), 100).has_value());
  {
    auto db = raw_db(path());
    // Puts the row in a state that is not itself an accepted target, to show the accepted words
    // apply from any current state.
    exec(db, "UPDATE session_run_inputs SET state = 'recovered';");
  }
  struct Case {
    std::string word;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{{"active", false}, {"recovered", false}, {"Settled", false}, {"", false},
                                         {"failed", true}, {"needs_attention", true}, {"cancelled", true},
                                         {"settled", true}}) {
    SCOPED_TRACE(c.word);
    auto r = store_->set_run_input_state("s1", "r1", c.word, 300);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(text("SELECT state FROM session_run_inputs"), c.word);  // from any state
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "session store binding does not match worker scope");
    }
  }
  // An unknown run id is not an error: the update matches no row and still succeeds.
  EXPECT_TRUE(store_->set_run_input_state("s1", "no-such-run", "settled", 300).has_value());
  // The same 2^63 timestamp limit applies here as it does to saves.
  EXPECT_EQ(store_->set_run_input_state("s1", "r1", "failed", std::uint64_t{1} << 63).error().kind(),
            StoreErrorKind::BindingMismatch);
}

TEST_F(StoreSessions, StoredInputMissingRequiredKeysIsAJsonError) {
  ASSERT_TRUE(store_->save_run_input(input("s1", "r1"), 100).has_value());
  {
    auto db = raw_db(path());
    // Valid JSON, but with none of the keys the reader requires, so the load fails as Json.
    exec(db, "UPDATE session_run_inputs SET input_json = '{}';");
  }
  auto load = store_->load_run_input("s1", "r1");
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().kind(), StoreErrorKind::Json);
}

}  // namespace
}  // namespace zavik::runtime::test
