/*
 * Checks CoreStore's record keeping. Inserting under an existing id replaces the stored record,
 * and lookups by id or project match the bytes exactly. Listings for a project come out in
 * unsigned byte order of id, memory records are listed according to scope and project, and
 * listings return copies while gets point at the stored record. Every test builds its own store,
 * so no state passes from one test to the next. The helpers build records with only an id and a
 * project (or a name) set, and pull ids out of a listing in the order it returned them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "talvo/core/runtime.h"

namespace talvo::core {
namespace {

// A record with only its id and project set.
template <class T>
T owned(std::string id, std::string project_id) {
  // Every other field keeps its default value, which a later test relies on when it expects an
  // empty title.
  T r;
  r.id = std::move(id);
  r.project_id = std::move(project_id);
  return r;
}

// Projects get a name rather than a project id, so they have their own builder.
Project owned_project(std::string id, std::string name) {
  Project p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// Keeps the listing's order, so comparing against an expected vector also checks the sorting.
template <class T>
std::vector<std::string> ids(const std::vector<T>& records) {
  std::vector<std::string> out;
  for (const T& r : records) out.push_back(r.id);
  return out;
}

// The same five ids go into five record kinds under one project, and each kind must list them in
// the same order.
TEST(CoreStore, ListsComeOutInUnsignedByteOrderOfIds) {
  CoreStore store;
  // "é" is 0xC3 0xA9: a signed-char or locale-aware compare would put it before "B" or beside "e".
  for (std::string id : {"b", "\xc3\xa9", "a", "B", "ab"}) {
    store.insert_approval(owned<Approval>(id, "p"));
    store.insert_result_packet(owned<ResultPacketRecord>(id, "p"));
    store.insert_verifier_result(owned<VerifierResult>(id, "p"));
    store.insert_memory_candidate(owned<MemoryCandidate>(id, "p"));
    store.insert_memory_record(owned<MemoryRecord>(id, "p"));
  }
  // Traced in bytes: 'B' is 0x42 and comes before 'a' at 0x61; "a" is a prefix of "ab", so it
  // comes first; the lead byte 0xC3 is above every ASCII byte, so it comes last.
  const std::vector<std::string> expected = {"B", "a", "ab", "b", "\xc3\xa9"};
  EXPECT_EQ(ids(store.list_approvals("p")), expected);
  EXPECT_EQ(ids(store.list_result_packets("p")), expected);
  EXPECT_EQ(ids(store.list_verifier_results("p")), expected);
  EXPECT_EQ(ids(store.list_memory_candidates("p")), expected);
  EXPECT_EQ(ids(store.list_memory_records("p")), expected);
}

TEST(CoreStore, InsertReplacesAndGetsMatchExactBytes) {
  CoreStore store;
  Project first = owned_project("p", "first");
  store.insert_project(first);
  // A second insert under the same id replaces the first, so the name read back is "second".
  store.insert_project(owned_project("p", "second"));
  ASSERT_NE(store.get_project("p"), nullptr);
  EXPECT_EQ(store.get_project("p")->name, "second");
  // A different case, a trailing space and the empty string all miss, so ids are not folded or
  // trimmed.
  EXPECT_EQ(store.get_project("P"), nullptr);
  EXPECT_EQ(store.get_project("p "), nullptr);
  EXPECT_EQ(store.get_project(""), nullptr);

  // An empty id is a key like any other, and inserting version 2 over version 1 leaves version 2.
  Artifact artifact = owned<Artifact>("", "nowhere");
  artifact.version = 1;
  store.insert_artifact(artifact);
  artifact.version = 2;
  store.insert_artifact(artifact);
  ASSERT_NE(store.get_artifact(""), nullptr);
  EXPECT_EQ(store.get_artifact("")->version, 2u);

  Approval approval = owned<Approval>("x", "p");
  store.insert_approval(approval);
  // Replacing a record also moves it between projects: after this second insert "p" lists nothing
  // and "q" lists the newer copy.
  approval.project_id = "q";
  approval.requested_by = "two";
  store.insert_approval(approval);
  EXPECT_TRUE(store.list_approvals("p").empty());
  ASSERT_EQ(store.list_approvals("q").size(), 1u);
  EXPECT_EQ(store.list_approvals("q")[0].requested_by, "two");
}

// Only the exact bytes "Proj" match the project filter; every variant in the loop lists nothing.
TEST(CoreStore, ProjectFilterComparesBytesWithoutFolding) {
  CoreStore store;
  store.insert_approval(owned<Approval>("a1", "Proj"));
  store.insert_memory_candidate(owned<MemoryCandidate>("c1", "Proj"));
  for (std::string other : {"proj", "PROJ", "Proj ", " Proj", ""}) {
    EXPECT_TRUE(store.list_approvals(other).empty()) << other;
    EXPECT_TRUE(store.list_memory_candidates(other).empty()) << other;
  }
  EXPECT_EQ(store.list_approvals("Proj").size(), 1u);
}

// In these rows scope 1 lists a record for every project asked about, including another project
// and the empty one, even when the record has no project. Scopes 0, 2 and 255 list it only under
// its own exact project id. A record with no project and scope 0 is listed for none of them.
TEST(CoreStore, MemoryListingFollowsScopeAndProject) {
  struct Row {
    std::optional<std::string> project_id;
    std::uint8_t scope;
    std::vector<std::string> listed_for;  // of "p", "q", "nobody", ""
  };
  const Row rows[] = {
      {"p", 0, {"p"}},
      {"p", 2, {"p"}},
      {"p", 255, {"p"}},
      {"q", 1, {"p", "q", "nobody", ""}},
      {std::nullopt, 1, {"p", "q", "nobody", ""}},
      {std::nullopt, 0, {}},
      {"", 0, {""}},
  };
  for (const Row& r : rows) {
    // Each row gets a fresh store, so one row's record cannot show up in another row's listing.
    CoreStore store;
    MemoryRecord record;
    record.id = "m";
    record.project_id = r.project_id;
    record.scope = r.scope;
    store.insert_memory_record(record);
    std::vector<std::string> listed;
    for (std::string project : {"p", "q", "nobody", ""}) {
      if (!store.list_memory_records(project).empty()) listed.push_back(project);
    }
    EXPECT_EQ(listed, r.listed_for) << r.project_id.value_or("(none)") << " scope " << int(r.scope);
  }
}

TEST(CoreStore, ListsAreCopiesAndGetsAreViewsOfTheCurrentRecord) {
  CoreStore store;
  MemoryRecord record = owned<MemoryRecord>("m", "p");
  record.tags = {"a", "b"};
  store.insert_memory_record(record);
  // Changing the returned vector leaves the stored record as it was, as the second listing shows.
  auto listed = store.list_memory_records("p");
  listed[0].tags.push_back("c");
  listed[0].title = "changed";
  auto again = store.list_memory_records("p");
  EXPECT_EQ(again[0].tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(again[0].title, "");

  // get_project returns a pointer to the stored record rather than a copy of it.
  store.insert_project(owned_project("p", "one"));
  const Project* view = store.get_project("p");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->name, "one");
}

// Unknown ids give null and unknown projects give empty lists, even on a store that holds nothing.
TEST(CoreStore, EmptyStoreAnswersNoneAndEmptyLists) {
  CoreStore store;
  EXPECT_EQ(store.get_work_unit("w_r"), nullptr);
  EXPECT_EQ(store.get_workflow_instance("w"), nullptr);
  EXPECT_TRUE(store.list_events("p").empty());
  EXPECT_TRUE(store.list_audit_records("p").empty());
  EXPECT_TRUE(store.list_work_units("p").empty());
}

// The reported ownership is the same on an empty store and on one built with a policy and holding
// data, so it does not depend on store contents.
TEST(CoreStore, RuntimeOwnershipIsConstant) {
  const CoreRuntimeOwnership expected{.component = "quor_core",
                                      .owner = "node_runtime",
                                      .contracts_implemented = true,
                                      .facade_callable = true,
                                      .runtime_wired = false};
  CoreStore empty;
  ActorPolicy developer;
  developer.actor_id = "developer";
  CoreStore full({developer});
  full.insert_project(owned_project("p", "name"));
  full.record_event(owned<CoreEvent>("e", "p"));
  EXPECT_EQ(empty.core_runtime_ownership(), expected);
  EXPECT_EQ(full.core_runtime_ownership(), expected);
}

}  // namespace
}  // namespace talvo::core
