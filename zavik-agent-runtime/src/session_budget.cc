/*
 * Converts a SessionBudget into a JSON value through json::to_value.
 */
#include "zavik/runtime/session_budget.h"

namespace zavik::runtime {

json::Value session_budget_value(const SessionBudget& budget) { return json::to_value(budget); }

}  // namespace zavik::runtime
