/*
 * Checks the core workflow records' text forms. Status words parse exactly and only within their
 * own enumeration, and each parsed status prints back as the same word. Ids and WorkflowError
 * variants have fixed debug layouts with minimal escaping. A budget serializes to the same JSON
 * text through to_text and through the value form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"
#include "json/writer.h"
#include "talvo/core/workflow.h"

namespace talvo::core {
namespace {

// A word valid in both enumerations maps to different numbers; for example, completed is 3 as a
// WorkUnitStatus but 2 as a WorkflowStatus. Matching is exact, so changes in case, stray spaces,
// the empty word and the canceled spelling all fail.
TEST(CoreRecords, StatusWordsConvertExactlyAndOnlyWithinTheirOwnEnumeration) {
  struct Row {
    std::string_view word;
    std::optional<int> unit;  // numeric value as a WorkUnitStatus
    std::optional<int> flow;  // numeric value as a WorkflowStatus
  };
  const Row rows[] = {
      {"pending", 0, std::nullopt},   {"running", 1, 0},
      {"blocked", 2, std::nullopt},   {"completed", 3, 2},
      {"failed", 4, std::nullopt},    {"cancelled", 5, 3},
      {"paused", std::nullopt, 1},    {"Running", std::nullopt, std::nullopt},
      {"PENDING", std::nullopt, std::nullopt}, {"running ", std::nullopt, std::nullopt},
      {" paused", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
      {"canceled", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    auto unit = work_unit_status_from_word(r.word);
    auto flow = workflow_status_from_word(r.word);
    ASSERT_EQ(unit.has_value(), r.unit.has_value()) << r.word;
    ASSERT_EQ(flow.has_value(), r.flow.has_value()) << r.word;
    if (unit) {
      EXPECT_EQ(static_cast<int>(*unit), *r.unit) << r.word;
      // Round trip: the parsed status prints back as exactly the input word.
      EXPECT_EQ(word(*unit), r.word);
    }
    if (flow) {
      EXPECT_EQ(static_cast<int>(*flow), *r.flow) << r.word;
      EXPECT_EQ(word(*flow), r.word);
    }
  }
}

TEST(CoreRecords, DebugNamesAndLevelWords) {
  const char* unit_names[] = {"Pending", "Running", "Blocked", "Completed", "Failed", "Cancelled"};
  // The loops rely on each status enumeration being numbered contiguously from 0, in the order of
  // its name array.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(debug_name(static_cast<WorkUnitStatus>(i)), unit_names[i]);
  const char* flow_names[] = {"Running", "Paused", "Completed", "Cancelled"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(debug_name(static_cast<WorkflowStatus>(i)), flow_names[i]);
  EXPECT_EQ(word(WorkUnitRisk::Low), "low");
  EXPECT_EQ(word(WorkUnitRisk::High), "high");
  EXPECT_EQ(word(AutonomyLevel::L0), "L0");
  EXPECT_EQ(word(AutonomyLevel::L4), "L4");
}

TEST(CoreRecords, IdDebugFormsEscapeOnlyQuotesBackslashesTabsAndLineBreaks) {
  struct Row {
    std::string text;
    std::string quoted;
  };
  const Row rows[] = {
      {"x", R"("x")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\t\r\n", R"("\t\r\n")"},
      // Other control bytes, the solidus and non-ASCII text stay as they are.
      {std::string("\x01/\x7f") + "\xc3\xa9", std::string("\"\x01/\x7f") + "\xc3\xa9\""},
  };
  // All three id types share the same quoting and differ only in the type-name prefix.
  for (const Row& r : rows) {
    EXPECT_EQ(debug_form(ProjectId{r.text}), "ProjectId(" + r.quoted + ")");
    EXPECT_EQ(debug_form(WorkflowInstanceId{r.text}), "WorkflowInstanceId(" + r.quoted + ")");
    EXPECT_EQ(debug_form(WorkUnitId{r.text}), "WorkUnitId(" + r.quoted + ")");
  }
}

TEST(CoreRecords, WorkflowErrorDebugFormOfEveryVariant) {
  struct Row {
    WorkflowError error;
    std::string text;
  };
  const Row rows[] = {
      {ProjectNotFound{{"p"}}, R"(ProjectNotFound { project_id: ProjectId("p") })"},
      {WorkflowInstanceNotFound{{"w"}}, R"(WorkflowInstanceNotFound { workflow_instance_id: WorkflowInstanceId("w") })"},
      {WorkUnitNotFound{{"u"}}, R"(WorkUnitNotFound { work_unit_id: WorkUnitId("u") })"},
      {StoredWorkUnitStatusUnknown{{"u"}, "Running\"\n"},
       R"(StoredWorkUnitStatusUnknown { work_unit_id: WorkUnitId("u"), status: "Running\"\n" })"},
      {StoredWorkflowStatusUnknown{{"w"}, "failed"},
       R"(StoredWorkflowStatusUnknown { workflow_instance_id: WorkflowInstanceId("w"), status: "failed" })"},
      {InvalidWorkUnitTransition{{"x"}, WorkUnitStatus::Pending, WorkUnitStatus::Completed},
       R"(InvalidWorkUnitTransition { work_unit_id: WorkUnitId("x"), from: Pending, to: Completed })"},
      {InvalidWorkflowTransition{{"w\\"}, WorkflowStatus::Running, WorkflowStatus::Running},
       R"(InvalidWorkflowTransition { workflow_instance_id: WorkflowInstanceId("w\\"), from: Running, to: Running })"},
  };
  // Ids inside a variant reuse the id debug form, and stored status strings get the same escaping.
  // Transition statuses print as bare debug names without quotes.
  for (const Row& r : rows) EXPECT_EQ(debug_form(r.error), r.text);
}

// The cost keeps a decimal point even when it is whole, as 1.0 and 0.0 show. The wall limit
// reaches 4294967295, the largest 32-bit unsigned value, unchanged.
TEST(CoreRecords, BudgetJsonKeepsTheCostAFloatAndListsItFirst) {
  struct Row {
    WorkUnitBudget budget;
    std::string text;
  };
  // The initializers give wall seconds first and cost second, the reverse of the JSON key order.
  const Row rows[] = {
      {{900, 1.0}, R"({"maxCostUsd":1.0,"maxWallSec":900})"},
      {{1800, 3.0}, R"({"maxCostUsd":3.0,"maxWallSec":1800})"},
      {{0, 0.25}, R"({"maxCostUsd":0.25,"maxWallSec":0})"},
      {{4294967295u, 0.0}, R"({"maxCostUsd":0.0,"maxWallSec":4294967295})"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(json::to_text(r.budget), r.text);
    // The value form, as event payloads carry it, writes the same text.
    json::Value v = json::to_value(r.budget);
    // is_f64 confirms that a whole cost such as 1.0 stays a float in the value form and is not
    // collapsed to an integer.
    EXPECT_TRUE(v.as_object().find("maxCostUsd")->is_f64());
    EXPECT_EQ(json::to_string(v), r.text);
  }
}

}  // namespace
}  // namespace talvo::core
