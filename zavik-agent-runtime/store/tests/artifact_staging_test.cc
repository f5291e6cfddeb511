// Artifact staging against real files and a real staging.db in a scratch folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scratch_folder.h"
#include "zavik/runtime/artifact_staging.h"

namespace zavik::runtime {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

constexpr const char* kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Reinterprets the characters of `s` as unsigned bytes without copying, so the span is only usable
// while the storage behind `s` lives; every caller passes a literal or a string that outlives the
// call.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every entry of a folder by name, so tests can see that nothing (temporary files included)
// was left behind.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  // Errors are collected in `ec` instead of thrown, so a folder that was never created reads as an
  // empty list; several tests call this on "dest" after a failed adoption that may not have
  // created it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  // Sorted so results compare equal to a vector literal regardless of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh scratch folder with its own staging root at
// scratch/"sessions.artifact-staging"; `staging_` is declared after `scratch_`, so it is destroyed
// before the scratch folder.
class ArtifactStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_artifact_staging(scratch_ / "sessions.artifact-staging");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    staging_ = *opened;
  }

  // On failure the EXPECT records the error and a default StagedArtifact comes back, so the test
  // keeps running with an empty id rather than crashing on `value()`.
  StagedArtifact stage(std::string_view bytes) {
    auto staged = staging_->stage_artifact(bytes_of(bytes));
    EXPECT_TRUE(staged.has_value()) << staged.error().text();
    return staged.value_or(StagedArtifact{});
  }

  // The staged file sits directly in the staging root as "<artifact_id>.staged"; the row's
  // staged_path is compared against this exact string below.
  fs::path staged_file(const StagedArtifact& a) const { return staging_->root() / (a.artifact_id + ".staged"); }

  // Adopts into `folder` below the scratch folder, which stands in for the project root.
  std::expected<fs::path, ArtifactError> adopt(std::string_view id, const fs::path& folder, std::string_view name) {
    return staging_->adopt_staged_artifact(id, scratch_.path(), folder, name);
  }

  // Opens a new connection on every call, separate from the one inside `staging_`, so it sees only
  // committed rows; `value()` throws if the database cannot be opened.
  sqlite::Db db() const { return sqlite::Db::open(staging_->root() / "staging.db").value(); }

  // NULL in adopted_path means "not adopted yet" and comes back as nullopt; the row itself is
  // assumed to exist.
  std::optional<std::string> adopted_path(const std::string& id) const {
    auto d = db();
    auto row = d.query_row("SELECT adopted_path FROM artifact_staging WHERE artifact_id = ?1", id);
    return row->optional_text(0).value();
  }

  // Millisecond creation time of the row, used by tests as an exact sweep cutoff.
  std::int64_t created_at(const std::string& id) const {
    auto d = db();
    return d.query_row("SELECT created_at_ms FROM artifact_staging WHERE artifact_id = ?1", id)
        ->integer(0)
        .value();
  }

  ScratchFolder scratch_;
  std::shared_ptr<ArtifactStaging> staging_;
};

TEST_F(ArtifactStagingTest, StagingWritesTheFileAndItsRow) {
  const StagedArtifact a = stage("hello");
  const StagedArtifact b = stage("hello");
  const StagedArtifact empty = stage("");
  EXPECT_EQ(a.sha256, kHelloSha);
  EXPECT_EQ(b.sha256, kHelloSha);
  EXPECT_EQ(empty.sha256, kEmptySha);
  // Identical bytes still get distinct ids: staging does not deduplicate by content.
  EXPECT_NE(a.artifact_id, b.artifact_id);
  // 41 characters in all: the 9-character "artifact_" prefix plus 32 more.
  EXPECT_EQ(a.artifact_id.size(), 41u);
  EXPECT_EQ(a.artifact_id.rfind("artifact_", 0), 0u);
  EXPECT_EQ(read_file(staged_file(a)), "hello");
  EXPECT_EQ(read_file(staged_file(empty)), "");
  // Checked separately so an empty artifact is shown to produce a real file, not just an empty
  // read.
  EXPECT_TRUE(fs::exists(staged_file(empty)));

  auto d = db();
  auto row = d.query_row("SELECT sha256, staged_path, adopted_path FROM artifact_staging WHERE artifact_id = ?1",
                         a.artifact_id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->text(0).value(), kHelloSha);
  EXPECT_EQ(row->text(1).value(), staged_file(a).string());
  // adopted_path stays NULL until a successful adoption writes it.
  EXPECT_TRUE(row->is_null(2));
  // Only the three staged files and the database (with its WAL companions) are in the root.
  for (const std::string& name : entries(staging_->root())) {
    EXPECT_TRUE(name.ends_with(".staged") || name.rfind("staging.db", 0) == 0) << name;
  }
}

