// Admission of a run against the store and the session's lock: a used run id is refused first,
// then a session someone holds; a claim stores the input; a lock is free again once dropped.
#include <gtest/gtest.h>

#include <string>

#include "store_support.h"
#include "zavik/runtime/session_claims.h"

namespace zavik::runtime::test {
namespace {

SessionStartInput input(std::string session, std::string run) {
  SessionStartInput in;
  in.project_id = std::string(kProject);
  in.session_id = std::move(session);
  in.run_id = std::move(run);
  in.content = "hello";
  return in;
}

using Outcome = SessionClaim::Outcome;

TEST(StoreClaims, ARunIsClaimedOnceAndASessionByOneHolder) {
  TempDir dir;
  auto store = open_store(dir / "sessions.db");
  ASSERT_NE(store, nullptr);
  const auto lock = session_lock_path(dir / "sessions.db");
  EXPECT_EQ(lock, dir / "sessions.session.lock");

  auto first = store->claim_session_run(input("s1", "run_1"), 1, lock);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->outcome, Outcome::Claimed);
  EXPECT_TRUE(first->hold.held());
  EXPECT_EQ(session_is_held(lock, "s1"), true);
  EXPECT_EQ(session_is_held(lock, "s2"), false);
  auto db = raw_db(dir / "sessions.db");
  EXPECT_EQ(query_text(db, "SELECT state FROM session_run_inputs WHERE session_id = 's1' AND run_id = 'run_1'"),
            "active");

  struct Case {
    const char* session;
    const char* run;
    Outcome outcome;
  };
  const Case while_held[] = {
      {"s1", "run_1", Outcome::RunIdUsed},      // the holder's own run id: its own refusal
      {"s1", "run_2", Outcome::SessionActive},  // another run of a held session
      {"s2", "run_1", Outcome::Claimed},        // run ids belong to their session
  };
  for (const Case& c : while_held) {
    auto r = store->claim_session_run(input(c.session, c.run), 2, lock);
    ASSERT_TRUE(r) << c.session << ' ' << c.run;
    EXPECT_EQ(r->outcome, c.outcome) << c.session << ' ' << c.run;
    EXPECT_EQ(r->hold.held(), c.outcome == Outcome::Claimed) << c.session << ' ' << c.run;
  }
  // Only the claim stored an input; the refused run_2 left none.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM session_run_inputs WHERE session_id = 's1'"), 1);

  first->hold = SessionHold();
  EXPECT_EQ(session_is_held(lock, "s1"), false);
  auto again = store->claim_session_run(input("s1", "run_2"), 3, lock);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, Outcome::Claimed);
  auto reused = store->claim_session_run(input("s1", "run_1"), 4, lock);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->outcome, Outcome::RunIdUsed);
}

TEST(StoreClaims, ALockFileThatCannotBeUsedIsAStoreErrorNamingIt) {
  TempDir dir;
  auto store = open_store(dir / "sessions.db");
  ASSERT_NE(store, nullptr);
  const auto lock = dir / "lock-folder";
  std::filesystem::create_directories(lock);  // a folder where the lock file should be
  auto r = store->claim_session_run(input("s1", "run_1"), 1, lock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_NE(format_store_error(r.error()).find(lock.string()), std::string::npos) << format_store_error(r.error());
  // Nothing of the refused claim stays.
  auto db = raw_db(dir / "sessions.db");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM session_run_inputs"), 0);
}

}  // namespace
}  // namespace zavik::runtime::test
