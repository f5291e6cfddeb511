// Durable replay: folds one session's committed runtime events, in sequence order, into a
// RecoveryView (what the session last did: phase, unconsumed steering and follow-up texts,
// latest streamed text, last settlement). The fold is a pure function of its input; it
// reads no store and keeps no state, so any thread may call it at any time.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <expected>

#include "zavik/runtime/recovery_view.h"
#include "zavik/runtime/run_phase.h"
#include "zavik/runtime/runtime_event.h"

namespace zavik::runtime {

// The one way a fold fails: the events do not form one contiguous stream (1, 2, 3, ...) of
// one session.
enum class ReplayError { NotContiguous };

std::string_view format_replay_error(ReplayError error);

// The phase whose word equals `word` byte for byte; none for any other text.
std::optional<RunPhase> parse_run_phase(std::string_view word);

// Folds `events` (a session's stream from its first event, ascending sequence). Stops at the
// first event of another session or whose sequence is not the previous one plus 1 (the first
// must be 1); the partial view is then discarded.
std::expected<RecoveryView, ReplayError> replay_session_events(std::span<const RuntimeEvent> events);

}  // namespace zavik::runtime