TEST_F(ArtifactStagingTest, AdoptThenAdoptAgainThenElsewhere) {
  const StagedArtifact a = stage("hello");
  const fs::path project = scratch_ / "project";
  fs::create_directory(project);
  const fs::path dest = project / "artifacts" / "agent-kernel";

  auto first = staging_->adopt_staged_artifact(a.artifact_id, project, "artifacts/agent-kernel", "a--summary.md");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The result is the canonical path of the destination, not the path as passed.
  EXPECT_EQ(*first, fs::canonical(dest) / "a--summary.md");
  EXPECT_EQ(read_file(*first), "hello");
  // Adoption consumes the staged file; the only copy is now at the destination.
  EXPECT_FALSE(fs::exists(staged_file(a)));
  EXPECT_EQ(adopted_path(a.artifact_id), first->string());
  // Exactly one entry: adoption leaves no temporary file beside the target.
  EXPECT_EQ(entries(dest), std::vector<std::string>{"a--summary.md"});

  // The same place again answers from the row without touching any file.
  fs::remove(*first);
  auto again = staging_->adopt_staged_artifact(a.artifact_id, project, "artifacts/agent-kernel", "a--summary.md");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE(fs::exists(*first));

  // A different name for an already adopted artifact is refused, and nothing is written there.
  auto elsewhere = staging_->adopt_staged_artifact(a.artifact_id, project, "artifacts/agent-kernel", "other.md");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().kind(), ArtifactErrorKind::AlreadyAdopted);
  EXPECT_EQ(elsewhere.error().text(), "artifact was already adopted under another path");
  EXPECT_FALSE(fs::exists(dest / "other.md"));
}

// Paths are recorded as text with invalid UTF-8 replaced; adopting again at the same place must
// still be recognised as the same place.
TEST_F(ArtifactStagingTest, AdoptAgainUnderANameThatIsNotUtf8) {
  // Invalid bytes in the name, in the folder, and incomplete multi-byte sequences in both.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dest", "a\xff.txt"}, {"d\xfe\xfe", "b.txt"}, {"\xc3", "\xe2\x82"}};
  for (const auto& [folder, name] : cases) {
    const StagedArtifact a = stage("hello");
    auto first = adopt(a.artifact_id, folder, name);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // The returned path keeps the raw bytes, even though the row stores them as replaced text.
    EXPECT_EQ(*first, scratch_ / folder / name);
    EXPECT_EQ(read_file(*first), "hello");
    auto again = adopt(a.artifact_id, folder, name);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *first);
    auto elsewhere = adopt(a.artifact_id, folder, "other.txt");
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().kind(), ArtifactErrorKind::AlreadyAdopted);
  }
}

TEST_F(ArtifactStagingTest, NamesThatWouldLeaveTheFolderAreRefusedBeforeLookup) {
  // Every case uses an unknown id, so getting InvalidPath rather than UnknownArtifact shows the
  // path is checked first. The NUL case needs the explicit length 3, since a bare literal would
  // stop at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dest", ""}, {"dest", "."}, {"dest", ".."}, {"dest", "a/b"}, {"dest", "../escape"},
      {"dest", "/abs"}, {"dest", "a\\b"}, {"dest", "..\\escape"}, {"dest", std::string("a\0b", 3)},
      {"dest", "dir/"},
      // The folder is relative to the root and never climbs out of it.
      {"..", "x.txt"}, {"../dest", "x.txt"}, {"dest/../../x", "x.txt"}, {"./dest", "x.txt"},
      {"/tmp/dest", "x.txt"}, {scratch_.path().string(), "x.txt"}, {"de\\st", "x.txt"},
  };
  for (const auto& [folder, name] : cases) {
    SCOPED_TRACE(folder + " | " + name);
    auto r = adopt("artifact_unknown", folder, name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ArtifactErrorKind::InvalidPath);
    EXPECT_EQ(r.error().text(), "artifact path is invalid");
  }
  EXPECT_FALSE(fs::exists(scratch_ / "dest"));  // refused before anything was created
}

