/*
 * Maps RunPhase values to their words and back through the enum's word table, and wraps a word as
 * a JSON string.
 */
#include "zavik/runtime/run_phase.h"

#include "enum_words.h"

namespace zavik::runtime {

std::string_view run_phase_word(RunPhase phase) { return detail::word_of(phase); }

std::optional<RunPhase> run_phase_from_word(std::string_view word) {
  return detail::from_word<RunPhase>(word);
}

json::Value run_phase_value(RunPhase phase) { return detail::word_value(phase); }

}  // namespace zavik::runtime
