// Legacy transcripts, active session imports and stored context versions on a real store.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "recovery_support.h"
#include "zavik/runtime/legacy_imports.h"

namespace zavik::runtime {
namespace {

using testing::SeededStore;

json::Value obj(std::vector<json::Object::Entry> entries) {
  return json::Value(json::Object::from_entries(std::move(entries)));
}

// Reads the first column of a single-row query. It returns "<not text>" or "<no row>" instead of
// failing, so a mismatch shows up as a readable expectation failure.
std::string text_at(SeededStore& s, std::string_view sql) {
  auto r = s.store().with_connection([&](sqlite::Db& db) -> std::expected<std::string, StoreError> {
    auto row = db.query_row(sql);
    if (!row) return std::unexpected(store_error(row.error()));
    return row->text(0).value_or("<not text>");
  });
  return r.value_or("<no row>");
}

// Saving again under the same legacy id leaves the first transcript in place. The stored JSON has
// sorted keys, carries the store's project id, and has resumable at 0.
TEST(RecoveryImports, FirstLegacyTranscriptWins) {
  SeededStore s;
  const json::Value first = obj({{"messages", json::Value(json::Array{json::Value("hi")})}, {"b", json::Value(true)}});
  ASSERT_TRUE(save_legacy_transcript(s.store(), "legacy_1", first).has_value());
  ASSERT_TRUE(save_legacy_transcript(s.store(), "legacy_1", json::Value("other")).has_value());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM legacy_transcripts"), 1);
  EXPECT_EQ(text_at(s, "SELECT transcript_json FROM legacy_transcripts"), R"({"b":true,"messages":["hi"]})");
  EXPECT_EQ(text_at(s, "SELECT project_id FROM legacy_transcripts"), "project_alpha");
  EXPECT_EQ(s.count("SELECT resumable FROM legacy_transcripts"), 0);
}

TEST(RecoveryImports, ImportBindsOneLegacyIdToOneSession) {
  SeededStore s;
  const json::Value first = obj({{"legacyId", "L"}, {"n", json::Value::from_u64(1)}});
  struct Step {
    const char* legacy_id;
    const char* session_id;
    std::optional<StoreErrorKind> error;
  };
  // The steps run in order against one store, so each step sees the bindings made by the earlier
  // ones.
  const Step steps[] = {
      {"L", "S1", std::nullopt},                  // creates S1's row and the binding
      {"L", "S1", std::nullopt},                  // the same session again is accepted
      {"L", "S2", StoreErrorKind::BindingMismatch},  // imported by another session first
      {"M", "S1", StoreErrorKind::Sqlite},           // S1 already imported L
      {"M", "S2", std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.legacy_id) + " by " + step.session_id);
    // Only S1's calls pass the first payload, and later calls pass "later". The stored import_json
    // for L therefore shows which call's payload was kept.
    auto r = record_active_session_import(s.store(), step.legacy_id, step.session_id,
                                          step.session_id == std::string("S1") ? first : json::Value("later"));
    if (!step.error) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *step.error);
    }
  }
  EXPECT_EQ(text_at(s, "SELECT session_id FROM active_session_imports WHERE legacy_id = 'L'"), "S1");
  EXPECT_EQ(text_at(s, "SELECT import_json FROM active_session_imports WHERE legacy_id = 'L'"), R"({"legacyId":"L","n":1})");
  EXPECT_EQ(text_at(s, "SELECT session_id FROM active_session_imports WHERE legacy_id = 'M'"), "S2");
  EXPECT_EQ(text_at(s, "SELECT project_id FROM sessions WHERE session_id = 'S2'"), "project_alpha");

  // A legacy id bound to another session gives the binding-mismatch text. A session that already
  // imported a legacy id hits the unique index on session_id.
  auto refused = record_active_session_import(s.store(), "L", "S2", json::Value());
  EXPECT_EQ(refused.error().text(), "session store binding does not match worker scope");
  auto unique = record_active_session_import(s.store(), "N", "S1", json::Value());
  EXPECT_EQ(unique.error().text(), "UNIQUE constraint failed: active_session_imports.session_id");
}

// Context versions come only from session.started or session.transitioned events, and the latest
// such event decides, even when it lacks the key. The array form maps five entries by position,
// and missing object members become empty strings.
TEST(RecoveryImports, ContextVersionsFromTheLatestStartOrTransition) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> events;  // type, payload, in sequence order
    std::optional<SessionContextVersions> expected;
    bool json_error = false;
  };
  const std::vector<Case> cases = {
      {"no events", {}, std::nullopt},
      {"no start event", {{"turn.started", R"({"contextVersions":{"persona":"p"}})"}}, std::nullopt},
      {"latest without the key hides an earlier one",
       {{"session.started", R"({"contextVersions":{"persona":"p1"}})"}, {"session.transitioned", R"({"x":1})"}},
       std::nullopt},
      {"missing members are empty",
       {{"session.started", R"({"contextVersions":{"persona":"p2"}})"}},
       SessionContextVersions{"p2", "", "", "", ""}},
      {"array form, later unrelated events ignored",
       {{"session.started", R"({"contextVersions":{"persona":"old"}})"},
        {"session.transitioned", R"({"contextVersions":["a","b","c","d","e"]})"},
        {"message.delta", R"({"contextVersions":{"persona":"not this"}})"}},
       SessionContextVersions{"a", "b", "c", "d", "e"}},
      {"payload not an object", {{"session.started", R"(["contextVersions"])"}}, std::nullopt},
      {"null versions", {{"session.started", R"({"contextVersions":null})"}}, std::nullopt, true},
      {"payload not JSON", {{"session.started", R"({"contextVersions":)"}}, std::nullopt, true},
  };
  // Each case uses its own session, so events from one case cannot reach another's lookup.
  SeededStore s;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "session_" + std::to_string(++n);
    std::int64_t sequence = 0;
    // Sequences start at 1 and follow list order, so the last listed event is the latest.
    for (const auto& [type, payload] : c.events) s.event(session, ++sequence, type, payload);
    auto r = load_context_versions(s.store(), session);
    // A null contextVersions or a payload that does not parse is a Json error, while a payload
    // that is not an object just gives no versions.
    if (c.json_error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StoreErrorKind::Json);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.expected);
  }
}

}  // namespace
}  // namespace zavik::runtime
