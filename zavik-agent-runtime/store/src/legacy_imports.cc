/*
 * Records data brought over from an older format, using the store's own connection: a transcript
 * kept once per legacy id, a one-to-one binding of a legacy id to a session, and a session's
 * context versions read from its latest start or transition event. Both writes insert with ON
 * CONFLICT DO NOTHING, so repeating a call keeps the first row.
 */
#include "zavik/runtime/legacy_imports.h"

#include <string>
#include <utility>

#include "store_internal.h"

namespace zavik::runtime {

std::expected<void, StoreError> save_legacy_transcript(SessionStore& store, std::string_view legacy_id,
                                                       const json::Value& transcript) {
  return store.with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    // A transcript saved again under the same legacy id is ignored, so the first copy stays. Every
    // saved row is marked not resumable and filed under the store's scope id as its project.
    const std::string text = store_detail::value_text(transcript);
    auto saved = db.execute(
        "INSERT INTO legacy_transcripts(legacy_id, project_id, transcript_json, resumable) VALUES(?1, ?2, ?3, 0) "
        "ON CONFLICT(legacy_id) DO NOTHING",
        legacy_id, store.scope_id(), text);
    if (!saved) return std::unexpected(store_error(std::move(saved.error())));
    return {};
  });
}

std::expected<void, StoreError> record_active_session_import(SessionStore& store, std::string_view legacy_id,
                                                             std::string_view session_id,
                                                             const json::Value& import_description) {
  // Makes sure the session row exists first, in its own call, so a failure there returns before
  // anything is written.
  if (auto ensured = store.ensure_session_row(session_id); !ensured) return ensured;
  return store.with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    const std::string text = store_detail::value_text(import_description);
    auto inserted = db.execute(
        "INSERT INTO active_session_imports(legacy_id, session_id, import_json) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(legacy_id) DO NOTHING",
        legacy_id, session_id, text);
    if (!inserted) return std::unexpected(store_error(std::move(inserted.error())));
    // Read back under the same lock period, so the comparison sees the binding that won.
    auto row = db.query_row("SELECT session_id FROM active_session_imports WHERE legacy_id = ?1", legacy_id);
    if (!row) return std::unexpected(store_error(std::move(row.error())));
    auto bound = row->text(0);
    if (!bound) return std::unexpected(store_error(std::move(bound.error())));
    if (*bound != session_id) return std::unexpected(StoreError::binding_mismatch());
    return {};
  });
}

std::expected<std::optional<SessionContextVersions>, StoreError> load_context_versions(
    SessionStore& store, std::string_view session_id) {
  using Result = std::expected<std::optional<SessionContextVersions>, StoreError>;
  return store.with_connection([&](sqlite::Db& db) -> Result {
    // Only the newest session.started or session.transitioned event counts, so a transition's
    // versions replace those given at the start.
    auto row = db.query_row(
        "SELECT payload_json FROM runtime_events WHERE session_id = ?1 AND event_type IN ('session.started', "
        "'session.transitioned') ORDER BY sequence DESC LIMIT 1",
        session_id);
    if (!row) {
      // A session with neither event has no versions, which is not an error.
      if (row.error().kind == sqlite::Error::Kind::NoRows) return std::nullopt;
      return std::unexpected(store_error(std::move(row.error())));
    }
    auto text = row->text(0);
    if (!text) return std::unexpected(store_error(std::move(text.error())));
    auto payload = store_detail::parse_value_text(*text);
    if (!payload) return std::unexpected(std::move(payload.error()));
    json::Value* member = payload->get("contextVersions");
    // A payload without contextVersions also gives nullopt; a member that is present but malformed
    // is reported as a JSON error.
    if (member == nullptr) return std::nullopt;
    auto versions = context_versions_from_value(std::move(*member));
    if (!versions) return std::unexpected(store_detail::json_error(versions.error()));
    return std::optional<SessionContextVersions>(std::move(*versions));
  });
}

}  // namespace zavik::runtime