// Unlike the refused paths above, a valid path creates its folders before the id is looked up, so
// the folder remains while no file is written.
TEST_F(ArtifactStagingTest, UnknownArtifactLeavesTheFolderCreated) {
  const fs::path dest = scratch_ / "made" / "here";
  auto r = adopt("artifact_0000", "made/here", "x.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ArtifactErrorKind::UnknownArtifact);
  EXPECT_EQ(r.error().text(), "artifact is unknown");
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(entries(dest).empty());
}

TEST_F(ArtifactStagingTest, StagedFileChangedAfterStaging) {
  const StagedArtifact a = stage("hello");
  // Same length, different bytes: only the hash check at adoption can catch this.
  write_file(staged_file(a), "HELLO");
  const fs::path dest = scratch_ / "dest";
  auto r = adopt(a.artifact_id, "dest", "x.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ArtifactErrorKind::HashMismatch);
  EXPECT_EQ(r.error().text(), "artifact bytes do not match the staged hash");
  // The row stays unadopted and the staged file is kept, so nothing changed on failure.
  EXPECT_EQ(adopted_path(a.artifact_id), std::nullopt);
  EXPECT_TRUE(entries(dest).empty());
}

TEST_F(ArtifactStagingTest, ExistingTargets) {
  const fs::path dest = scratch_ / "dest";
  fs::create_directories(dest);
  const fs::path outside = scratch_ / "outside.txt";
  write_file(outside, "hello");

  // Each case plants a different kind of entry at the target before adopting onto it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // creates the entry at the target
    std::optional<ArtifactErrorKind> error;     // none: adopted, the entry kept
  };
  const std::vector<Case> cases = {
      {"same bytes", [](const fs::path& p) { write_file(p, "hello"); }, std::nullopt},
      {"other bytes", [](const fs::path& p) { write_file(p, "jello"); }, ArtifactErrorKind::HashMismatch},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, ArtifactErrorKind::InvalidPath},
      {"link to a file with the same bytes", [&](const fs::path& p) { fs::create_symlink(outside, p); },
       ArtifactErrorKind::InvalidPath},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(scratch_ / "nowhere", p); },
       ArtifactErrorKind::InvalidPath},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ArtifactErrorKind::InvalidPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh artifact per case; naming the target after its id keeps the cases from colliding in
    // the shared "dest" folder.
    const StagedArtifact a = stage("hello");
    const fs::path target = dest / (a.artifact_id + ".txt");
    c.make(target);
    struct stat before {};
    // `lstat` rather than `stat`, so for links the link itself is compared and not what it points
    // to.
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);
    auto r = adopt(a.artifact_id, "dest", target.filename().string());
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // the existing entry is never replaced
    // Only a regular file holding the same bytes counts as already adopted; the existing file is
    // kept and the staged copy is dropped.
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, target);
      EXPECT_FALSE(fs::exists(staged_file(a)));
      EXPECT_EQ(adopted_path(a.artifact_id), target.string());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
      // On every refusal the staged file survives, so the artifact can still be adopted elsewhere.
      EXPECT_TRUE(fs::exists(staged_file(a)));
      EXPECT_EQ(adopted_path(a.artifact_id), std::nullopt);
    }
  }
  // The link cases never wrote through to the file they point at.
  EXPECT_EQ(read_file(outside), "hello");
  for (const std::string& name : entries(dest)) EXPECT_EQ(name.rfind(".tmp", 0), std::string::npos) << name;
}

// A root reached through a link is resolved to its canonical folder, unlike links below the root,
// which the next test shows are refused.
TEST_F(ArtifactStagingTest, ARootGivenThroughALinkLandsInItsCanonicalFolder) {
  const fs::path real = scratch_ / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, scratch_ / "alias");
  const StagedArtifact a = stage("hello");
  auto r = staging_->adopt_staged_artifact(a.artifact_id, scratch_ / "alias", "out", "x.txt");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, real / "out" / "x.txt");
  // The recorded path is the canonical one, so the alias counts as the same place.
  auto again = staging_->adopt_staged_artifact(a.artifact_id, scratch_ / "alias", "out", "x.txt");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, real / "out" / "x.txt");

  // A root that does not exist fails with Io: folders below the root are created, the root itself
  // never is.
  auto missing = staging_->adopt_staged_artifact(a.artifact_id, scratch_ / "absent", "out", "x.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ArtifactErrorKind::Io);
  EXPECT_FALSE(fs::exists(scratch_ / "absent"));  // the root itself is never created
}

