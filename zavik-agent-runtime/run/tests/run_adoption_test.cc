// Artifact adoption: the checks made before anything is staged, the adopted file's name and
// place, the artifact.adopted record, and adoption inside a run. Real session store, staging
// database and project folder in a scratch folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "json/writer.h"
#include "run_support.h"
#include "zavik/runtime/artifact_adoption.h"
#include "zavik/runtime/artifact_staging.h"

namespace zavik::runtime {
namespace {

namespace fs = std::filesystem;
using testing::call_item;
using testing::done_item;
using testing::event_trail;
using testing::find_event;
using testing::payload_text;
using testing::RunFixture;
using testing::ScriptedCall;
using testing::ScriptedToolCall;
using testing::text_item;

// Builds an ArtifactRef that agrees with its bytes. The bytes' sha256 is both the digest field and
// the end of the storage URI, byte_length is their count, and the preview is a base64 data URI of
// the same bytes. The cases below each break one of these on purpose.
ArtifactRef artifact(std::string id, std::string name, const std::string& bytes) {
  const std::string sha = base::sha256_hex(bytes);
  ResourceRef resource;
  resource.resource_id = "res_" + id;
  resource.storage_uri = "zavik-resource://sha256/" + sha;
  resource.sha256 = sha;
  resource.mime_type = "text/markdown";
  resource.byte_length = bytes.size();
  resource.preview_uri = "data:text/markdown;base64," + base::base64_encode(bytes);
  return ArtifactRef{std::move(id), std::move(name), std::move(resource)};
}

// Tool output whose structured result lists the given artifacts; the content text plays no part in
// adoption here.
ToolOutput output_with(std::vector<ArtifactRef> artifacts) {
  ToolOutput output;
  output.content = "made";
  output.structured = StructuredToolResult{};
  output.structured->artifacts = std::move(artifacts);
  return output;
}

class AdoptionTest : public ::testing::Test {
 protected:
  // The project folder and the staging folder both sit in the fixture's scratch area next to the
  // session store, so each test starts with no artifacts and no staged rows.
  void SetUp() override {
    project_ = f_.store_path().parent_path() / "project";
    fs::create_directory(project_);
    auto staging = open_artifact_staging(artifact_staging_folder(f_.store_path()));
    ASSERT_TRUE(staging.has_value());
    staging_ = *staging;
  }

  // Wires this test's staging and project folder into the fixture's runtime. f_.runtime() alone
  // has neither, and the no-staging test depends on that.
  AgentRuntime runtime() { return set_runtime_artifact_staging(f_.runtime(), staging_, project_); }
  fs::path adopted_folder() const { return project_ / "artifacts" / "agent-kernel"; }
  // Opens the staging database fresh for each count. The result is -1 when the database or the
  // query cannot be read, so a read failure never matches an expected count.
  std::int64_t staged_rows() const {
    auto db = sqlite::Db::open(staging_->root() / "staging.db");
    return db ? db->query_row("SELECT COUNT(*) FROM artifact_staging")->integer(0).value_or(-1) : -1;
  }
  // Entries of a folder; with `suffix`, only those whose name ends with it.
  static std::size_t files_in(const fs::path& folder, std::string_view suffix = "") {
    std::error_code ec;
    std::size_t n = 0;
    // A missing or unreadable folder stops the loop at once and counts as zero entries.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) {
      // ends_with with the default empty suffix is always true, so without a suffix every entry
      // counts; the bool adds as 0 or 1.
      n += it->path().filename().string().ends_with(suffix);
    }
    return n;
  }

