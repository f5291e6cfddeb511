/*
 * Builds a fixed set of Quor Core records and drives them through an in-memory CoreStore,
 * returning a JSON report of what was stored and decided. default_facade_smoke_scenario fills
 * every request and record from one FacadeSmokeIds, using sequence tokens in place of timestamps.
 * talvo_quor_core_facade_smoke then inserts the project, starts and transitions the workflow,
 * stores the remaining records, records an event, evaluates a policy, writes an audit entry and
 * reads counts back from the store. The first failing workflow call ends the run with a labelled
 * error text instead of a report.
 */
#include "talvo/shell/core_facade_smoke.h"

#include <cstdint>
#include <utility>

#include "talvo/core/adapters.h"
#include "talvo/core/context.h"
#include "talvo/core/engine.h"

namespace talvo::shell {

namespace {

constexpr const char* kOrigin = "desktop";
constexpr const char* kChannel = "vessa";
// The backend named as production owner in the ledger event payload, the project context and the
// reply.
constexpr const char* kProductionOwner = "node_runtime";
// One sequence token shared by every record written after the artifact, which itself carries
// smoke_sequence_0005.
constexpr const char* kLaterRecords = "smoke_sequence_0006";

// Wraps one pair in a single-key object: object_of("source", json::Value("vessa_facade_smoke"))
// gives {"source":"vessa_facade_smoke"}.
json::Value object_of(std::string key, json::Value value) {
  json::Object o;
  o.insert(std::move(key), std::move(value));
  return json::Value(std::move(o));
}

// Copies each text into a JSON array in input order; an empty vector gives [].
json::Value string_array(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return json::Value(std::move(out));
}

// Sizes and counters go out as unsigned 64-bit JSON numbers.
json::Value count(std::size_t n) { return json::Value::from_u64(n); }

// Prefixes the failed check's label, giving e.g. "workflow facade start is deterministic: "
// followed by the error's debug form.
std::string failed(std::string_view check, const core::WorkflowError& error) {
  return std::string(check) + ": " + debug_form(error);
}

}  // namespace

// Every record below takes its ids from s.ids, so the project, workflow instance, work unit,
// artifact and run they name all match. The transitions and later lookups, which must find earlier
// records, rely on that.
FacadeSmokeScenario default_facade_smoke_scenario() {
  using namespace talvo::core;
  FacadeSmokeScenario s;
  s.ids = FacadeSmokeIds{
      .project_id = "quor_core_smoke_project",
      .workflow_instance_id = "quor_core_smoke_workflow",
      .work_unit_id = "quor_core_smoke_workflow_requirement",
      .artifact_id = "quor_core_smoke_artifact",
      .recipe_id = "quor_core_facade_smoke_recipe",
      .run_id = "smoke_run_0001",
  };
  // A reference into s, read only while the scenario is being built and not used once s is
  // returned.
  const FacadeSmokeIds& id = s.ids;

  // The single policy the store is built with: the developer actor may use run_safe_script at L3,
  // the same actor and tool that policy_request below asks about.
  s.policies = {ActorPolicy{
      .actor_id = "developer",
      .allowed_tools = {"run_safe_script"},
      .denied_tools = {},
      .autonomy = AutonomyLevel::L3,
  }};

  s.project = Project{
      .id = id.project_id,
      .name = "Quor Core Facade Smoke",
      .domain = "software_development",
      .status = "active",
      .origin = kOrigin,
      .goal = "Exercise Quor Core facade from Vessa",
      .tags = {"read_only_smoke", "node_runtime_remains_production_owner"},
      .storage_uri = "in-memory://quor-core-smoke",
      .created_at = "smoke_sequence_0001",
      .updated_at = "smoke_sequence_0001",
  };

  // Starts the instance with a one-step recipe. The run later requires the store to hold a work
  // unit under id.work_unit_id after this start, and fails otherwise.
  s.start = StartWorkflowRequest{
      .workflow_instance_id = id.workflow_instance_id,
      .project_id = id.project_id,
      .recipe = Recipe{.id = id.recipe_id,
                       .steps = {RecipeStep{
                           .id = "requirement",
                           .title = "Requirement smoke",
                           .agent_role = "developer",
                           .output = "smoke_report",
                           .depends_on = {},
                           .gate = std::nullopt,
                           .adapter = "quor_core_smoke",
                       }}},
      .input = object_of("source", json::Value("vessa_facade_smoke")),
      .occurred_at = "smoke_sequence_0002",
      .origin = kOrigin,
      .channel = kChannel,
  };

  // Moves the started work unit to Running, at sequence 0003 after the start's 0002.
  s.unit_transition = WorkUnitTransitionRequest{
      .work_unit_id = id.work_unit_id,
      .origin = kOrigin,
      .channel = kChannel,
      .occurred_at = "smoke_sequence_0003",
      .to = WorkUnitStatus::Running,
  };

  // Pauses the instance after the unit transition, which is the order the run applies them in.
  s.instance_transition = WorkflowTransitionRequest{
      .workflow_instance_id = id.workflow_instance_id,
      .origin = kOrigin,
      .channel = kChannel,
      .occurred_at = "smoke_sequence_0004",
      .reason = "Quor Core facade smoke paused after deterministic workflow calls",
      .to = WorkflowStatus::Paused,
  };

  // The artifact ties the work unit to the run id that the run engine input lists later.
  s.artifact = Artifact{
      .id = id.artifact_id,
      .project_id = id.project_id,
      .work_unit_id = id.work_unit_id,
      .name = "quor-core-facade-smoke.json",
      .kind = "smoke_report",
      .uri = "in-memory://quor-core-smoke/artifacts/quor-core-facade-smoke.json",
      .producer = "vessa_quor_core_facade_smoke",
      .run_id = id.run_id,
      .status = "ready",
      .review_status = "not_required",
      .created_at = "smoke_sequence_0005",
      .updated_at = "smoke_sequence_0005",
      .score = 1.0,
      .version = 1,
  };

  s.result_packet = ResultPacketRecord{
      .id = "result_packet_smoke_0001",
      .project_id = id.project_id,
      .work_unit_id = id.work_unit_id,
      .adapter = "quor_core_facade_smoke",
      .status = "completed",
      .summary = "Vessa Quor Core facade smoke constructed adapter/result evidence",
      .artifact_ids = {id.artifact_id},
      .evidence = {ResultEvidence{
          .kind = "adapter.result_constructed",
          .channel = kChannel,
          .message = "ResultPacketRecord constructed through the facade smoke boundary",
          .recorded_at = kLaterRecords,
      }},
      .created_at = kLaterRecords,
      .completed_at = kLaterRecords,
  };

  // Refers to the artifact, to the approval stored below under approval_smoke_0001 and to the
  // result packet above.
  s.verifier_result = VerifierResult{
      .id = "verifier_result_smoke_0001",
      .project_id = id.project_id,
      .verifier = "rule_markdown_artifact",
      .artifact_id = id.artifact_id,
      .approval_id = "approval_smoke_0001",
      .findings = {"Facade smoke artifact evidence is present"},
      .evidence_refs = {id.artifact_id, "result_packet_smoke_0001"},
      .checked_at = kLaterRecords,
      .score = 1.0,
      .code_1 = 0,
      .code_2 = 0,
  };

  s.memory_record = MemoryRecord{
      .id = "memory_smoke_0001",
      .project_id = id.project_id,
      .title = "Quor facade smoke memory",
      .content = "The Vessa smoke path can carry Quor Core memory evidence records",
      .source_refs = {id.artifact_id},
      .tags = {"quor-core", "facade-smoke"},
      .created_at = kLaterRecords,
      .updated_at = kLaterRecords,
      .confidence = 0.99,
      .scope = 0,  // listed through its own project only
      .code_2 = 0,
      .code_3 = 3,
  };

  // The candidate cites the verifier result above as its source, so it traces back through that
  // result to the artifact.
  s.memory_candidate = MemoryCandidate{
      .id = "memory_candidate_smoke_0001",
      .project_id = id.project_id,
      .work_unit_id = id.work_unit_id,
      .title = "Quor facade smoke candidate",
      .content = "The Vessa smoke path can carry Quor Core MemoryCandidate evidence records",
      .source_refs = {"verifier_result_smoke_0001"},
      .note = std::nullopt,
      .created_at = kLaterRecords,
      .updated_at = kLaterRecords,
      .confidence = 0.95,
      .code_1 = 0,
      .code_2 = 0,
      .code_3 = 5,
  };

  s.approval = Approval{
      .id = "approval_smoke_0001",
      .project_id = id.project_id,
      .subject_id = id.artifact_id,
      .requested_by = "vessa",
      .note = std::nullopt,
      .reason = "Facade smoke approval evidence",
      .created_at = kLaterRecords,
      .updated_at = kLaterRecords,
      .code_1 = 0,
      .code_2 = 0,
      .code_3 = 0,
  };

  // Payload of the single ledger event this scenario records, stating what the run did and which
  // backend owns production.
  json::Object ledger;
  ledger.insert("storage", json::Value("written"));
  ledger.insert("workflow", json::Value("started_and_transitioned"));
  ledger.insert("runtimeOwner", json::Value(kProductionOwner));
  s.run_ledger_event = CoreEvent{
      .id = "run_ledger_smoke_0001",
      .project_id = id.project_id,
      .event_type = "quor_core.facade_smoke",
      .origin = kOrigin,
      .channel = kChannel,
      .occurred_at = kLaterRecords,
      .workflow_instance_id = id.workflow_instance_id,
      .work_unit_id = id.work_unit_id,
      .payload = json::Value(std::move(ledger)),
  };

  // Asks whether the developer may run "npm test" through run_safe_script, with the argument
  // marked as coming from the system; the resulting decision word goes into the reply.
  s.policy_request = PolicyRequest{
      .actor = "developer",
      .tool = "run_safe_script",
      .project_id = id.project_id,
      .workflow_instance_id = id.workflow_instance_id,
      .work_unit_id = id.work_unit_id,
      .parameters = object_of("script", json::Value("npm test")),
      .parameter_sources = {{"script", "system"}},
      .risk = RiskLevel::R2,
      .code = 0,
  };

  // The audit input carries the project id that the audit count is later listed by.
  s.audit_entry = AuditEntryInput{
      .project_id = id.project_id,
      .actor = "quor_core",
      .action = "facade_smoke",
      .origin = kOrigin,
      .channel = kChannel,
      .workflow_instance_id = id.workflow_instance_id,
      .work_unit_id = id.work_unit_id,
      .artifact_id = id.artifact_id,
      .parameters = object_of("summary", json::Value("storage/workflow/policy/audit facade calls")),
      .parameter_sources = {{"summary", "system"}},
      .kind = 0,
  };
  return s;
}

// Each call builds a fresh CoreStore from the scenario, so nothing carries over between runs and
// nothing is kept afterwards.
std::expected<json::Value, std::string> talvo_quor_core_facade_smoke(const FacadeSmokeScenario& scenario) {
  using namespace talvo::core;
  const FacadeSmokeIds& id = scenario.ids;
  CoreStore store(scenario.policies);
  store.insert_project(scenario.project);

  // The three workflow calls must run in this order, because the unit transition needs the unit
  // that the start creates. Each failure stops the run before the later records are stored.
  if (auto r = store.start_workflow(scenario.start); !r) {
    return std::unexpected(failed("workflow facade start is deterministic", r.error()));
  }
  if (auto r = store.transition_work_unit(scenario.unit_transition); !r) {
    return std::unexpected(failed("workflow facade WorkUnit transition is deterministic", r.error()));
  }
  if (auto r = store.transition_workflow_instance(scenario.instance_transition); !r) {
    return std::unexpected(failed("workflow facade instance transition is deterministic", r.error()));
  }

  store.insert_artifact(scenario.artifact);
  // Read after the three workflow calls, so it sees the unit as the transitions left it.
  const WorkUnit* stored_unit = store.get_work_unit(id.work_unit_id);
  if (stored_unit == nullptr) return std::unexpected(std::string("workflow facade should create the smoke WorkUnit"));
  // A private copy: the view would not survive the writes below.
  const WorkUnit work_unit = *stored_unit;

  // The context, adapter and engine records are built here only to show their shapes.
  std::vector<ContextMemoryEntry> context_memories = {ContextMemoryEntry{
      .id = "memory_smoke_0001",
      .title = "Quor facade smoke memory",
      .summary = "Context contract evidence for the Vessa Quor Core facade smoke",
      .source_refs = {id.artifact_id},
  }};
  // Project-level context handed to the packet; the goal text matches the project record's goal.
  json::Object project_context;
  project_context.insert("projectGoal", json::Value("Exercise Quor Core facade from Vessa"));
  project_context.insert("productionOwner", json::Value(kProductionOwner));
  json::Object work_unit_context;
  // The unit's acceptance criteria are copied in as given; an empty list gives an empty array.
  work_unit_context.insert("acceptance", string_array(work_unit.acceptance_criteria));
  work_unit_context.insert("memoryIds", string_array({context_memories[0].id}));
  // Holds two files and one excluded memory; the file count becomes contextCompiledFiles, which is
  // 2 here.
  const ContextPacket context_packet{
      .id = "context_smoke_0001",
      .project_id = id.project_id,
      .work_unit_id = id.work_unit_id,
      .project_context = json::Value(std::move(project_context)),
      .work_unit_context = json::Value(std::move(work_unit_context)),
      .excluded = {ExcludedMemory{
          .memory_id = "memory_smoke_excluded_0001",
          .reason = "Excluded by deterministic smoke relevance floor",
          .code = 2,
      }},
      .files = {"context.json", "task.md"},
      .compiled_at = kLaterRecords,
  };
  // The adapter input copies the unit and the packet. Its budget comes straight from the work
  // unit, so adapterInputBudgetSec reports the unit's max_wall_sec.
  const AdapterInput adapter_input{
      .work_unit = work_unit,
      .context_packet = context_packet,
      .allowed_tools = {"run_safe_script"},
      .forbidden_actions = {"delete_file"},
      .budget = work_unit.budget,
  };
  const std::uint32_t adapter_input_budget_sec = adapter_input.budget.max_wall_sec;

  // Each of these is listed back by project id for the reply's resultPackets, verifierResults,
  // memoryCards, memoryCandidates and approvals counts.
  store.insert_result_packet(scenario.result_packet);
  store.insert_verifier_result(scenario.verifier_result);
  store.insert_memory_record(scenario.memory_record);
  store.insert_memory_candidate(scenario.memory_candidate);
  store.insert_approval(scenario.approval);

  // Three input refs, so runEngineInputs reports 3 and runEngineInputRefs lists the recipe, unit
  // and run ids in that order.
  const RunEngineInput run_engine_input{
      .project_id = id.project_id,
      .recipe_id = id.recipe_id,
      .input = object_of("source", json::Value("vessa_facade_smoke")),
      .input_refs = {id.recipe_id, id.work_unit_id, id.run_id},
      .run_id = id.run_id,
  };

  store.record_event(scenario.run_ledger_event);
  // The decision is read against the policies the store was built with; only its word form goes
  // into the reply.
  const PolicyEvaluation evaluation = store.check_policy(scenario.policy_request);
  store.record_audit(scenario.audit_entry);
  // Counted right after the audit write and before the reply is built.
  const std::size_t audit_events = store.list_audit_records(id.project_id).size();

  // Writable when every record written above reads back and the log holds exactly the five
  // events this scenario appends.
  bool storage_writable = store.get_project(id.project_id) != nullptr &&
                          store.get_workflow_instance(id.workflow_instance_id) != nullptr &&
                          store.get_work_unit(id.work_unit_id) != nullptr &&
                          store.get_artifact(id.artifact_id) != nullptr;
  // Only checked when all four lookups succeeded; any missing record or a different event count
  // leaves the flag false.
  if (storage_writable) storage_writable = store.list_events(id.project_id).size() == 5;

  json::Object reply;
  reply.insert("smoke", json::Value("quor_core_facade"));
  reply.insert("productionOwner", json::Value(kProductionOwner));
  reply.insert("storageWritable", json::Value(storage_writable));
  // Counts the units the store lists for the project after the workflow calls.
  reply.insert("workflowWorkUnits", count(store.list_work_units(id.project_id).size()));
  reply.insert("policyDecision", json::Value(word(evaluation.decision)));
  reply.insert("auditEvents", count(audit_events));
  reply.insert("adapterInputBudgetSec", count(adapter_input_budget_sec));
  reply.insert("contextCompiledFiles", count(context_packet.files.size()));
  reply.insert("contextMemoryRecords", count(context_memories.size()));
  reply.insert("resultPackets", count(store.list_result_packets(id.project_id).size()));
  reply.insert("verifierResults", count(store.list_verifier_results(id.project_id).size()));
  reply.insert("memoryCards", count(store.list_memory_records(id.project_id).size()));
  reply.insert("memoryCandidates", count(store.list_memory_candidates(id.project_id).size()));
  reply.insert("approvals", count(store.list_approvals(id.project_id).size()));
  reply.insert("runEngineInputs", count(run_engine_input.input_refs.size()));
  reply.insert("runEngineInputRefs", string_array(run_engine_input.input_refs));
  reply.insert("runLedgerEvents", count(store.list_events(id.project_id).size()));
  // Taken from the store's own ownership report rather than from the scenario.
  reply.insert("runtimeWired", json::Value(store.core_runtime_ownership().runtime_wired));
  reply.insert("notes", json::Value(json::Array{
                            json::Value("This explicit read-only Vessa command exercises Quor Core facade methods "
                                        "in memory."),
                            json::Value("It does not switch production execution, storage, policy, audit, adapter, "
                                        "verifier, context, engine, memory, or approval ownership away from Node."),
                        }));
  return json::Value(std::move(reply));
}

}  // namespace talvo::shell
