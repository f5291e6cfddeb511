// Approval: a request that a human approve a subject (an artifact, for example). A plain value;
// the three one-byte codes are stored and copied unchanged, the core gives them no meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvo::core {

struct Approval {
  std::string id;
  std::string project_id;
  std::string subject_id;
  std::string requested_by;
  std::optional<std::string> note;
  std::optional<std::string> reason;
  std::string created_at;
  std::string updated_at;
  std::uint8_t code_1 = 0;
  std::uint8_t code_2 = 0;
  std::uint8_t code_3 = 0;
  bool operator==(const Approval&) const = default;
};

}  // namespace talvo::core
