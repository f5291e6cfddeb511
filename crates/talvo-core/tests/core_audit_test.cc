/*
 * Tests audit and event recording on CoreStore. Audit records take their id and sequence number
 * from one counter shared by every project, listings filter by exact project id, and each record
 * copies its input fields. The event log keeps every recorded event, duplicates included, in
 * insertion order, keyed by the exact project id, and a listing returns copies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_access.h"
#include "talvo/core/runtime.h"

namespace talvo::core {
namespace {

// Fixed actor, origin and channel; only project and action vary, so listings can be told apart by
// action.
AuditEntryInput entry(std::string project_id, std::string action) {
  AuditEntryInput e;
  e.project_id = std::move(project_id);
  e.actor = "quor_core";
  e.action = std::move(action);
  e.origin = "desktop";
  e.channel = "vessa";
  return e;
}

CoreEvent event(std::string id, std::string project_id) {
  CoreEvent e;
  e.id = std::move(id);
  e.project_id = std::move(project_id);
  e.event_type = "test.event";
  return e;
}

// Flattens each record to "id|sequence|action" so one comparison checks numbering, order and
// filtering together.
std::vector<std::string> audit_ids(const std::vector<AuditRecord>& records) {
  std::vector<std::string> out;
  for (const AuditRecord& r : records) out.push_back(r.id + "|" + r.sequence + "|" + r.action);
  return out;
}

// Project A's records are numbered 1 and 3 because B's record took 2 from the same counter; the
// lookup of "a" shows project ids are matched case-sensitively.
TEST(CoreAudit, OneCounterNumbersRecordsAcrossProjects) {
  CoreStore store;
  store.record_audit(entry("A", "first"));
  store.record_audit(entry("B", "second"));
  store.record_audit(entry("A", "third"));
  EXPECT_EQ(audit_ids(store.list_audit_records("A")),
            (std::vector<std::string>{"aud_0000000000000001|in_memory_sequence_0000000000000001|first",
                                      "aud_0000000000000003|in_memory_sequence_0000000000000003|third"}));
  EXPECT_EQ(audit_ids(store.list_audit_records("B")),
            (std::vector<std::string>{"aud_0000000000000002|in_memory_sequence_0000000000000002|second"}));
  EXPECT_TRUE(store.list_audit_records("a").empty());
}

TEST(CoreAudit, NumbersPastSixteenDigitsAreWrittenInFull) {
  CoreStore store;
  // The counter holds the last number used: with 9999999999999998 planted, the next records get
  // 9999999999999999 and 10000000000000000, so the sixteen-digit zero padding is a minimum width,
  // not a limit.
  CoreStoreTestAccess::set_audit_sequence(store, 9999999999999998u);
  store.record_audit(entry("A", "x"));
  store.record_audit(entry("A", "y"));
  EXPECT_EQ(audit_ids(store.list_audit_records("A")),
            (std::vector<std::string>{"aud_9999999999999999|in_memory_sequence_9999999999999999|x",
                                      "aud_10000000000000000|in_memory_sequence_10000000000000000|y"}));
}

// Every field set on the input comes back unchanged, work_unit_id left unset stays nullopt, and
// the numeric kind 200 is kept as given.
TEST(CoreAudit, RecordsKeepEveryInputFieldUnchanged) {
  CoreStore store;
  AuditEntryInput in = entry("A", "facade_smoke");
  in.workflow_instance_id = "w";
  in.artifact_id = "art";
  json::Object params;
  params.insert("summary", json::Value("text"));
  params.insert("n", json::Value::from_f64(1.5));
  in.parameters = json::Value(std::move(params));
  in.parameter_sources = {{"summary", "system"}, {"model", "Model"}};
  in.kind = 200;
  store.record_audit(in);
  auto listed = store.list_audit_records("A");
  ASSERT_EQ(listed.size(), 1u);
  const AuditRecord& r = listed[0];
  EXPECT_EQ(r.project_id, in.project_id);
  EXPECT_EQ(r.actor, in.actor);
  EXPECT_EQ(r.action, in.action);
  EXPECT_EQ(r.origin, in.origin);
  EXPECT_EQ(r.channel, in.channel);
  EXPECT_EQ(r.workflow_instance_id, in.workflow_instance_id);
  EXPECT_EQ(r.work_unit_id, std::nullopt);
  EXPECT_EQ(r.artifact_id, in.artifact_id);
  EXPECT_EQ(r.parameters, in.parameters);
  EXPECT_EQ(r.parameter_sources, in.parameter_sources);
  EXPECT_EQ(r.kind, 200);
}

// Two events with the same id are both kept in order, the empty project id is a key like any
// other, and "P" or " p" find nothing because keys are not case-folded or trimmed.
TEST(CoreAudit, EventLogKeepsDuplicatesAndKeysByExactProjectId) {
  CoreStore store;
  store.record_event(event("same", "p"));
  store.record_event(event("other", ""));
  CoreEvent second = event("same", "p");
  second.event_type = "test.second";
  store.record_event(second);

  auto p = store.list_events("p");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].event_type, "test.event");
  EXPECT_EQ(p[1].event_type, "test.second");
  auto empty_key = store.list_events("");
  ASSERT_EQ(empty_key.size(), 1u);
  EXPECT_EQ(empty_key[0].id, "other");
  EXPECT_TRUE(store.list_events("P").empty());
  EXPECT_TRUE(store.list_events(" p").empty());

  // A listing is a copy.
  p[0].id = "changed";
  EXPECT_EQ(store.list_events("p")[0].id, "same");
}

}  // namespace
}  // namespace talvo::core
