// The runtime event log and its projection outbox.
#include <utility>

#include "store_internal.h"
#include "zavik/runtime/session_store.h"

namespace zavik::runtime {
namespace {

using store_detail::prefixed_uuid;

// Fourteen placeholders bound in this column order by insert_event; the three optional ids and the
// idempotency key are passed as optionals, and the sequence as a signed 64-bit value.
constexpr std::string_view kInsertEvent =
    "INSERT INTO runtime_events(event_id, worker_instance_id, scope_id, session_id, run_id, turn_id, "
    "model_call_id, tool_call_id, idempotency_key, sequence, causation_id, correlation_id, event_type, "
    "payload_json) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
// The outbox row repeats the event's session and sequence, so fetch_undelivered_outbox can order
// undelivered rows from the outbox alone.
constexpr std::string_view kInsertOutbox =
    "INSERT INTO projection_outbox(event_id, session_id, sequence) VALUES(?1, ?2, ?3)";

// A lifted id is present only for a non-empty string member of an object payload.
std::optional<std::string> payload_text_field(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.get(key);
  // A missing member, a non-string member and an empty string all give nullopt, so a payload with
  // "turnId": "" leaves turn_id unset rather than storing an empty id.
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

// Where the next event of a session goes: its sequence and the event it follows. Read inside
// the append's transaction, so nothing can slip in between.
struct NextPosition {
  // Starts at 1 for a session with no events yet; otherwise one past the stored maximum.
  std::uint64_t sequence = 0;
  // The event_id of the session's latest event, or the run id when the session has none, so each
  // chain of causes reaches back to its run.
  std::string causation_id;
};

// Must run inside the same transaction as the insert that uses its answer, as both append methods
// do; two appends outside one transaction could read the same last row and claim the same
// sequence.
std::expected<NextPosition, StoreError> next_position(sqlite::Db& db, std::string_view session_id,
                                                      std::string_view run_id) {
  // One read of the session's last event (through its (session_id, sequence) index) gives both.
  NextPosition pos;
  // Stays 1 when the session has no rows. For example, a last event at sequence 7 gives 8 and that
  // event's id as the cause.
  std::int64_t next = 1;
  auto row = db.query_row(
      "SELECT sequence + 1, event_id FROM runtime_events WHERE session_id = ?1 ORDER BY sequence DESC LIMIT 1",
      session_id);
  // query_row gives an error of kind NoRows for an empty result. That case is the only error
  // treated as a first event; any other error is returned as a StoreError.
  if (row) {
    auto value = row->integer(0);
    if (!value) return std::unexpected(store_error(std::move(value.error())));
    next = *value;
    auto id = row->text(1);
    if (!id) return std::unexpected(store_error(std::move(id.error())));
    pos.causation_id = std::move(*id);
  } else if (row.error().kind == sqlite::Error::Kind::NoRows) {
    pos.causation_id = std::string(run_id);
  } else {
    return std::unexpected(store_error(std::move(row.error())));
  }
  // The stored value is signed; from_stored_int turns it back into the unsigned sequence, and its
  // error is passed on unchanged.
  auto sequence = from_stored_int(next);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  pos.sequence = *sequence;
  return pos;
}

// Fills only the fields every appended event shares. The turn, model call and tool call ids and
// the idempotency key are left unset for the caller, and the payload is left empty.
RuntimeEvent new_event(const SessionStore& store, std::string_view session_id, std::string_view run_id,
                       std::string_view event_type, NextPosition pos) {
  RuntimeEvent event;
  // A fresh id for every call, so retrying an append writes a second event with a new id rather
  // than repeating the first.
  event.event_id = prefixed_uuid("evt_");
  event.worker_instance_id = store.worker_instance_id();
  event.scope_id = store.scope_id();
  event.session_id = std::string(session_id);
  event.run_id = std::string(run_id);
  event.sequence = pos.sequence;
  event.causation_id = std::move(pos.causation_id);
  // The run id serves as the correlation id of every event in the run, while the cause changes
  // from event to event.
  event.correlation_id = std::string(run_id);
  event.event_type = std::string(event_type);
  return event;
}

// Writes the event row and then its outbox row. Both callers run it inside with_transaction, so
// the pair is written in one transaction. An error from either insert is returned at once.
std::expected<void, StoreError> insert_event(sqlite::Db& db, const RuntimeEvent& event, const std::string& payload_json) {
  // The sequence came from a signed column plus one; it fits.
  const auto sequence = static_cast<std::int64_t>(event.sequence);
  auto r = db.execute(kInsertEvent, event.event_id, event.worker_instance_id, event.scope_id, event.session_id,
                      event.run_id, event.turn_id, event.model_call_id, event.tool_call_id, event.idempotency_key,
                      sequence, event.causation_id, event.correlation_id, event.event_type, payload_json);
  if (!r) return std::unexpected(store_error(std::move(r.error())));
  // The same signed sequence and event id tie the outbox row to its event.
  r = db.execute(kInsertOutbox, event.event_id, event.session_id, sequence);
  if (!r) return std::unexpected(store_error(std::move(r.error())));
  return {};
}

// Reads the event columns starting at `first` in the order event_id, worker_instance_id,
// scope_id, [session_id,] run_id, turn_id, model_call_id, tool_call_id, idempotency_key,
// sequence, causation_id, correlation_id, event_type, payload_json.
std::expected<RuntimeEvent, StoreError> read_event_row(const sqlite::Statement& row, bool has_session_column,
                                                       std::string_view session_id) {
  // Columns are read strictly in the order given above; `c` is the running column index that both
  // lambdas advance.
  RuntimeEvent event;
  int c = 0;
  auto text = [&](std::string& out) -> std::expected<void, StoreError> {
    auto v = row.text(c++);
    if (!v) return std::unexpected(store_error(std::move(v.error())));
    out = std::move(*v);
    return {};
  };
  auto optional = [&](std::optional<std::string>& out) -> std::expected<void, StoreError> {
    auto v = row.optional_text(c++);
    if (!v) return std::unexpected(store_error(std::move(v.error())));
    out = std::move(*v);
    return {};
  };
  std::expected<void, StoreError> ok;
  if (!(ok = text(event.event_id))) return std::unexpected(ok.error());
  if (!(ok = text(event.worker_instance_id))) return std::unexpected(ok.error());
  if (!(ok = text(event.scope_id))) return std::unexpected(ok.error());
  // The per-session read omits the session_id column, so the index only moves past it when the row
  // carries it.
  if (has_session_column) {
    if (!(ok = text(event.session_id))) return std::unexpected(ok.error());
  } else {
    // Taken from the caller, who filtered the query by this session.
    event.session_id = std::string(session_id);
  }
  if (!(ok = text(event.run_id))) return std::unexpected(ok.error());
  if (!(ok = optional(event.turn_id))) return std::unexpected(ok.error());
  if (!(ok = optional(event.model_call_id))) return std::unexpected(ok.error());
  if (!(ok = optional(event.tool_call_id))) return std::unexpected(ok.error());
  if (!(ok = optional(event.idempotency_key))) return std::unexpected(ok.error());
  {
    // Read as a signed integer and converted back, so a stored value that from_stored_int refuses
    // fails the whole row.
    auto stored = row.integer(c++);
    if (!stored) return std::unexpected(store_error(std::move(stored.error())));
    auto sequence = from_stored_int(*stored);
    if (!sequence) return std::unexpected(sequence.error());
    event.sequence = *sequence;
  }
  if (!(ok = text(event.causation_id))) return std::unexpected(ok.error());
  if (!(ok = text(event.correlation_id))) return std::unexpected(ok.error());
  if (!(ok = text(event.event_type))) return std::unexpected(ok.error());
  std::string payload_json;
  if (!(ok = text(payload_json))) return std::unexpected(ok.error());
  // The stored text is parsed back into a value; a payload that does not parse fails the read, and
  // with it the whole batch in read_all_events.
  auto payload = store_detail::parse_value_text(payload_json);
  if (!payload) return std::unexpected(std::move(payload.error()));
  event.payload = std::move(*payload);
  return event;
}

// Steps the statement until it reports no more rows, converting each row. The first failing row
// ends the read with its error, and the events gathered so far are dropped.
std::expected<std::vector<RuntimeEvent>, StoreError> read_all_events(sqlite::Statement& stmt, bool has_session_column,
                                                                     std::string_view session_id) {
  std::vector<RuntimeEvent> events;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(store_error(std::move(more.error())));
    // step() yields false once the rows are exhausted; an empty result gives an empty vector.
    if (!*more) break;
    auto event = read_event_row(stmt, has_session_column, session_id);
    if (!event) return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace

// Appends one event at the session's next sequence and records it in the projection outbox,
// returning the event as stored with its payload.
std::expected<RuntimeEvent, StoreError> SessionStore::append_runtime_event(std::string_view session_id,
                                                                           std::string_view run_id,
                                                                           std::string_view event_type,
                                                                           json::Value payload) {
  // The text is made and checked before the lock is taken; a payload that could not be read
  // back is refused inside the transaction, where its serialisation belongs.
  auto [payload_json, readable] = store_detail::checked_value_text(payload);
  return with_transaction([&](sqlite::Db& db) -> std::expected<RuntimeEvent, StoreError> {
    auto pos = next_position(db, session_id, run_id);
    if (!pos) return std::unexpected(std::move(pos.error()));
    RuntimeEvent event = new_event(*this, session_id, run_id, event_type, std::move(*pos));
    // Ids that should be searchable as columns are lifted out of the payload; the payload itself
    // is still stored whole.
    event.turn_id = payload_text_field(payload, "turnId");
    event.model_call_id = payload_text_field(payload, "modelCallId");
    event.tool_call_id = payload_text_field(payload, "toolCallId");
    event.idempotency_key = payload_text_field(payload, "idempotencyKey");
    // Checked only after the position is read, so an unreadable payload is refused with its own
    // error inside the transaction and before any insert is run.
    if (!readable) return std::unexpected(readable.error());
    if (auto r = insert_event(db, event, payload_json); !r) return std::unexpected(std::move(r.error()));
    // The payload is moved in only after the insert, which used the serialised text, so the
    // returned event carries the value the caller passed.
    event.payload = std::move(payload);
    return event;
  });
}

// Writes a checkpoint.created event whose payload is just {"phase": phase}, together with a
// checkpoints row at the same sequence carrying the full context, both in one transaction.
std::expected<RuntimeEvent, StoreError> SessionStore::append_checkpoint_event(std::string_view session_id,
                                                                              std::string_view run_id,
                                                                              std::string_view phase,
                                                                              const json::Value& context,
                                                                              std::uint64_t created_at_ms) {
  json::Object payload_object;
  payload_object.insert("phase", json::Value(phase));
  json::Value payload(std::move(payload_object));
  const auto [payload_json, readable_payload] = store_detail::checked_value_text(payload);
  const auto [context_json, readable_context] = store_detail::checked_value_text(context);
  return with_transaction([&](sqlite::Db& db) -> std::expected<RuntimeEvent, StoreError> {
    auto pos = next_position(db, session_id, run_id);
    if (!pos) return std::unexpected(std::move(pos.error()));
    RuntimeEvent event = new_event(*this, session_id, run_id, "checkpoint.created", std::move(*pos));
    // Converted before any row is written, so a timestamp the signed column cannot hold fails the
    // call with no insert run.
    auto created_at = to_stored_int(created_at_ms);
    if (!created_at) return std::unexpected(std::move(created_at.error()));
    if (!readable_payload) return std::unexpected(readable_payload.error());
    if (auto r = insert_event(db, event, payload_json); !r) return std::unexpected(std::move(r.error()));
    // The context's readability is checked after the event insert has run, in the same
    // transaction.
    if (!readable_context) return std::unexpected(readable_context.error());
    // The checkpoint gets its own fresh id, but shares the event's session, run and sequence,
    // which is how a checkpoint is matched to its event.
    auto r = db.execute(
        "INSERT INTO checkpoints(checkpoint_id, session_id, run_id, sequence, phase, context_json, created_at_ms) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        prefixed_uuid("checkpoint_"), event.session_id, event.run_id, static_cast<std::int64_t>(event.sequence), phase,
        context_json, *created_at);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    event.payload = std::move(payload);
    return event;
  });
}

// Returns the session's events with a sequence greater than after_sequence, in ascending order.
std::expected<std::vector<RuntimeEvent>, StoreError> SessionStore::read_events_after(std::string_view session_id,
                                                                                      std::uint64_t after_sequence) {
  return with_connection([&](sqlite::Db& db) -> std::expected<std::vector<RuntimeEvent>, StoreError> {
    std::int64_t highest = 0;
    {
      // COALESCE turns an empty session into 0, so after_sequence 0 on a session with no events
      // gives an empty list rather than an error.
      auto row = db.query_row("SELECT COALESCE(MAX(sequence), 0) FROM runtime_events WHERE session_id = ?1", session_id);
      if (!row) return std::unexpected(store_error(std::move(row.error())));
      auto value = row->integer(0);
      if (!value) return std::unexpected(store_error(std::move(value.error())));
      highest = *value;
    }
    auto highest_sequence = from_stored_int(highest);
    if (!highest_sequence) return std::unexpected(std::move(highest_sequence.error()));
    // Asking past the end is refused rather than answered with nothing. With a highest sequence of
    // 5, after 5 returns an empty list, while after 6 returns binding_mismatch.
    if (after_sequence > *highest_sequence) return std::unexpected(StoreError::binding_mismatch());
    auto stmt = db.prepare(
        "SELECT event_id, worker_instance_id, scope_id, run_id, turn_id, model_call_id, tool_call_id, "
        "idempotency_key, sequence, causation_id, correlation_id, event_type, payload_json FROM runtime_events "
        "WHERE session_id = ?1 AND sequence > ?2 ORDER BY sequence");
    if (!stmt) return std::unexpected(store_error(std::move(stmt.error())));
    // after_sequence <= highest, which came from a signed column.
    stmt->bind_all(session_id, static_cast<std::int64_t>(after_sequence));
    // Read with has_session_column false, since this query selects no session_id, so every event
    // takes the session id passed in.
    return read_all_events(*stmt, false, session_id);
  });
}

// Returns at most `limit` undelivered events across all sessions, ordered by session and then
// sequence, each with its own session id.
std::expected<std::vector<RuntimeEvent>, StoreError> SessionStore::fetch_undelivered_outbox(std::uint64_t limit) {
  return with_connection([&](sqlite::Db& db) -> std::expected<std::vector<RuntimeEvent>, StoreError> {
    // A limit too large for the signed column fails before the query is prepared; a limit of 0
    // returns no rows.
    auto stored_limit = to_stored_int(limit);
    if (!stored_limit) return std::unexpected(std::move(stored_limit.error()));
    // The outbox carries each event's session and sequence, so the undelivered rows are found
    // and ordered through the partial index on them alone, whatever the size of the history.
    auto stmt = db.prepare(
        "SELECT e.event_id, e.worker_instance_id, e.scope_id, e.session_id, e.run_id, e.turn_id, e.model_call_id, "
        "e.tool_call_id, e.idempotency_key, e.sequence, e.causation_id, e.correlation_id, e.event_type, "
        "e.payload_json FROM projection_outbox o INDEXED BY projection_outbox_undelivered "
        "JOIN runtime_events e ON e.event_id = o.event_id WHERE o.delivered_at_ms IS NULL "
        "ORDER BY o.session_id, o.sequence LIMIT ?1");
    if (!stmt) return std::unexpected(store_error(std::move(stmt.error())));
    stmt->bind_all(*stored_limit);
    // This query selects e.session_id, so the session is read from each row; the empty view passed
    // in is never used.
    return read_all_events(*stmt, true, {});
  });
}

// Stamps one outbox row with its delivery time. A row that already has a time is overwritten and
// still counts as one change.
std::expected<void, StoreError> SessionStore::mark_outbox_delivered(std::string_view event_id,
                                                                    std::uint64_t delivered_at_ms) {
  return with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto delivered_at = to_stored_int(delivered_at_ms);
    if (!delivered_at) return std::unexpected(std::move(delivered_at.error()));
    auto changed = db.execute("UPDATE projection_outbox SET delivered_at_ms = ?1 WHERE event_id = ?2", *delivered_at,
                              event_id);
    if (!changed) return std::unexpected(store_error(std::move(changed.error())));
    // An event_id with no outbox row changes nothing and is reported as session_missing.
    if (*changed != 1) return std::unexpected(StoreError::session_missing());
    return {};
  });
}

}  // namespace zavik::runtime
