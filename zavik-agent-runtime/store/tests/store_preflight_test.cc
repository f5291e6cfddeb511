// The worker's start-up of its store: backup, open, integrity check, and what stays on disk.
#include <gtest/gtest.h>

#include "store_support.h"
#include "zavik/runtime/store_preflight.h"

namespace zavik::runtime::test {
namespace {

// Runs the preflight with the shared fingerprint and worker. The project defaults to kProject, so
// a test can pass another one to force a binding refusal.
std::expected<std::shared_ptr<SessionStore>, StorePreflightError> start(const std::filesystem::path& path,
                                                                        std::string_view project = kProject) {
  return preflight_session_store(path, project, kFingerprint, kWorker);
}

std::string binding_in(const std::filesystem::path& path) {
  auto db = raw_db(path);
  return query_text(db, "SELECT schema_version || '|' || project_id FROM store_binding").value_or("<none>");
}

// Only the last extension is replaced, and a name without one gets the suffix appended. For
// "/data/a.b.db" only ".db" is dropped, so the inner ".b" stays part of the stem.
TEST(StorePreflight, SideFileNamesReplaceTheExtension) {
  EXPECT_EQ(preflight_backup_path("/data/sessions.db"), "/data/sessions.preflight.bak");
  EXPECT_EQ(preflight_backup_path("/data/sessions"), "/data/sessions.preflight.bak");
  EXPECT_EQ(path_with_extension("/data/a.b.db", "projection.db"), "/data/a.b.projection.db");
  EXPECT_EQ(path_with_extension("/data/sessions.db", "artifact-staging"), "/data/sessions.artifact-staging");
}

TEST(StorePreflight, NewStoreIsBackedUpAfterCreation) {
  TempDir dir;
  const auto path = dir / "state" / "sessions.db";
  auto store = start(path);
  ASSERT_TRUE(store.has_value());
  // The backup's binding reads schema version 4, so it is a copy of the store taken after the new
  // store was created.
  EXPECT_EQ(binding_in(dir / "state" / "sessions.preflight.bak"), "4|" + std::string(kProject));
  // The temporary copy must be gone once preflight returns.
  EXPECT_FALSE(std::filesystem::exists(dir / "state" / "sessions.preflight.bak.tmp"));
}

TEST(StorePreflight, ExistingStoreIsBackedUpAsItWasBeforeMigration) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  // A store at schema version 2, so the backup can be told apart from the migrated live file.
  write_legacy_store(path, "2");
  write_file(dir / "sessions.preflight.bak", "stale backup");
  write_file(dir / "sessions.preflight.bak.tmp", "left by an interrupted start");
  write_file(dir / "sessions.preflight.bak.tmp-0190a1b2", "left by another interrupted start");
  // This name shares the prefix but is neither ".tmp" nor ".tmp-" plus a suffix; the test expects
  // such a file to survive.
  write_file(dir / "sessions.preflight.bak.tmpfile", "not ours");
  auto store = start(path);
  ASSERT_TRUE(store.has_value()) << store.error().store.text();
  // The backup holds version 2 while the live store holds 4. So the backup was taken before
  // migration and replaced the stale one.
  EXPECT_EQ(binding_in(dir / "sessions.preflight.bak"), "2|" + std::string(kProject));
  EXPECT_EQ(binding_in(path), "4|" + std::string(kProject));
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions.preflight.bak.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions.preflight.bak.tmp-0190a1b2"));
  EXPECT_TRUE(std::filesystem::exists(dir / "sessions.preflight.bak.tmpfile"));
  // A lock file beside the store stays after a successful start.
  EXPECT_TRUE(std::filesystem::exists(dir / "sessions.preflight.lock"));
}

TEST(StorePreflight, RefusedBindingKeepsTheLastGoodBackup) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  ASSERT_TRUE(start(path).has_value());
  const std::string good = read_file(dir / "sessions.preflight.bak");
  ASSERT_FALSE(good.empty());

  // Same path, different project: the binding written by the first start names kProject, so this
  // start is refused.
  auto refused = start(path, "project_beta");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StorePreflightError::Kind::Store);
  EXPECT_EQ(format_store_error(refused.error().store), "session store binding does not match worker scope");
  // Byte-for-byte equality shows the refused start never overwrote the backup from the first
  // start.
  EXPECT_EQ(read_file(dir / "sessions.preflight.bak"), good);
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions.preflight.bak.tmp"));
}

TEST(StorePreflight, UnreadableStoreKeepsTheLastGoodBackup) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  write_file(dir / "sessions.preflight.bak", "last good copy");
  // 4096 bytes of 'z' are not a SQLite header, so opening fails with a Sqlite-kind error before
  // any backup is taken.
  write_file(path, std::string(4096, 'z'));
  auto refused = start(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StorePreflightError::Kind::Store);
  EXPECT_EQ(refused.error().store.kind(), StoreErrorKind::Sqlite);
  EXPECT_EQ(read_file(dir / "sessions.preflight.bak"), "last good copy");
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions.preflight.bak.tmp"));
}

TEST(StorePreflight, BackupThatCannotBeReplacedIsReportedApart) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  // A non-empty directory at the backup path cannot be renamed over by a file. This failure is
  // reported as BackupNotReplaceable, not as a Store error.
  std::filesystem::create_directories(dir / "sessions.preflight.bak" / "occupied");
  auto refused = start(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StorePreflightError::Kind::BackupNotReplaceable);
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions.preflight.bak.tmp"));
}

}  // namespace
}  // namespace zavik::runtime::test
