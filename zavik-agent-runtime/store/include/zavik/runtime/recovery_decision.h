// Recovery assessment: from the latest checkpoint of a session, where its last run stopped
// (RecoveryBoundary) and what recovery may safely do from there (RecoveryAction).
//
// decide_recovery is a pure function; any thread may call it. load_recovery_assessments reads
// the store under the store's own lock (one uninterrupted read) and decides after releasing it.
#pragma once

#include <optional>
#include <expected>
#include <string>
#include <vector>

#include "json/value.h"
#include "zavik/runtime/checkpoints.h"
#include "zavik/runtime/recovery_assessment.h"

namespace zavik::runtime {

// The assessment of one checkpoint, or none when the checkpoint shows a finished run
// (settled, failed, cancelled) or its phase is not a phase word.
std::optional<RecoveryAssessment> decide_recovery(LatestCheckpoint checkpoint);

// The assessments of every session whose latest checkpoint shows an interrupted run, ordered
// by session id. A session whose stored checkpoint cannot be read gets an assessment with the
// action `needs_attention` and the context {"error": <the read error's text>}; only a failure
// of the store itself (lock, query) fails the whole load.
std::expected<std::vector<RecoveryAssessment>, StoreError> load_recovery_assessments(SessionStore& store);

}  // namespace zavik::runtime
