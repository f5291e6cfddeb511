// The context contract: what a compiled context for one WorkUnit holds (the memories it draws on,
// the memories it leaves out and why, the files it compiles to). Plain values; nothing in the
// core compiles a context yet, the shell's facade smoke builds one to show the shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"

namespace talvo::core {

struct ContextMemoryEntry {
  std::string id;
  std::string title;
  std::string summary;
  std::vector<std::string> source_refs;
  bool operator==(const ContextMemoryEntry&) const = default;
};

struct ExcludedMemory {
  std::string memory_id;
  std::string reason;
  std::uint8_t code = 0;  // set by the caller, not interpreted
  bool operator==(const ExcludedMemory&) const = default;
};

struct ContextPacket {
  std::string id;
  std::string project_id;
  std::string work_unit_id;
  json::Value project_context;
  json::Value work_unit_context;
  std::vector<ExcludedMemory> excluded;
  std::vector<std::string> files;
  std::string compiled_at;
  bool operator==(const ContextPacket&) const = default;
};

}  // namespace talvo::core