  RunFixture f_;
  fs::path project_;
  std::shared_ptr<ArtifactStaging> staging_;
};

TEST_F(AdoptionTest, AnArtifactIsAdoptedAsIdDashDashName) {
  RunEventList events;
  auto adopted = adopt_run_artifacts(runtime(), f_.run(), output_with({artifact("report_v2.final", "summary.md", "# S\n")}),
                                     events);
  ASSERT_TRUE(adopted.has_value()) << format_runtime_error(adopted.error());
  // The expected path goes through canonical because the artifact.adopted payload reports the
  // resolved path. The id keeps its dot and underscore and is joined to the name by two dashes.
  const fs::path file = fs::canonical(project_) / "artifacts" / "agent-kernel" / "report_v2.final--summary.md";
  EXPECT_EQ(testing::read_file(file), "# S\n");
  ASSERT_EQ(events.size(), 1u);
  // The payload is compared as exact text, so the key order artifactId, name, path, resourceId,
  // sha256 is checked too.
  EXPECT_EQ(payload_text(events[0]),
            R"({"artifactId":"report_v2.final","name":"summary.md","path":")" + file.string() +
                R"(","resourceId":"res_report_v2.final","sha256":")" + base::sha256_hex(std::string("# S\n")) + R"("})");
  // The same single event also reached the fixture's sink, not only the local list.
  EXPECT_EQ(f_.sink()->events().size(), 1u);
  // After a successful adoption, no file with the .staged suffix is left in the staging root.
  EXPECT_EQ(files_in(staging_->root(), ".staged"), 0u);  // the staged copy is gone
}

// Every case must fail and leave no events. Across all cases nothing reaches the staging table,
// the staging folder or the project's artifacts folder, which shows the checks run before staging.
TEST_F(AdoptionTest, UnsafeOrUnreadableArtifactsAreRefusedBeforeStaging) {
  struct Case {
    std::string name;
    ArtifactRef artifact;
    std::string error_class;
  };
  // These two are broken by hand: one has no preview at all, and the other's preview holds
  // different bytes than the digest was computed from.
  auto no_preview = artifact("a", "x.md", "x");
  no_preview.resource.preview_uri.reset();
  auto bad_digest = artifact("a", "x.md", "x");
  bad_digest.resource.preview_uri = "data:text/markdown;base64," + base::base64_encode("y");
  // Names must be one plain file name, and ids a token without spaces or slashes; these failures
  // are artifact_adoption_error. Resource problems are invalid_resource instead. The NUL case
  // passes length 5 so the string keeps its embedded NUL.
  const std::vector<Case> cases = {
      {"a name climbing out", artifact("a", "../x.md", "x"), "artifact_adoption_error"},
      {"a name with a folder", artifact("a", "d/x.md", "x"), "artifact_adoption_error"},
      {"a name with a backslash", artifact("a", "d\\x.md", "x"), "artifact_adoption_error"},
      {"a name with a drive prefix", artifact("a", "C:x.md", "x"), "artifact_adoption_error"},
      {"a name holding NUL", artifact("a", std::string("x\0.md", 5), "x"), "artifact_adoption_error"},
      {"the name ..", artifact("a", "..", "x"), "artifact_adoption_error"},
      {"the name .", artifact("a", ".", "x"), "artifact_adoption_error"},
      {"an empty name", artifact("a", "", "x"), "artifact_adoption_error"},
      {"an id with a space", artifact("a b", "x.md", "x"), "artifact_adoption_error"},
      {"an id with a slash", artifact("a/b", "x.md", "x"), "artifact_adoption_error"},
      {"an empty id", artifact("", "x.md", "x"), "artifact_adoption_error"},
      {"no preview", no_preview, "invalid_resource"},
      {"a preview that does not match its digest", bad_digest, "invalid_resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEventList events;
    auto adopted = adopt_run_artifacts(runtime(), f_.run(), output_with({c.artifact}), events);
    ASSERT_FALSE(adopted.has_value());
    EXPECT_EQ(runtime_error_class(adopted.error()), c.error_class);
    // Each error class has its own fixed message text, with no detail appended.
    if (c.error_class == "artifact_adoption_error") {
      EXPECT_EQ(format_runtime_error(adopted.error()), "artifact path is invalid");
    } else {
      EXPECT_EQ(format_runtime_error(adopted.error()), "resource reference is invalid");
    }
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(staged_rows(), 0);
  EXPECT_EQ(files_in(staging_->root(), ".staged"), 0u);
  EXPECT_FALSE(fs::exists(project_ / "artifacts"));
}

// Artifacts are handled in order, and a later failure does not undo earlier ones. The first is
// adopted, keeps its event and its staging row, and then the second's climbing name stops the
// call.
TEST_F(AdoptionTest, TheFirstFailureStopsAfterWhatWasAdoptedBeforeIt) {
  RunEventList events;
  auto adopted = adopt_run_artifacts(
      runtime(), f_.run(), output_with({artifact("one", "a.md", "A"), artifact("two", "../b.md", "B")}), events);
  ASSERT_FALSE(adopted.has_value());
  EXPECT_EQ(format_runtime_error(adopted.error()), "artifact path is invalid");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.get("artifactId")->as_string(), "one");
  EXPECT_EQ(testing::read_file(adopted_folder() / "one--a.md"), "A");
  EXPECT_EQ(staged_rows(), 1);
}

// The project's artifacts folder is a link to a folder outside the project. Adoption must refuse
// it and write nothing into the link's target.
TEST_F(AdoptionTest, ALinkedArtifactFolderIsNeverWrittenThrough) {
  const fs::path outside = f_.store_path().parent_path() / "outside";
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, project_ / "artifacts");
  RunEventList events;
  auto adopted = adopt_run_artifacts(runtime(), f_.run(), output_with({artifact("one", "a.md", "A")}), events);
  ASSERT_FALSE(adopted.has_value());
  EXPECT_EQ(runtime_error_class(adopted.error()), "artifact_adoption_error");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(files_in(outside), 0u);
}

