// Session rows and their transcripts.
#include <utility>

#include "store_internal.h"
#include "zavik/runtime/session_store.h"

namespace zavik::runtime {

// Inserts the session's row under this store's scope id. A row that already has this session id,
// under any project, is left as it is, including its stored transcript, and the call still
// succeeds.
std::expected<void, StoreError> SessionStore::ensure_session_row(std::string_view session_id) {
  return with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto r = db.execute("INSERT INTO sessions(session_id, project_id) VALUES(?1, ?2) ON CONFLICT(session_id) DO NOTHING",
                        session_id, scope_id_);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    return {};
  });
}

std::expected<std::vector<RuntimeMessage>, StoreError> SessionStore::load_session_messages(
    std::string_view session_id) {
  // Only the raw text is fetched inside the connection callback; any query or column error is
  // turned into a StoreError there.
  auto text = with_connection([&](sqlite::Db& db) -> std::expected<std::string, StoreError> {
    auto row = db.query_row("SELECT messages_json FROM sessions WHERE session_id = ?1 AND project_id = ?2",
                            session_id, scope_id_);
    if (!row) return std::unexpected(store_error(std::move(row.error())));
    // The column must hold text: a NULL or non-text value fails here as a column-type error rather
    // than loading as an empty list.
    auto messages_json = row->text(0);
    if (!messages_json) return std::unexpected(store_error(std::move(messages_json.error())));
    return std::move(*messages_json);
  });
  // The connection's error is passed on unchanged.
  if (!text) return std::unexpected(std::move(text.error()));
  // Parsed after the lock is released: the text is ours now.
  auto messages = parse_message_list(*text);
  // A transcript that does not parse is reported as a Json StoreError carrying the reader's
  // rendered message.
  if (!messages) return std::unexpected(store_detail::json_error(messages.error()));
  return std::move(*messages);
}

std::expected<void, StoreError> SessionStore::save_session_messages(std::string_view session_id,
                                                                    const std::vector<RuntimeMessage>& messages) {
  // The list is written and checked before the connection is taken.
  const std::string text = write_message_list(messages);
  // A transcript that the list reader could not take back would make the session unloadable.
  const auto readable = store_detail::check_readable(text);
  return with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    // A failed check returns its Json error before any UPDATE runs, so the stored transcript stays
    // as it was.
    if (!readable) return std::unexpected(readable.error());
    auto changed = db.execute("UPDATE sessions SET messages_json = ?1 WHERE session_id = ?2 AND project_id = ?3", text,
                              session_id, scope_id_);
    if (!changed) return std::unexpected(store_error(std::move(changed.error())));
    // Zero changed rows means no session row matches this id and scope, for example when
    // ensure_session_row was never called. That case is reported as binding_mismatch, and no row
    // is created.
    if (*changed != 1) return std::unexpected(StoreError::binding_mismatch());
    return {};
  });
}

}  // namespace zavik::runtime
