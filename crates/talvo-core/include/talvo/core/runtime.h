// CoreStore: the core's whole state and its only entry point. One in-memory object holding every
// record kind in its own byte-ordered map, the event and audit logs with the audit counter, and
// the actor policy table; the facade operations below are the complete way in and out. Nothing is
// deleted, nothing touches the disk, and two stores share nothing.
//
// The workflow engine lives here too: start_workflow turns a recipe into a running instance with
// one pending WorkUnit per step, and the two transitions move a WorkUnit or an instance along
// fixed tables. Every check runs before anything is written, so a failed call leaves the store
// and its logs unchanged. The engine reads no clock and draws no random number: ids come from the
// caller's ids and time texts.
//
// Thread safety: the store takes no lock. Gets, lists and core_runtime_ownership only read; every
// other operation needs exclusive access. A view from a get is valid until the next write.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "talvo/core/adapters.h"
#include "talvo/core/approval.h"
#include "talvo/core/audit.h"
#include "talvo/core/memory.h"
#include "talvo/core/policy.h"
#include "talvo/core/storage.h"
#include "talvo/core/verifier.h"
#include "talvo/core/workflow.h"

namespace talvo::core {

// Who owns the core's responsibilities in production. Constants; they do not depend on a store.
struct CoreRuntimeOwnership {
  std::string component;  // "quor_core"
  std::string owner;      // "node_runtime"
  bool contracts_implemented = false;
  bool facade_callable = false;
  bool runtime_wired = false;
  bool operator==(const CoreRuntimeOwnership&) const = default;
};

struct StartWorkflowRequest {
  std::string workflow_instance_id;
  std::string project_id;  // must be in the store
  Recipe recipe;
  json::Value input;
  std::string occurred_at;
  std::string origin;
  std::string channel;
};

struct WorkUnitTransitionRequest {
  std::string work_unit_id;
  std::string origin;
  std::string channel;
  std::string occurred_at;
  WorkUnitStatus to = WorkUnitStatus::Pending;
};

struct WorkflowTransitionRequest {
  std::string workflow_instance_id;
  std::string origin;
  std::string channel;
  std::string occurred_at;
  std::optional<std::string> reason;
  WorkflowStatus to = WorkflowStatus::Running;
};

// The transition tables. A move to the same status is never allowed; completed and cancelled are
// final.
bool work_unit_transition_allowed(WorkUnitStatus from, WorkUnitStatus to);
bool workflow_transition_allowed(WorkflowStatus from, WorkflowStatus to);

class CoreStore {
 public:
  CoreStore() = default;
  explicit CoreStore(std::vector<ActorPolicy> policies);

  // Views of the stored record with exactly this id, or null.
  const Project* get_project(std::string_view id) const;
  const WorkflowInstance* get_workflow_instance(std::string_view id) const;
  const WorkUnit* get_work_unit(std::string_view id) const;
  const Artifact* get_artifact(std::string_view id) const;

  // Files the record under its id, replacing any record with that id. Nothing is validated.
  void insert_project(Project project);
  void insert_artifact(Artifact artifact);
  void insert_approval(Approval approval);
  void insert_memory_record(MemoryRecord record);
  void insert_memory_candidate(MemoryCandidate candidate);
  void insert_result_packet(ResultPacketRecord packet);
  void insert_verifier_result(VerifierResult result);

  // Copies of the project's records in ascending id order (memory records: also every record of
  // scope 1). Empty, never an error, for a project with none.
  std::vector<WorkUnit> list_work_units(std::string_view project_id) const;
  std::vector<Approval> list_approvals(std::string_view project_id) const;
  std::vector<MemoryRecord> list_memory_records(std::string_view project_id) const;
  std::vector<MemoryCandidate> list_memory_candidates(std::string_view project_id) const;
  std::vector<ResultPacketRecord> list_result_packets(std::string_view project_id) const;
  std::vector<VerifierResult> list_verifier_results(std::string_view project_id) const;
  // Copies of the project's log, oldest first.
  std::vector<CoreEvent> list_events(std::string_view project_id) const;
  std::vector<AuditRecord> list_audit_records(std::string_view project_id) const;

  void record_event(CoreEvent event);
  void record_audit(AuditEntryInput entry);
  PolicyEvaluation check_policy(PolicyRequest request) const;

  // Fails with ProjectNotFound only. Recipes are not checked; an instance id in use is replaced,
  // and so is every WorkUnit whose id recurs.
  std::expected<WorkflowInstance, WorkflowError> start_workflow(StartWorkflowRequest request);
  // Fails with WorkUnitNotFound, StoredWorkUnitStatusUnknown or InvalidWorkUnitTransition, in
  // that order of checking.
  std::expected<WorkUnit, WorkflowError> transition_work_unit(WorkUnitTransitionRequest request);
  // Fails with WorkflowInstanceNotFound, StoredWorkflowStatusUnknown or InvalidWorkflowTransition.
  std::expected<WorkflowInstance, WorkflowError> transition_workflow_instance(WorkflowTransitionRequest request);

  // Reads nothing of the store.
  static CoreRuntimeOwnership core_runtime_ownership();

 private:
  friend void append_core_event(CoreStore& store, CoreEvent event);
  friend void append_audit_record(CoreStore& store, AuditEntryInput entry);
  friend struct CoreStoreTestAccess;  // defined by the tests only

  AuditLog audit_log_;
  std::uint64_t audit_sequence_ = 0;
  RecordMap<Project> projects_;
  RecordMap<WorkflowInstance> workflow_instances_;
  RecordMap<WorkUnit> work_units_;
  RecordMap<Artifact> artifacts_;
  RecordMap<Approval> approvals_;
  RecordMap<MemoryRecord> memory_records_;
  RecordMap<MemoryCandidate> memory_candidates_;
  RecordMap<ResultPacketRecord> result_packets_;
  RecordMap<VerifierResult> verifier_results_;
  EventLog event_log_;
  PolicyTable policy_table_;
};

}  // namespace talvo::core
