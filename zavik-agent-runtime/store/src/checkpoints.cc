/*
 * Reads each session's newest checkpoint and records recovery dispatches, all through the store's
 * connection. read_latest_checkpoints first collects every row of the latest-checkpoint query with
 * its columns still held as results. It then turns each row into a LatestCheckpoint, checking
 * whether a message.delta event follows it. A column that cannot be read or parsed marks only its
 * own session as unreadable. A database failure in the query or in the lookup fails the whole
 * read.
 */
#include "zavik/runtime/checkpoints.h"

#include <utility>

#include "store_internal.h"

namespace zavik::runtime {
namespace {

// The subquery finds each session's highest sequence and the join picks that row; two rows sharing
// a session and that sequence would both come back.
constexpr std::string_view kLatestCheckpoints =
    "SELECT c.session_id, c.run_id, c.sequence, c.phase, c.context_json\n"
    "FROM checkpoints c\n"
    "JOIN (SELECT session_id, MAX(sequence) AS sequence FROM checkpoints GROUP BY session_id) latest\n"
    "ON latest.session_id = c.session_id AND latest.sequence = c.sequence\n"
    "ORDER BY c.session_id";

// One row as read, before the per-row lookups.
struct CheckpointRow {
  std::string session_id;
  // Kept as results so that a bad column is charged to its own session in to_latest rather than
  // failing the read.
  std::expected<std::string, sqlite::Error> run_id;
  std::expected<std::int64_t, sqlite::Error> sequence;
  std::string phase;
  std::expected<std::string, sqlite::Error> context_json;
};

std::expected<std::vector<CheckpointRow>, StoreError> collect_rows(sqlite::Db& db) {
  auto query = db.prepare(kLatestCheckpoints);
  if (!query) return std::unexpected(store_error(std::move(query.error())));
  std::vector<CheckpointRow> rows;
  for (;;) {
    auto more = query->step();
    if (!more) return std::unexpected(store_error(std::move(more.error())));
    if (!*more) return rows;
    // Without a readable session id the row cannot be given to any session: that fails the
    // whole read. Anything else unreadable stays with its own session.
    auto session_id = query->text(0);
    if (!session_id) return std::unexpected(store_error(std::move(session_id.error())));
    // An unreadable phase silently becomes empty text with no unreadable mark; the other columns
    // keep their errors.
    rows.push_back(CheckpointRow{std::move(*session_id), query->text(1), query->integer(2),
                                 query->text(3).value_or(std::string()), query->text(4)});
  }
}

// The per-row step: the message.delta lookup (whose failure is the store's and fails the whole
// read), the sequence range check and the parse of the context.
std::expected<LatestCheckpoint, StoreError> to_latest(sqlite::Db& db, CheckpointRow& row) {
  LatestCheckpoint latest;
  latest.session_id = std::move(row.session_id);
  latest.phase = std::move(row.phase);
  // Only the first problem's text is kept; later ones are dropped.
  const auto unreadable = [&](std::string text) {
    if (!latest.unreadable) latest.unreadable = std::move(text);
  };
  if (row.run_id) {
    latest.run_id = std::move(*row.run_id);
  } else {
    unreadable(row.run_id.error().message);
  }
  if (row.sequence) {
    // The lookup uses the raw stored sequence, before the range check, so even a sequence that
    // from_stored_int rejects gets a streamed_after answer.
    auto streamed = message_delta_after(db, latest.session_id, *row.sequence);
    if (!streamed) return std::unexpected(std::move(streamed.error()));
    latest.streamed_after = *streamed;
    if (auto sequence = from_stored_int(*row.sequence)) {
      latest.sequence = *sequence;
    } else {
      unreadable(sequence.error().text());
    }
  } else {
    unreadable(row.sequence.error().message);
  }
  if (row.context_json) {
    if (auto context = store_detail::parse_value_text(*row.context_json)) {
      latest.context = std::move(*context);
    } else {
      unreadable(context.error().text());
    }
  } else {
    unreadable(row.context_json.error().message);
  }
  // Any mark discards a context that did parse, so an unreadable checkpoint never carries partial
  // context; run_id and sequence read before the mark stay.
  if (latest.unreadable) latest.context = json::Value();
  return latest;
}

}  // namespace

std::expected<bool, StoreError> message_delta_after(sqlite::Db& db, std::string_view session_id,
                                                    std::int64_t sequence) {
  auto row = db.query_row(
      "SELECT EXISTS(SELECT 1 FROM runtime_events WHERE session_id = ?1 AND sequence > ?2 AND event_type = 'message.delta')",
      session_id, sequence);
  if (!row) return std::unexpected(store_error(std::move(row.error())));
  auto exists = row->integer(0);
  if (!exists) return std::unexpected(store_error(std::move(exists.error())));
  // EXISTS yields 1 or 0; nonzero means some message.delta event has a sequence above the given
  // one.
  return *exists != 0;
}

std::expected<std::vector<LatestCheckpoint>, StoreError> read_latest_checkpoints(SessionStore& store) {
  return store.with_connection(
      [](sqlite::Db& db) -> std::expected<std::vector<LatestCheckpoint>, StoreError> {
        auto rows = collect_rows(db);
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::vector<LatestCheckpoint> latest;
        latest.reserve(rows->size());
        // Rows arrive in session id order; a lookup failure on any row discards everything
        // gathered so far.
        for (CheckpointRow& row : *rows) {
          auto checkpoint = to_latest(db, row);
          if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
          latest.push_back(std::move(*checkpoint));
        }
        return latest;
      });
}

std::expected<void, StoreError> upsert_recovery_dispatch(SessionStore& store, std::string_view session_id,
                                                         std::string_view source_run_id,
                                                         std::uint64_t source_sequence, std::string_view action,
                                                         std::string_view state,
                                                         const std::optional<std::string>& detail,
                                                         std::uint64_t now_ms) {
  // A fresh id is made on every call, but on conflict the update sets only state, detail and
  // updated_at_ms, so the existing row keeps its dispatch_id and created_at_ms.
  const std::string dispatch_id = store_detail::prefixed_uuid("recovery_");
  return store.with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    // Both numbers are converted before any SQL runs, so an out-of-range value writes nothing.
    auto sequence = to_stored_int(source_sequence);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    auto now = to_stored_int(now_ms);
    if (!now) return std::unexpected(std::move(now.error()));
    auto written = db.execute(
        "INSERT INTO recovery_dispatches(dispatch_id, session_id, source_run_id, source_sequence, action, state, "
        "detail, created_at_ms, updated_at_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
        "ON CONFLICT(session_id, source_run_id, source_sequence, action) DO UPDATE SET state = excluded.state, "
        "detail = excluded.detail, updated_at_ms = excluded.updated_at_ms",
        dispatch_id, session_id, source_run_id, *sequence, action, state, detail, *now);
    if (!written) return std::unexpected(store_error(std::move(written.error())));
    return {};
  });
}

}  // namespace zavik::runtime