// A repository can ship links inside the project; adoption must neither follow them nor create
// anything where they point, whichever folder on the way is the link.
TEST_F(ArtifactStagingTest, LinksBelowTheProjectRootAreRefused) {
  const fs::path outside = scratch_ / "outside";
  struct Case {
    const char* name;
    std::function<void(const fs::path& project)> plant;
  };
  const std::vector<Case> cases = {
      {"destination folder is a link out",
       [&](const fs::path& p) {
         fs::create_directories(p / "artifacts");
         fs::create_directory_symlink(outside, p / "artifacts" / "agent-kernel");
       }},
      {"intermediate folder is a link out", [&](const fs::path& p) { fs::create_directory_symlink(outside, p / "artifacts"); }},
      {"dangling link to a folder that does not exist yet",
       [&](const fs::path& p) { fs::create_directory_symlink(outside / "new", p / "artifacts"); }},
      {"link to a folder inside the project",
       [&](const fs::path& p) {
         fs::create_directories(p / "elsewhere");
         // A link that stays inside the project is refused too: it is refused for being a link,
         // whatever its target.
         fs::create_directory_symlink(p / "elsewhere", p / "artifacts");
       }},
      {"file in place of a folder", [&](const fs::path& p) { write_file(p / "artifacts", "x"); }},
  };
  // A numbered project per case, so the planted links of one case cannot affect the next.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreated each round and removed at the end, so "outside" starts empty for every case.
    fs::create_directories(outside);
    const fs::path project = scratch_ / ("project" + std::to_string(round++));
    fs::create_directories(project);
    c.plant(project);
    const StagedArtifact a = stage("hello");

    auto r = staging_->adopt_staged_artifact(a.artifact_id, project, "artifacts/agent-kernel", "a--x.desktop");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ArtifactErrorKind::InvalidPath);
    EXPECT_EQ(r.error().text(), "artifact path is invalid");
    EXPECT_TRUE(entries(outside).empty());
    // Checks the inside-link case: nothing was created through the link in its target.
    EXPECT_FALSE(fs::exists(project / "elsewhere" / "agent-kernel"));
    EXPECT_TRUE(fs::exists(staged_file(a)));
    EXPECT_EQ(adopted_path(a.artifact_id), std::nullopt);
    fs::remove_all(outside);
  }
}

TEST_F(ArtifactStagingTest, RowsNeverPointAtFilesOutsideTheRoot) {
  const fs::path victim = scratch_ / "victim.txt";
  write_file(victim, "hello");
  {
    auto d = db();
    // A row with a plausible id whose staged_path names a file outside the root.
    ASSERT_TRUE(d.execute("INSERT INTO artifact_staging(artifact_id, sha256, staged_path, created_at_ms) "
                          "VALUES(?1, ?2, ?3, 0)",
                          "artifact_planted", kHelloSha, victim.string())
                    .has_value());
    // A row whose id itself climbs out of the root.
    ASSERT_TRUE(d.execute("INSERT INTO artifact_staging(artifact_id, sha256, staged_path, created_at_ms) "
                          "VALUES(?1, ?2, ?3, 0)",
                          "../victim.txt", kHelloSha, victim.string())
                    .has_value());
  }
  // The source is taken from the root and the id, not from staged_path, so the victim is never
  // read.
  auto planted = adopt("artifact_planted", "dest", "x.txt");
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().kind(), ArtifactErrorKind::Io);  // its own staged file is missing
  auto climbing = adopt("../victim.txt", "dest", "x.txt");
  ASSERT_FALSE(climbing.has_value());
  // An id containing ".." is rejected as a path before any file is touched.
  EXPECT_EQ(climbing.error().kind(), ArtifactErrorKind::InvalidPath);

  // Both planted rows have created_at_ms 0 and the cutoff is inclusive, so a cutoff of 0 sweeps
  // both; the victim file survives, so the sweep removes nothing outside the root.
  auto swept = staging_->sweep_unadopted_artifacts(0);
  ASSERT_TRUE(swept.has_value()) << swept.error().text();
  EXPECT_EQ(*swept, 2u);
  EXPECT_EQ(read_file(victim), "hello");
}

