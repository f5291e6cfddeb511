// The facade smoke command: drives a fresh in-memory CoreStore through one fixed scenario (a
// project, a one-step workflow moved once each way, an artifact, a result packet, a verifier
// result, a memory record and candidate, an approval, a run-ledger event, a policy check and an
// audit entry), reads the store back through its lookups and listings, and answers one JSON
// summary. Every record carries fixed time texts, so every run gives the same reply; nothing
// outlives the call.
//
// Four answers are checked (the workflow start, both transitions, the WorkUnit lookup). A failed
// check aborts the command with its text (for the workflow calls followed by ": " and the
// error's debug form); the caller answers that text as the call's error and the process goes on.
// With the default scenario none fails. The scenario is a parameter so that tests can make each
// check fail.
//
// Stateless; calls on different threads use different stores and do not meet.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "json/value.h"
#include "talvo/core/runtime.h"

namespace talvo::shell {

// The texts that tie the scenario's records together, used for the lookups and listings and for
// the records the command builds without storing them.
struct FacadeSmokeIds {
  std::string project_id;
  std::string workflow_instance_id;
  std::string work_unit_id;
  std::string artifact_id;
  std::string recipe_id;
  std::string run_id;
};

struct FacadeSmokeScenario {
  FacadeSmokeIds ids;
  std::vector<core::ActorPolicy> policies;
  core::Project project;
  core::StartWorkflowRequest start;
  core::WorkUnitTransitionRequest unit_transition;
  core::WorkflowTransitionRequest instance_transition;
  core::Artifact artifact;
  core::ResultPacketRecord result_packet;
  core::VerifierResult verifier_result;
  core::MemoryRecord memory_record;
  core::MemoryCandidate memory_candidate;
  core::Approval approval;
  core::CoreEvent run_ledger_event;
  core::PolicyRequest policy_request;
  core::AuditEntryInput audit_entry;
};

// The product's scenario.
FacadeSmokeScenario default_facade_smoke_scenario();

// The reply object, or the text of the check that failed.
std::expected<json::Value, std::string> talvo_quor_core_facade_smoke(
    const FacadeSmokeScenario& scenario = default_facade_smoke_scenario());

}  // namespace talvo::shell
