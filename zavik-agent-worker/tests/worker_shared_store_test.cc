// Several workers started at the same moment on one session store, as a host restarting its
// workers may do: every start must succeed, whether the store is new or already holds data,
// and the preflight must leave exactly one backup and no temporary copy behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "worker_process.h"
#include "zavik/runtime/sqlite.h"

namespace zavik::worker::testing {
namespace {

namespace fs = std::filesystem;

// Names in the store's folder other than the sandbox's own files.
std::vector<std::string> store_side_files(const WorkerSandbox& sb) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(sb.dir)) {
    std::string name = e.path().filename().string();
    if (name != "project" && name != "auth-token") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Starts `count` workers on the sandbox's store together: all are spawned first, then each is
// sent its first line, so their preflights overlap.
void start_together(const WorkerSandbox& sb, int count) {
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  for (int i = 0; i < count; ++i) workers.push_back(std::make_unique<WorkerProcess>(std::vector<std::string>{}, sb.env));
  for (auto& w : workers) ASSERT_TRUE(w->write_line(sb.initialize_line()));
  for (auto& w : workers) {
    auto reply = w->read_frame();
    w->close_stdin();
    const int code = w->wait_exit();
    const std::string err = w->stderr_text();
    ASSERT_TRUE(reply.has_value()) << "exit " << code << ": " << err;
    EXPECT_NE(reply->find(R"("result":)"), std::string::npos) << *reply;
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(err, "");
  }
}

// Adds about `bytes` of rows to the store, so that copying it for the backup takes a while.
void grow_store(const fs::path& store, std::size_t bytes) {
  auto db = runtime::sqlite::Db::open(store).value();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE IF NOT EXISTS filler(data TEXT)").has_value());
  const std::string row(64 * 1024, 'f');
  for (std::size_t done = 0; done < bytes; done += row.size()) {
    ASSERT_TRUE(db.execute("INSERT INTO filler(data) VALUES(?1)", row).has_value());
  }
}

TEST(WorkerSharedStore, WorkersStartedTogetherAllStart) {
  struct Case {
    int workers;
    int rounds;
  };
  for (const Case c : {Case{2, 8}, Case{8, 3}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers");
    WorkerSandbox sb;
    const std::vector<std::string> expected = {"sessions.artifact-staging", "sessions.continuation.key",
                                               "sessions.db", "sessions.db-shm",
                                               "sessions.db-wal", "sessions.preflight.bak",
                                               "sessions.preflight.lock", "sessions.projection.db",
                                               "sessions.projection.db-shm", "sessions.projection.db-wal"};
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("fresh store, round " + std::to_string(round));
      for (const std::string& name : store_side_files(sb)) fs::remove_all(sb.dir / name);
      start_together(sb, c.workers);
      if (::testing::Test::HasFatalFailure()) return;
      // WAL companions may or may not outlive the last connection; everything else is fixed.
      for (const std::string& name : store_side_files(sb)) {
        EXPECT_NE(std::find(expected.begin(), expected.end(), name), expected.end()) << name;
      }
      EXPECT_TRUE(fs::exists(sb.dir / "sessions.preflight.bak"));
    }
    grow_store(sb.store, 4 << 20);
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("existing store, round " + std::to_string(round));
      start_together(sb, c.workers);
      if (::testing::Test::HasFatalFailure()) return;
      for (const std::string& name : store_side_files(sb)) {
        EXPECT_NE(std::find(expected.begin(), expected.end(), name), expected.end()) << name;
      }
      // The backup is a whole copy of the grown store.
      EXPECT_GT(fs::file_size(sb.dir / "sessions.preflight.bak"), std::uintmax_t{4} << 20);
    }
  }
}

}  // namespace
}  // namespace zavik::worker::testing