// Two ways adoption is skipped, both succeeding silently: a tool output without a structured
// result, and a runtime without staging even when artifacts are listed.
TEST_F(AdoptionTest, NothingIsAdoptedWithoutStagingOrAStructuredResult) {
  RunEventList events;
  ToolOutput plain;
  plain.content = "no structure";
  EXPECT_TRUE(adopt_run_artifacts(runtime(), f_.run(), plain, events).has_value());
  EXPECT_TRUE(adopt_run_artifacts(f_.runtime(), f_.run(), output_with({artifact("one", "a.md", "A")}), events)
                  .has_value());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(staged_rows(), 0);
}

// The provider script plays three turns: a make call, a text answer, and a second make call for
// the next run. The tool backend returns the good artifact first and then one with an absolute
// name.
TEST_F(AdoptionTest, ARunAdoptsBeforeCommittingAndFailsOnABadArtifact) {
  f_.provider()->script(ScriptedCall::answer({call_item("c1", "make"), done_item(1, 1)}));
  f_.provider()->script(ScriptedCall::answer({text_item("made"), done_item(1, 1)}));
  f_.provider()->script(ScriptedCall::answer({call_item("c2", "make"), done_item(1, 1)}));
  ScriptedToolCall good{output_with({artifact("one", "a.md", "A")})};
  ScriptedToolCall bad{output_with({artifact("two", "/etc/b.md", "B")})};
  f_.tools()->script(good);
  f_.tools()->script(bad);

  SessionStartInput input = f_.input("make it");
  f_.prepare(input);
  testing::RunHandles handles;
  auto result = RunFixture::run_loop(runtime(), input, handles);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  const auto trail = event_trail(result->events);
  const std::vector<std::string> order = {"checkpoint.created(tool_executing)", "artifact.adopted",
                                          "checkpoint.created(result_committing)", "tool.completed"};
  // std::search looks for the four entries back to back, so adoption must fall directly between
  // the tool_executing and result_committing checkpoints.
  EXPECT_NE(std::search(trail.begin(), trail.end(), order.begin(), order.end()), trail.end());

  // The same session is used again under a new run id.
  SessionStartInput second = input;
  second.run_id = "run_two";
  f_.prepare(second);
  auto failed = RunFixture::run_loop(runtime(), second, handles);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(runtime_error_class(failed.error()), "artifact_adoption_error");
  // The last event the sink saw is the tool_executing checkpoint, so the failed adoption stopped
  // the run before result_committing.
  EXPECT_EQ(event_trail(f_.sink()->events()).back(), "checkpoint.created(tool_executing)");
  // The result was not committed: the transcript ends with the call, not its result.
  auto transcript = f_.store()->load_session_messages(f_.run().session_id);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->back().role, MessageRole::User);
}

}  // namespace
}  // namespace zavik::runtime
