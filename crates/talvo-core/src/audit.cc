/*
 * Appends to a CoreStore's two per-project logs through its friend access. Events go in exactly as
 * given; audit entries become AuditRecords numbered from one store-wide counter. Both logs are
 * keyed by project id and keep insertion order within each project.
 */
#include "talvo/core/audit.h"

#include <string>
#include <utility>

#include "talvo/core/runtime.h"

namespace talvo::core {

void append_core_event(CoreStore& store, CoreEvent event) {
  std::string key = event.project_id;
  // The key is copied before the event is moved into the log. operator[] creates an empty log the
  // first time a project id is seen, so no project has to exist.
  store.event_log_[std::move(key)].push_back(std::move(event));
}

namespace {

// At least 16 digits, zero-padded on the left; a longer number is written in full.
std::string audit_number(std::uint64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 16) digits.insert(0, 16 - digits.size(), '0');
  return digits;
}

}  // namespace

void append_audit_record(CoreStore& store, AuditEntryInput entry) {
  // The counter is incremented before it is used, so the first record is aud_0000000000000001 with
  // sequence in_memory_sequence_0000000000000001. The numbering runs across all projects, so one
  // project's numbers can have gaps.
  std::string number = audit_number(++store.audit_sequence_);
  AuditRecord record{
      .id = "aud_" + number,
      .sequence = "in_memory_sequence_" + number,
      .project_id = std::move(entry.project_id),
      .actor = std::move(entry.actor),
      .action = std::move(entry.action),
      .origin = std::move(entry.origin),
      .channel = std::move(entry.channel),
      .workflow_instance_id = std::move(entry.workflow_instance_id),
      .work_unit_id = std::move(entry.work_unit_id),
      .artifact_id = std::move(entry.artifact_id),
      .parameters = std::move(entry.parameters),
      .parameter_sources = std::move(entry.parameter_sources),
      .kind = entry.kind,
  };
  // The project id is copied out before the record is moved, so the key stays valid.
  std::string key = record.project_id;
  store.audit_log_[std::move(key)].push_back(std::move(record));
}

}  // namespace talvo::core
