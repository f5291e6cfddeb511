/*
 * Gives the word for a RecoveryBoundary or RecoveryAction from the enum's word table, either as a
 * view or as a JSON string. Also converts assessments to JSON values, one at a time or as a list.
 */
#include "zavik/runtime/recovery_assessment.h"

#include "enum_words.h"

namespace zavik::runtime {

std::string_view recovery_boundary_word(RecoveryBoundary boundary) {
  return detail::word_of(boundary);
}
std::string_view recovery_action_word(RecoveryAction action) { return detail::word_of(action); }

json::Value recovery_boundary_value(RecoveryBoundary boundary) {
  return detail::word_value(boundary);
}
json::Value recovery_action_value(RecoveryAction action) { return detail::word_value(action); }

json::Value recovery_assessment_value(const RecoveryAssessment& assessment) {
  return json::to_value(assessment);
}

// Elements keep the span's order, and an empty span gives an empty array.
json::Value recovery_assessment_list_value(std::span<const RecoveryAssessment> assessments) {
  json::Array out;
  out.reserve(assessments.size());
  for (const RecoveryAssessment& a : assessments) out.push_back(recovery_assessment_value(a));
  return json::Value(std::move(out));
}

}  // namespace zavik::runtime
