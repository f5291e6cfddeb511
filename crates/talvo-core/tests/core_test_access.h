// Test-only access to a CoreStore's insides: plant a status text the engine would never write,
// move a WorkUnit to another id, preset the audit counter, and compare two stores field by field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "talvo/core/runtime.h"

namespace talvo::core {

struct CoreStoreTestAccess {
  static void set_work_unit_status(CoreStore& store, std::string_view id, std::string status) {
    store.work_units_.find(id)->second.status = std::move(status);
  }
  static void set_workflow_status(CoreStore& store, std::string_view id, std::string status) {
    store.workflow_instances_.find(id)->second.status = std::move(status);
  }
  static void rename_work_unit(CoreStore& store, std::string_view from, std::string to) {
    auto node = store.work_units_.extract(store.work_units_.find(from));
    node.mapped().id = to;
    node.key() = std::move(to);
    store.work_units_.insert(std::move(node));
  }
  static void set_audit_sequence(CoreStore& store, std::uint64_t n) { store.audit_sequence_ = n; }
  static bool same_state(const CoreStore& a, const CoreStore& b) {
    return a.audit_log_ == b.audit_log_ && a.audit_sequence_ == b.audit_sequence_ && a.projects_ == b.projects_ &&
           a.workflow_instances_ == b.workflow_instances_ && a.work_units_ == b.work_units_ &&
           a.artifacts_ == b.artifacts_ && a.approvals_ == b.approvals_ && a.memory_records_ == b.memory_records_ &&
           a.memory_candidates_ == b.memory_candidates_ && a.result_packets_ == b.result_packets_ &&
           a.verifier_results_ == b.verifier_results_ && a.event_log_ == b.event_log_ &&
           a.policy_table_ == b.policy_table_;
  }
};

}  // namespace talvo::core
