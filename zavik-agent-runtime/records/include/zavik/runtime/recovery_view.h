// RecoveryView: the state of one session as a replay of its events folds it: the last folded
// sequence, the phase reached, pending follow-ups, the latest streamed message text, the settled
// usage and the run's terminal event. Written as a JSON value (the session.resume reply's state).
//
// Thread safety: a plain value; the writer only reads it and any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "zavik/runtime/run_phase.h"

namespace zavik::runtime {

struct RecoveryView {
  std::string session_id;
  std::uint64_t high_water_sequence = 0;
  std::optional<RunPhase> phase;
  std::vector<std::string> pending_followups;
  std::optional<std::string> last_message;
  // The settled payload's "usage" member as stored; null until the session settled.
  json::Value usage;
  std::optional<std::string> terminal_event;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::RecoveryView> {
  using T = zavik::runtime::RecoveryView;
  static constexpr std::string_view name = "RecoveryView";
  static constexpr auto fields = std::make_tuple(
      json::req("sessionId", &T::session_id),
      json::req("highWaterSequence", &T::high_water_sequence),
      json::opt("phase", &T::phase),
      json::def("pendingFollowups", &T::pending_followups),
      json::opt("lastMessage", &T::last_message),
      json::def("usage", &T::usage),
      json::opt("terminalEvent", &T::terminal_event));
};

namespace zavik::runtime {

// The view as an object value; the usage value is copied.
json::Value recovery_view_value(const RecoveryView& view);

}  // namespace zavik::runtime
