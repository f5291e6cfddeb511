// SessionStartInput: everything one session run is started with. Read from a JSON value as the
// params of session.start and session.child.start; written to and parsed from JSON text as the
// stored input of a run (the session store's input_json column).
//
// A plain value with a field table for the JSON codecs. The readers check form only: the
// project check, the binding checks, the tool restriction and the budget are the callers'.
// All functions are stateless; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "zavik/runtime/agent_session_binding.h"
#include "zavik/runtime/legacy_transcript_import.h"
#include "zavik/runtime/permission_mode.h"
#include "zavik/runtime/required_tool_call.h"
#include "zavik/runtime/resource_ref.h"
#include "zavik/runtime/runtime_message.h"
#include "zavik/runtime/session_budget.h"
#include "zavik/runtime/session_context_versions.h"
#include "zavik/runtime/session_recovery_input.h"
#include "zavik/runtime/thinking_mode.h"

namespace zavik::runtime {

struct SessionStartInput {
  std::string project_id;
  std::string session_id;
  std::string run_id;
  std::optional<std::string> legacy_source_id;
  std::optional<json::Value> legacy_provenance;  // null and absent are one state
  std::vector<LegacyTranscriptImport> legacy_transcripts;
  std::optional<std::string> system_prompt;
  std::vector<RuntimeMessage> initial_messages;
  std::string content;
  std::vector<ResourceRef> resources;
  ThinkingMode thinking_mode = ThinkingMode::Auto;
  SessionContextVersions context_versions;
  PermissionMode permission_mode = PermissionMode::Manual;
  std::optional<AgentSessionBinding> agent_session;
  std::optional<SessionBudget> session_budget;  // none: the run gets kDefaultSessionBudget
  std::optional<SessionRecoveryInput> recovery;
  std::vector<RequiredToolCall> required_tool_calls;
  std::vector<std::string> allowed_tool_ids;  // empty: no restriction

  bool operator==(const SessionStartInput&) const = default;
};

// Reads request params, taking the value over (texts and held values are moved, not copied).
json::ReadResult<SessionStartInput> read_session_start_input(json::Value params);

// The stored text of a run's input: compact, all 18 members in declaration order. Cannot fail.
std::string write_session_start_input(const SessionStartInput& input);

// Reads a stored input text back; errors carry line and column.
json::ReadResult<SessionStartInput> parse_session_start_input(std::string_view text);

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::SessionStartInput> {
  using R = zavik::runtime::SessionStartInput;
  static constexpr std::string_view name = "SessionStartInput";
  static constexpr auto fields = std::make_tuple(
      json::req("projectId", &R::project_id),
      json::req("sessionId", &R::session_id),
      json::req("runId", &R::run_id),
      json::opt("legacySourceId", &R::legacy_source_id),
      json::opt("legacyProvenance", &R::legacy_provenance),
      json::def("legacyTranscripts", &R::legacy_transcripts),
      json::opt("systemPrompt", &R::system_prompt),
      json::def("initialMessages", &R::initial_messages),
      json::req("content", &R::content),
      json::def("resources", &R::resources),
      json::def("thinkingMode", &R::thinking_mode),
      json::def("contextVersions", &R::context_versions),
      json::def("permissionMode", &R::permission_mode),
      json::opt("agentSession", &R::agent_session),
      json::opt("sessionBudget", &R::session_budget),
      json::opt("recovery", &R::recovery),
      json::def("requiredToolCalls", &R::required_tool_calls),
      json::def("allowedToolIds", &R::allowed_tool_ids));
};
