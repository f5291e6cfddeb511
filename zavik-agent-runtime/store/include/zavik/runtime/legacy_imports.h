// Legacy imports of the session store: transcripts handed in from outside the worker's own
// store (kept once per legacy id, never resumable), the binding of a legacy id to the one
// session that imported it, and the context versions a session last ran with.
//
// Thread-safety: every operation runs under the session store's one lock and may be called
// from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "json/value.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/store_error.h"
#include "zavik/runtime/session_context_versions.h"

namespace zavik::runtime {

// Keeps the transcript under its legacy id with the store's project id. The first save of an
// id wins; later saves of the same id change nothing and succeed.
std::expected<void, StoreError> save_legacy_transcript(SessionStore& store, std::string_view legacy_id,
                                                       const json::Value& transcript);

// Binds `legacy_id` to `session_id` (creating the session's row when missing) with the import
// description. A repeat by the same session succeeds and keeps the first description; a legacy
// id bound to another session is `BindingMismatch`; a session already bound to another legacy
// id fails with the database's unique-constraint error (`Sqlite`).
std::expected<void, StoreError> record_active_session_import(SessionStore& store, std::string_view legacy_id,
                                                             std::string_view session_id,
                                                             const json::Value& import_description);

// The "contextVersions" of the session's latest session.started or session.transitioned
// event; none when there is no such event or its payload has no such member. A stored payload
// that is not JSON, or a member that does not read as versions (null included), is `Json`.
std::expected<std::optional<SessionContextVersions>, StoreError> load_context_versions(
    SessionStore& store, std::string_view session_id);

}  // namespace zavik::runtime