TEST_F(ArtifactStagingTest, StagedFileDeletedByHand) {
  const StagedArtifact a = stage("hello");
  fs::remove(staged_file(a));
  auto r = adopt(a.artifact_id, "dest", "x.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ArtifactErrorKind::Io);
  // The message is the system text for ENOENT, passed through unchanged.
  EXPECT_EQ(r.error().text(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  // The row is swept even though its file is already gone, and it still counts as one.
  auto swept = staging_->sweep_unadopted_artifacts(static_cast<std::uint64_t>(created_at(a.artifact_id)));
  ASSERT_TRUE(swept.has_value());
  EXPECT_EQ(*swept, 1u);
}

TEST_F(ArtifactStagingTest, SweepCutoffBoundary) {
  const StagedArtifact a = stage("hello");
  const StagedArtifact adopted = stage("kept");
  ASSERT_TRUE(adopt(adopted.artifact_id, "dest", "kept.txt").has_value());
  const auto created = static_cast<std::uint64_t>(created_at(a.artifact_id));
  // Guards `created - 1` below from wrapping to UINT64_MAX.
  ASSERT_GT(created, 0u);

  // Cutoff one millisecond before creation sweeps nothing; at creation time it sweeps the row, so
  // the cutoff is inclusive.
  auto none = staging_->sweep_unadopted_artifacts(created - 1);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(fs::exists(staged_file(a)));

  auto one = staging_->sweep_unadopted_artifacts(created);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 1u);
  EXPECT_FALSE(fs::exists(staged_file(a)));
  auto d = db();
  EXPECT_EQ(d.query_row("SELECT COUNT(*) FROM artifact_staging")->integer(0).value(), 1);  // the adopted row

  // INT64_MAX is the largest cutoff accepted.
  auto all = staging_->sweep_unadopted_artifacts(static_cast<std::uint64_t>(INT64_MAX));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, 0u);  // adopted rows are never swept

  // 2^63 is one past INT64_MAX, and this cutoff is refused with an error rather than swept.
  auto too_big = staging_->sweep_unadopted_artifacts(std::uint64_t{1} << 63);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text(), "artifact path is invalid");
}

// Another connection (a second worker on the same store) holding the write lock for a while:
// adoption and sweep wait for it within the busy timeout instead of failing at once.
TEST_F(ArtifactStagingTest, WritesWaitForAnotherConnectionsLock) {
  const StagedArtifact adopted = stage("hello");
  const StagedArtifact swept = stage("gone");
  // Step 0 has adoption wait on the lock, step 1 has the sweep wait on it.
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step == 0 ? "adopt" : "sweep");
    std::promise<void> locked;
    std::thread holder([&] {
      auto other = db();
      auto tx = sqlite::Transaction::begin_immediate(other);
      // Set before the ASSERT, so the main thread is released even if the transaction failed to
      // begin and never waits forever.
      locked.set_value();
      ASSERT_TRUE(tx.has_value());
      // The lock is held for 300 ms, while the main thread's write has to wait for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(tx->commit().has_value());
    });
    locked.get_future().wait();
    if (step == 0) {
      auto r = adopt(adopted.artifact_id, "dest", "x.txt");
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      auto r = staging_->sweep_unadopted_artifacts(static_cast<std::uint64_t>(created_at(swept.artifact_id)));
      EXPECT_TRUE(r.has_value()) << r.error().text();
    }
    holder.join();
  }
  EXPECT_EQ(adopted_path(adopted.artifact_id), (scratch_ / "dest" / "x.txt").string());
  EXPECT_FALSE(fs::exists(staged_file(swept)));
}

