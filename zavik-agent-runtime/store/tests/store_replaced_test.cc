// The store file changed under an open store by another process: truncated, removed, or
// replaced by renaming another database over its path. No write may then report success, since
// whatever it writes goes to a file nobody will open again; reads of what is cached may go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "store_support.h"

namespace zavik::runtime::test {
namespace {

namespace fs = std::filesystem;

// One write of each shape the store uses: a BEGIN IMMEDIATE transaction, a single statement,
// and a single statement that changes an existing row.
struct Write {
  const char* what;
  std::function<std::expected<void, StoreError>(SessionStore&)> run;
};

const Write kWrites[] = {
    {"event append",
     [](SessionStore& s) -> std::expected<void, StoreError> {
       auto r = s.append_runtime_event("s1", "run_1", "run.step", json::Value());
       if (!r) return std::unexpected(r.error());
       return {};
     }},
    {"new session row", [](SessionStore& s) { return s.ensure_session_row("s2"); }},
    {"transcript", [](SessionStore& s) { return s.save_session_messages("s1", {}); }},
};

struct Change {
  const char* what;
  std::function<void(const fs::path& store, const fs::path& dir)> apply;
};

const Change kChanges[] = {
    {"truncated to 0 bytes", [](const fs::path& p, const fs::path&) { fs::resize_file(p, 0); }},
    {"truncated below its header", [](const fs::path& p, const fs::path&) { fs::resize_file(p, 50); }},
    {"removed", [](const fs::path& p, const fs::path&) { fs::remove(p); }},
    {"another database renamed over it",
     [](const fs::path& p, const fs::path& dir) {
       const fs::path other = dir / "other.db";
       {
         auto db = raw_db(other);
         exec(db, "CREATE TABLE t(x)");
       }
       fs::rename(other, p);
     }},
};

TEST(StoreReplaced, NoWriteSucceedsOnceTheFileIsNotTheOneOpen) {
  for (const Change& change : kChanges) {
    for (const Write& write : kWrites) {
      SCOPED_TRACE(std::string(change.what) + ", " + write.what);
      TempDir dir;
      const fs::path path = dir / "sessions.db";
      auto store = open_store(path);
      ASSERT_NE(store, nullptr);
      ASSERT_TRUE(store->ensure_session_row("s1"));
      ASSERT_TRUE(store->append_runtime_event("s1", "run_1", "run.step", json::Value()));

      change.apply(path, dir.path());
      auto r = write.run(*store);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), StoreErrorKind::Sqlite);
      EXPECT_EQ(format_store_error(r.error()), sqlite::kFileReplacedMessage);
      // Every later write is refused as well, the unchanged ones included.
      auto again = store->ensure_session_row("s3");
      ASSERT_FALSE(again);
      EXPECT_EQ(format_store_error(again.error()), sqlite::kFileReplacedMessage);
    }
  }
}

TEST(StoreReplaced, AnUnchangedFileKeepsEveryWrite) {
  TempDir dir;
  const fs::path path = dir / "sessions.db";
  auto store = open_store(path);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->ensure_session_row("s1"));
  // Growing and a checkpoint that shrinks nothing below the header are normal life.
  for (int i = 0; i < 3; ++i) {
    for (const Write& write : kWrites) EXPECT_TRUE(write.run(*store)) << write.what;
  }
  auto db = raw_db(path);
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  for (const Write& write : kWrites) EXPECT_TRUE(write.run(*store)) << write.what;
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM runtime_events"), 4);
}

}  // namespace
}  // namespace zavik::runtime::test
