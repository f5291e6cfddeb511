/*
 * Reads a SessionBudget from a text reader, either through the optional codec or through the plain
 * one, and converts a budget to a JSON value.
 */
#include "zavik/runtime/session_budget.h"

namespace zavik::runtime {

json::ReadResult<std::optional<SessionBudget>> deserialize_session_budget(json::Reader& reader) {
  return json::Codec<std::optional<SessionBudget>>::read_text(reader);
}

json::ReadResult<SessionBudget> decode_session_budget(json::Reader& reader) {
  return json::Codec<SessionBudget>::read_text(reader);
}

json::Value session_budget_value(const SessionBudget& budget) { return json::to_value(budget); }

}  // namespace zavik::runtime
