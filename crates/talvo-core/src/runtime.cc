/*
 * Implements CoreStore. It has thin getters, inserters and listers over the storage helpers,
 * policy checks against the table built at construction, and the workflow engine. start_workflow
 * runs every check first, then stores the instance, logs workflow.started, and stores each
 * WorkUnit followed by its work_unit.created event. The two transitions look a record up, parse
 * its stored status word and consult the transition table. They then write a changed copy back and
 * log a status_changed event with the old and new words. Event ids are built from record ids, step
 * ids and the caller's time texts.
 */
#include "talvo/core/runtime.h"

#include <utility>

namespace talvo::core {

namespace {

// Every WorkUnit that start_workflow creates is assigned to an agent, with its agent role as the
// assignee.
constexpr std::string_view kAssigneeKindAgent = "agent";

// The from/to object shared by both status_changed events. The workflow event adds a "reason" key
// after these two.
json::Value status_change_payload(std::string_view from, std::string_view to) {
  json::Object payload;
  payload.insert("from", json::Value(from));
  payload.insert("to", json::Value(to));
  return json::Value(std::move(payload));
}

}  // namespace

// A unit cannot go from pending straight to completed, or from failed straight back to running; it
// has to pass through running, or through pending or blocked. Running never returns to pending.
// Asking for the current status is always refused.
bool work_unit_transition_allowed(WorkUnitStatus from, WorkUnitStatus to) {
  using S = WorkUnitStatus;
  switch (from) {
    case S::Pending: return to == S::Running || to == S::Blocked || to == S::Failed || to == S::Cancelled;
    case S::Running: return to == S::Completed || to == S::Failed || to == S::Blocked || to == S::Cancelled;
    case S::Blocked: return to == S::Pending || to == S::Running || to == S::Cancelled;
    case S::Failed: return to == S::Pending || to == S::Blocked || to == S::Cancelled;
    case S::Completed:
    case S::Cancelled: return false;
  }
  // Reached only for a value outside the enumeration, which is then refused.
  return false;
}

// A paused instance must resume to running before it can complete, though it may be cancelled
// directly.
bool workflow_transition_allowed(WorkflowStatus from, WorkflowStatus to) {
  using S = WorkflowStatus;
  switch (from) {
    case S::Running: return to == S::Paused || to == S::Completed || to == S::Cancelled;
    case S::Paused: return to == S::Running || to == S::Cancelled;
    case S::Completed:
    case S::Cancelled: return false;
  }
  return false;
}

// With the default constructor the table is empty, so every check_policy call is denied as an
// unknown actor.
CoreStore::CoreStore(std::vector<ActorPolicy> policies) : policy_table_(build_policy_table(std::move(policies))) {}

const Project* CoreStore::get_project(std::string_view id) const { return find_record(projects_, id); }
const WorkflowInstance* CoreStore::get_workflow_instance(std::string_view id) const {
  return find_record(workflow_instances_, id);
}
const WorkUnit* CoreStore::get_work_unit(std::string_view id) const { return find_record(work_units_, id); }
const Artifact* CoreStore::get_artifact(std::string_view id) const { return find_record(artifacts_, id); }

void CoreStore::insert_project(Project project) { put_record(projects_, std::move(project)); }
void CoreStore::insert_artifact(Artifact artifact) { put_record(artifacts_, std::move(artifact)); }
void CoreStore::insert_approval(Approval approval) { put_record(approvals_, std::move(approval)); }
void CoreStore::insert_memory_record(MemoryRecord record) { put_record(memory_records_, std::move(record)); }
void CoreStore::insert_memory_candidate(MemoryCandidate candidate) {
  put_record(memory_candidates_, std::move(candidate));
}
void CoreStore::insert_result_packet(ResultPacketRecord packet) { put_record(result_packets_, std::move(packet)); }
void CoreStore::insert_verifier_result(VerifierResult result) { put_record(verifier_results_, std::move(result)); }

std::vector<WorkUnit> CoreStore::list_work_units(std::string_view project_id) const {
  return copy_project_records(work_units_, project_id);
}
std::vector<Approval> CoreStore::list_approvals(std::string_view project_id) const {
  return copy_project_records(approvals_, project_id);
}
std::vector<MemoryRecord> CoreStore::list_memory_records(std::string_view project_id) const {
  return copy_records_if(memory_records_,
                         [project_id](const MemoryRecord& r) { return memory_record_listed_for(r, project_id); });
}
std::vector<MemoryCandidate> CoreStore::list_memory_candidates(std::string_view project_id) const {
  return copy_project_records(memory_candidates_, project_id);
}
std::vector<ResultPacketRecord> CoreStore::list_result_packets(std::string_view project_id) const {
  return copy_project_records(result_packets_, project_id);
}
std::vector<VerifierResult> CoreStore::list_verifier_results(std::string_view project_id) const {
  return copy_project_records(verifier_results_, project_id);
}

std::vector<CoreEvent> CoreStore::list_events(std::string_view project_id) const {
  // Returns a copy of the whole per-project vector. A project with no log, or no project at all,
  // gives an empty vector.
  auto it = event_log_.find(project_id);
  return it == event_log_.end() ? std::vector<CoreEvent>{} : it->second;
}
std::vector<AuditRecord> CoreStore::list_audit_records(std::string_view project_id) const {
  auto it = audit_log_.find(project_id);
  return it == audit_log_.end() ? std::vector<AuditRecord>{} : it->second;
}

// Appended as given: neither the project nor the event id is checked, so ids may repeat within a
// log.
void CoreStore::record_event(CoreEvent event) { append_core_event(*this, std::move(event)); }
// Takes the next store-wide audit number; see append_audit_record.
void CoreStore::record_audit(AuditEntryInput entry) { append_audit_record(*this, std::move(entry)); }
PolicyEvaluation CoreStore::check_policy(PolicyRequest request) const {
  return evaluate_policy(policy_table_, std::move(request));
}

// Fixed values only, so it can be called without a store.
CoreRuntimeOwnership CoreStore::core_runtime_ownership() {
  return CoreRuntimeOwnership{
      .component = "quor_core",
      .owner = "node_runtime",
      .contracts_implemented = true,
      .facade_callable = true,
      .runtime_wired = false,
  };
}

// Checks run in this order: empty project id, empty instance id, empty step id, unknown project,
// the instance id being held, and WorkUnit id clashes. Any of these returns before the first
// write. A recipe with no steps is accepted and gives an instance with no units and only the
// workflow.started event.
std::expected<WorkflowInstance, WorkflowError> CoreStore::start_workflow(StartWorkflowRequest request) {
  if (request.project_id.empty()) return std::unexpected(EmptyId{"project_id"});
  if (request.workflow_instance_id.empty()) return std::unexpected(EmptyId{"workflow_instance_id"});
  for (const RecipeStep& s : request.recipe.steps) {
    if (s.id.empty()) return std::unexpected(EmptyId{"node"});
  }
  if (!projects_.contains(request.project_id)) return std::unexpected(ProjectNotFound{{request.project_id}});

  // An instance id is its project's for good: another project never takes it over, and an ended
  // instance is never brought back. A running or paused instance of the same project is started
  // afresh, as before.
  if (auto held = workflow_instances_.find(request.workflow_instance_id); held != workflow_instances_.end()) {
    const WorkflowInstance& stored = held->second;
    if (stored.project_id != request.project_id) {
      return std::unexpected(WorkflowInstanceIdInUse{{stored.id}});
    }
    // An unreadable stored status is reported before the ended check, so such an instance cannot
    // be restarted.
    std::optional<WorkflowStatus> status = workflow_status_from_word(stored.status);
    if (!status) return std::unexpected(StoredWorkflowStatusUnknown{{stored.id}, stored.status});
    if (*status == WorkflowStatus::Completed || *status == WorkflowStatus::Cancelled) {
      return std::unexpected(WorkflowInstanceEnded{{stored.id}, *status});
    }
  }
  // A unit id that belongs to this same project and instance is not a clash; restarting replaces
  // those units. Units from an earlier run whose steps are no longer in the recipe stay stored.
  // Two steps with one id map to one unit id, so the later step's unit replaces the earlier one,
  // and both created events are logged.
  for (const RecipeStep& s : request.recipe.steps) {
    const std::string unit_id = work_unit_id_for(request.workflow_instance_id, s.id);
    if (auto held = work_units_.find(unit_id); held != work_units_.end() &&
        (held->second.project_id != request.project_id ||
         held->second.workflow_instance_id != request.workflow_instance_id)) {
      return std::unexpected(WorkUnitIdInUse{{unit_id}});
    }
  }

  // ready_nodes are the steps with no dependencies, in recipe order.
  RecipePlan plan = plan_recipe(request.recipe);

  // A restart resets started_at and clears ended_at and status_reason. input is copied here
  // because request.input is moved into the event payload below.
  WorkflowInstance instance{
      .id = request.workflow_instance_id,
      .recipe_id = plan.recipe_id,
      .project_id = request.project_id,
      .status = std::string(word(WorkflowStatus::Running)),
      .ready_nodes = std::move(plan.ready_nodes),
      .started_at = request.occurred_at,
      .ended_at = std::nullopt,
      .input = request.input,
      .status_reason = std::nullopt,
  };
  // put_record takes its argument by value, so the store receives a copy and `instance` stays
  // intact to be returned.
  put_record(workflow_instances_, instance);

  json::Object started;
  started.insert("recipeId", json::Value(plan.recipe_id));
  started.insert("input", std::move(request.input));
  // The id is the instance id plus "_workflow_started", for example "wf1_workflow_started". A
  // restart logs a second event with the same id.
  append_core_event(*this, CoreEvent{
                               .id = instance.id + "_workflow_started",
                               .project_id = request.project_id,
                               .event_type = "workflow.started",
                               .origin = request.origin,
                               .channel = request.channel,
                               .occurred_at = request.occurred_at,
                               .workflow_instance_id = instance.id,
                               .work_unit_id = std::nullopt,
                               .payload = json::Value(std::move(started)),
                           });

  for (AdapterWorkPlan& p : plan.plans) {
    // Designated initializers run in declaration order. .id reads p.node before .node moves it,
    // .title reads p.output before it is copied, and agent_role is copied because .assignee reads
    // it again. Reordering these fields would read moved-from strings.
    WorkUnit unit{
        .id = work_unit_id_for(instance.id, p.node),
        .project_id = request.project_id,
        .workflow_instance_id = instance.id,
        .node = std::move(p.node),
        .title = "Produce " + p.output,
        .agent_role = p.agent_role,
        .adapter = std::move(p.adapter),
        .depends_on = std::move(p.depends_on),
        .note = std::nullopt,
        .acceptance_criteria = std::move(p.acceptance_criteria),
        .risk = std::string(word(p.risk)),
        .autonomy = std::string(word(p.autonomy)),
        .status = std::string(word(p.status)),
        .assignee_kind = std::string(kAssigneeKindAgent),
        .assignee = p.agent_role,
        .output = p.output,
        .budget = p.budget,
        .created_at = request.occurred_at,
        .updated_at = request.occurred_at,
    };
    json::Object created;
    created.insert("node", json::Value(unit.node));
    created.insert("agentRole", json::Value(unit.agent_role));
    created.insert("output", json::Value(unit.output));
    created.insert("budget", json::to_value(unit.budget));
    // Built while `unit` is still intact, since it reads unit.id and unit.node before the unit is
    // moved into the map.
    CoreEvent event{
        .id = instance.id + "_work_unit_created_" + unit.node,
        .project_id = request.project_id,
        .event_type = "work_unit.created",
        .origin = request.origin,
        .channel = request.channel,
        .occurred_at = request.occurred_at,
        .workflow_instance_id = instance.id,
        .work_unit_id = unit.id,
        .payload = json::Value(std::move(created)),
    };
    // The unit is stored before its event is logged.
    put_record(work_units_, std::move(unit));
    append_core_event(*this, std::move(event));
  }
  return instance;
}

// Checks run in this order: the unit exists, its stored word parses, then the table allows the
// move. Only then is the status word replaced and updated_at set to the caller's time. Other
// fields and other units of the instance are left alone.
std::expected<WorkUnit, WorkflowError> CoreStore::transition_work_unit(WorkUnitTransitionRequest request) {
  auto it = work_units_.find(request.work_unit_id);
  if (it == work_units_.end()) return std::unexpected(WorkUnitNotFound{{request.work_unit_id}});
  const WorkUnit& stored = it->second;
  std::optional<WorkUnitStatus> from = work_unit_status_from_word(stored.status);
  if (!from) return std::unexpected(StoredWorkUnitStatusUnknown{{stored.id}, stored.status});
  if (!work_unit_transition_allowed(*from, request.to)) {
    return std::unexpected(InvalidWorkUnitTransition{{stored.id}, *from, request.to});
  }

  // `stored` refers into the map. The edited copy is written back and also becomes the return
  // value.
  WorkUnit changed = stored;
  changed.status = std::string(word(request.to));
  changed.updated_at = request.occurred_at;
  it->second = changed;

  // The event id joins the unit id and the time text, so two transitions of one unit with the same
  // occurred_at log events with identical ids.
  append_core_event(*this, CoreEvent{
                               .id = changed.id + "_work_unit_status_" + request.occurred_at,
                               .project_id = changed.project_id,
                               .event_type = "work_unit.status_changed",
                               .origin = std::move(request.origin),
                               .channel = std::move(request.channel),
                               .occurred_at = std::move(request.occurred_at),
                               .workflow_instance_id = changed.workflow_instance_id,
                               .work_unit_id = changed.id,
                               .payload = status_change_payload(word(*from), changed.status),
                           });
  return changed;
}

std::expected<WorkflowInstance, WorkflowError> CoreStore::transition_workflow_instance(
    WorkflowTransitionRequest request) {
  auto it = workflow_instances_.find(request.workflow_instance_id);
  if (it == workflow_instances_.end()) {
    return std::unexpected(WorkflowInstanceNotFound{{request.workflow_instance_id}});
  }
  const WorkflowInstance& stored = it->second;
  std::optional<WorkflowStatus> from = workflow_status_from_word(stored.status);
  if (!from) return std::unexpected(StoredWorkflowStatusUnknown{{stored.id}, stored.status});
  if (!workflow_transition_allowed(*from, request.to)) {
    return std::unexpected(InvalidWorkflowTransition{{stored.id}, *from, request.to});
  }

  // Only status, ended_at and status_reason change. The instance's WorkUnits are not touched by a
  // workflow transition.
  WorkflowInstance changed = stored;
  changed.status = std::string(word(request.to));
  bool ends = request.to == WorkflowStatus::Completed || request.to == WorkflowStatus::Cancelled;
  // Moving to running or paused sets ended_at to none; moving to completed or cancelled stamps it
  // with the caller's time.
  changed.ended_at = ends ? std::optional<std::string>(request.occurred_at) : std::nullopt;
  // A request without a reason clears any earlier reason.
  changed.status_reason = request.reason;
  it->second = changed;

  json::Value payload = status_change_payload(word(*from), changed.status);
  // "reason" is always present in the payload, as JSON null when no reason was given.
  payload.as_object().insert("reason", request.reason ? json::Value(*request.reason) : json::Value());
  // The event id joins the instance id and the time text, for example "wf1_workflow_status_"
  // followed by occurred_at.
  append_core_event(*this, CoreEvent{
                               .id = changed.id + "_workflow_status_" + request.occurred_at,
                               .project_id = changed.project_id,
                               .event_type = "workflow.status_changed",
                               .origin = std::move(request.origin),
                               .channel = std::move(request.channel),
                               .occurred_at = std::move(request.occurred_at),
                               .workflow_instance_id = changed.id,
                               .work_unit_id = std::nullopt,
                               .payload = std::move(payload),
                           });
  return changed;
}

}  // namespace talvo::core
