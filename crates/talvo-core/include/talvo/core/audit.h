// The core's two append-only logs, kept per project inside a CoreStore: the event log of
// CoreEvent records (what happened to workflow instances and WorkUnits) and the audit log of
// AuditRecord records (who did which action with which parameters). Audit records are numbered
// by one counter of the whole store: "aud_" and "in_memory_sequence_" followed by the number
// zero-padded to 16 digits (a longer number is written in full).
//
// Appends need exclusive access to the store; nothing is checked or changed on the way in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"

namespace talvo::core {

class CoreStore;

struct CoreEvent {
  std::string id;
  std::string project_id;  // the event log's key
  std::string event_type;
  std::string origin;
  std::string channel;
  std::string occurred_at;
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> work_unit_id;
  json::Value payload;
  bool operator==(const CoreEvent&) const = default;
};

// Parameter name to the word naming where its value came from.
using ParameterSources = std::map<std::string, std::string, std::less<>>;

struct AuditEntryInput {
  std::string project_id;  // the audit log's key
  std::string actor;
  std::string action;
  std::string origin;
  std::string channel;
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> work_unit_id;
  std::optional<std::string> artifact_id;
  json::Value parameters;
  ParameterSources parameter_sources;
  std::uint8_t kind = 0;  // stored, never interpreted
  bool operator==(const AuditEntryInput&) const = default;
};

// The input unchanged plus the two texts the append makes.
struct AuditRecord {
  std::string id;        // "aud_" + number
  std::string sequence;  // "in_memory_sequence_" + the same number
  std::string project_id;
  std::string actor;
  std::string action;
  std::string origin;
  std::string channel;
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> work_unit_id;
  std::optional<std::string> artifact_id;
  json::Value parameters;
  ParameterSources parameter_sources;
  std::uint8_t kind = 0;
  bool operator==(const AuditRecord&) const = default;
};

// Project id to that project's records, oldest first; a list exists only once it has a record.
using EventLog = std::map<std::string, std::vector<CoreEvent>, std::less<>>;
using AuditLog = std::map<std::string, std::vector<AuditRecord>, std::less<>>;

// Appends the event at the end of its project's list.
void append_core_event(CoreStore& store, CoreEvent event);
// Raises the store's audit counter, numbers the record with the new value and appends it at the
// end of its project's list. The caller learns the id only by listing.
void append_audit_record(CoreStore& store, AuditEntryInput entry);

}  // namespace talvo::core