// Caps the size of any file this process writes, so a write past it fails (EFBIG) even for a
// privileged user; restored on scope exit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Going over RLIMIT_FSIZE sends SIGXFSZ, which by default ends the process; with it ignored,
    // the write fails with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Only the soft limit is lowered; the hard limit is kept, so the destructor can raise the soft
    // limit back to the saved value.
    rlimit capped = saved_;
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ArtifactStagingTest, FailedWritesLeaveNoFileBehind) {
  // 64 KiB against a 1024-byte cap, so a write fails partway through the file.
  const std::string big(64 * 1024, 'b');
  {
    FileSizeLimit limit(1024);
    auto r = staging_->stage_artifact(bytes_of(big));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ArtifactErrorKind::Io);
    EXPECT_EQ(r.error().io_error(), std::errc::file_too_large);
  }
  // After the failed stage only database files remain: the partial staged file was removed.
  for (const std::string& name : entries(staging_->root())) EXPECT_EQ(name.rfind("staging.db", 0), 0u) << name;

  // Staged outside the cap, so only the adoption below runs into it.
  const StagedArtifact a = stage(big);
  const fs::path dest = scratch_ / "dest";
  {
    FileSizeLimit limit(1024);
    auto r = adopt(a.artifact_id, "dest", "big.bin");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ArtifactErrorKind::Io);
  }
  // The failed copy into "dest" left no partial file, and the row was not marked adopted.
  EXPECT_TRUE(entries(dest).empty());
  EXPECT_EQ(adopted_path(a.artifact_id), std::nullopt);
  // Nothing partial blocks the next attempt.
  auto retried = adopt(a.artifact_id, "dest", "big.bin");
  ASSERT_TRUE(retried.has_value()) << retried.error().text();
  EXPECT_EQ(read_file(*retried), big);
}

TEST_F(ArtifactStagingTest, StageWhoseRowCannotBeWrittenRemovesItsFile) {
  // Dropping the table makes the row insert fail after the file has been written.
  ASSERT_TRUE(db().execute_batch("DROP TABLE artifact_staging").has_value());
  auto r = staging_->stage_artifact(bytes_of("hello"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ArtifactErrorKind::Sqlite);
  // The file written before the failed insert is gone, so no file exists without its row.
  for (const std::string& name : entries(staging_->root())) EXPECT_EQ(name.rfind("staging.db", 0), 0u) << name;
}

TEST(ArtifactStagingOpen, Failures) {
  ScratchFolder scratch;
  write_file(scratch / "file", "x");
  // A staging root below a regular file cannot be created, which gives Io.
  auto under_file = open_artifact_staging(scratch / "file" / "staging");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind(), ArtifactErrorKind::Io);

  fs::create_directories(scratch / "bad");
  // 4096 bytes that are not a valid database header; the error text is the library's own message.
  write_file(scratch / "bad" / "staging.db", std::string(4096, 'z'));
  auto not_db = open_artifact_staging(scratch / "bad");
  ASSERT_FALSE(not_db.has_value());
  EXPECT_EQ(not_db.error().kind(), ArtifactErrorKind::Sqlite);
  EXPECT_EQ(not_db.error().text(), "file is not a database");

  // Reopening keeps what was staged.
  std::string id;
  {
    // The first staging is closed at the end of this scope, before the second open.
    auto first = open_artifact_staging(scratch / "good");
    ASSERT_TRUE(first.has_value());
    id = (*first)->stage_artifact(bytes_of("abc")).value().artifact_id;
  }
  auto second = open_artifact_staging(scratch / "good");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE((*second)->adopt_staged_artifact(id, scratch.path(), "dest", "abc.txt").has_value());
}

TEST(ArtifactStagingFolder, BesideTheStore) {
  // The store's ".db" extension is replaced, or the suffix is appended when there is none: both
  // give "sessions.artifact-staging".
  EXPECT_EQ(artifact_staging_folder("/data/sessions.db"), fs::path("/data/sessions.artifact-staging"));
  EXPECT_EQ(artifact_staging_folder("/data/sessions"), fs::path("/data/sessions.artifact-staging"));
}

TEST(ArtifactSweepCutoff, OneDayEarlierOrZero) {
  // The cutoff is now minus 86400000 ms (one day), floored at 0: 86400001 gives 1, and anything up
  // to 86400000 gives 0 instead of wrapping.
  EXPECT_EQ(artifact_sweep_cutoff(0), 0u);
  EXPECT_EQ(artifact_sweep_cutoff(86399999), 0u);
  EXPECT_EQ(artifact_sweep_cutoff(86400000), 0u);
  EXPECT_EQ(artifact_sweep_cutoff(86400001), 1u);
  EXPECT_EQ(artifact_sweep_cutoff(UINT64_MAX), UINT64_MAX - 86400000);
}

}  // namespace
}  // namespace zavik::runtime
