/*
 * Decides whether a memory record shows up in a project's memory listing.
 */
#include "talvo/core/memory.h"

namespace talvo::core {

bool memory_record_listed_for(const MemoryRecord& record, std::string_view project_id) {
  if (record.scope == kMemoryScopeAllProjects) return true;
  // A record with no project id shows up only through the all-projects scope.
  return record.project_id.has_value() && *record.project_id == project_id;
}

}  // namespace talvo::core
