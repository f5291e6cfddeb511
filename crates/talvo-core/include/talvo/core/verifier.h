// VerifierResult: the verdict of one verifier rule on an artifact. A plain value; the one-byte
// codes are stored and copied unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvo::core {

struct VerifierResult {
  std::string id;
  std::string project_id;
  std::string verifier;  // rule name, e.g. "rule_markdown_artifact"
  std::string artifact_id;
  std::optional<std::string> approval_id;
  std::vector<std::string> findings;
  std::vector<std::string> evidence_refs;
  std::string checked_at;
  double score = 0;
  std::uint8_t code_1 = 0;
  std::uint8_t code_2 = 0;
  bool operator==(const VerifierResult&) const = default;
};

}  // namespace talvo::core
