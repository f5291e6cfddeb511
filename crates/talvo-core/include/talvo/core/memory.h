// Memory: accepted memory records and proposed memory candidates, plus the rule that decides in
// which project's memory listing a record appears. Plain values; the one-byte codes are stored
// and copied unchanged. Stateless functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::core {

// A scope of 1 shows the record in every project's memory listing.
inline constexpr std::uint8_t kMemoryScopeAllProjects = 1;

struct MemoryRecord {
  std::string id;
  std::optional<std::string> project_id;  // absent: the record belongs to no project
  std::string title;
  std::string content;
  std::vector<std::string> source_refs;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;
  double confidence = 0;
  std::uint8_t scope = 0;
  std::uint8_t code_2 = 0;
  std::uint8_t code_3 = 0;
  bool operator==(const MemoryRecord&) const = default;
};

struct MemoryCandidate {
  std::string id;
  std::string project_id;
  std::string work_unit_id;
  std::string title;
  std::string content;
  std::vector<std::string> source_refs;
  std::optional<std::string> note;
  std::string created_at;
  std::string updated_at;
  double confidence = 0;
  std::uint8_t code_1 = 0;
  std::uint8_t code_2 = 0;
  std::uint8_t code_3 = 0;
  bool operator==(const MemoryCandidate&) const = default;
};

// True when the record belongs in the memory listing of `project_id`: its own project id equals
// it byte for byte, or its scope is 1 (whatever its project, also none).
bool memory_record_listed_for(const MemoryRecord& record, std::string_view project_id);

}  // namespace talvo::core
