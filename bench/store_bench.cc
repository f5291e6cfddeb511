// Session store throughput.
//
// DurableAppend: append_runtime_event (event row + outbox row in one BEGIN IMMEDIATE
// transaction, WAL, default synchronous setting) against BareInsert: one single-row INSERT in
// its own BEGIN IMMEDIATE transaction on a WAL database in the same folder, through SQLite's
// own interface with each statement compiled for the call (sqlite3_exec, sqlite3_prepare_v2).
// AppendVsBareInsert alternates the append, that bare insert, the same bare insert with its
// three statements compiled once, and the append's own statements (BEGIN, the read of the last
// event, the two INSERTs with the same values, COMMIT) compiled once and run through SQLite's
// interface on a store file of their own: the least the append's rows can cost. It reports the
// rates, the CPU time of each (this thread's, so the wait for the disk is left out) and the
// append's ratio to each.
//
// FetchUndelivered/N: fetch_undelivered_outbox(256) with 100 undelivered events on top of N
// delivered ones; it should not grow with N.
//
// The databases live under $ZAVIK_BENCH_DIR (default: the system temp folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_support.h"
#include "zavik/runtime/session_store.h"

namespace {

using zavik::runtime::SessionStore;
namespace sqlite = zavik::runtime::sqlite;

using zavik::bench::check;

// A scratch folder for one benchmark.
class TempDir : public zavik::bench::TempDir {
 public:
  TempDir() : zavik::bench::TempDir("zavik-store-bench") {}
};

// A payload of about the size of a typical run event.
json::Value event_payload() {
  json::Object o;
  o.insert("turnId", json::Value("turn_run_1_1"));
  o.insert("modelCallId", json::Value("modelcall_run_1_1"));
  o.insert("text", json::Value(std::string(320, 'a')));
  o.insert("inputTokens", json::Value::from_u64(1234));
  o.insert("outputTokens", json::Value::from_u64(567));
  return json::Value(std::move(o));
}

std::shared_ptr<SessionStore> open_bench_store(const std::filesystem::path& path) {
  auto store = zavik::runtime::open_session_store(path, "project_bench", "fingerprint", "worker_bench");
  check(store.has_value(), "open store");
  check((*store)->ensure_session_row("session_bench").has_value(), "session row");
  return *store;
}

sqlite::Db open_bare(const std::filesystem::path& path) {
  auto db = sqlite::Db::open(path);
  check(db.has_value(), "open bare");
  check(db->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS bare (id TEXT PRIMARY KEY, payload "
                          "TEXT NOT NULL);")
            .has_value(),
        "bare schema");
  return std::move(*db);
}

constexpr const char* kBareInsert = "INSERT INTO bare(id, payload) VALUES(?1, ?2)";

bool bind_and_run(sqlite3_stmt* stmt, const std::string& id, const std::string& payload) {
  return sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_text(stmt, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(stmt) == SQLITE_DONE;
}

// The reference: every statement compiled for the call, as a plain SQLite program does it.
bool bare_insert(sqlite::Db& db, std::uint64_t i, const std::string& payload) {
  sqlite3* h = db.handle();
  if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(h, kBareInsert, -1, &stmt, nullptr) == SQLITE_OK &&
            bind_and_run(stmt, "row_" + std::to_string(i), payload);
  sqlite3_finalize(stmt);
  if (!ok) {
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The same with BEGIN, INSERT and COMMIT compiled once.
class PreparedBareInsert {
 public:
  explicit PreparedBareInsert(sqlite::Db& db) : h_(db.handle()) {
    check(sqlite3_prepare_v2(h_, "BEGIN IMMEDIATE", -1, &begin_, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(h_, kBareInsert, -1, &insert_, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(h_, "COMMIT", -1, &commit_, nullptr) == SQLITE_OK,
          "prepare bare");
  }
  ~PreparedBareInsert() {
    sqlite3_finalize(begin_);
    sqlite3_finalize(insert_);
    sqlite3_finalize(commit_);
  }
  bool run(std::uint64_t i, const std::string& payload) {
    bool ok = step_once(begin_);
    if (!ok) return false;
    ok = bind_and_run(insert_, "row_" + std::to_string(i), payload);
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    if (!ok) {
      sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    return step_once(commit_);
  }

 private:
  static bool step_once(sqlite3_stmt* stmt) {
    bool ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return ok;
  }
  sqlite3* h_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

// The append's SQL with nothing around it, on a store file made by the store.
class AppendSqlFloor {
 public:
  explicit AppendSqlFloor(const std::filesystem::path& path) {
    open_bench_store(path);  // schema and session row; the store itself is closed again
    check(sqlite3_open(path.c_str(), &h_) == SQLITE_OK, "open floor");
    check(sqlite3_exec(h_, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr) == SQLITE_OK, "floor pragma");
    check(sqlite3_prepare_v2(h_, "BEGIN IMMEDIATE", -1, &begin_, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(h_,
                                 "SELECT sequence + 1, event_id FROM runtime_events WHERE session_id = ?1 ORDER BY "
                                 "sequence DESC LIMIT 1",
                                 -1, &last_, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(h_,
                                 "INSERT INTO runtime_events(event_id, worker_instance_id, scope_id, session_id, "
                                 "run_id, turn_id, model_call_id, tool_call_id, idempotency_key, sequence, "
                                 "causation_id, correlation_id, event_type, payload_json) VALUES(?1, ?2, ?3, ?4, ?5, "
                                 "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                                 -1, &event_, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(h_, "INSERT INTO projection_outbox(event_id, session_id, sequence) VALUES(?1, ?2, ?3)",
                                 -1, &outbox_, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(h_, "COMMIT", -1, &commit_, nullptr) == SQLITE_OK,
          "prepare floor");
  }
  ~AppendSqlFloor() {
    for (sqlite3_stmt* s : {begin_, last_, event_, outbox_, commit_}) sqlite3_finalize(s);
    sqlite3_close(h_);
  }
  bool run(std::uint64_t i, const std::string& payload_json) {
    if (!done(begin_)) return false;
    std::int64_t sequence = 1;
    std::string causation = "run_1";
    text(last_, 1, "session_bench");
    if (sqlite3_step(last_) == SQLITE_ROW) {
      sequence = sqlite3_column_int64(last_, 0);
      causation = reinterpret_cast<const char*>(sqlite3_column_text(last_, 1));
    }
    sqlite3_reset(last_);
    char id[40];
    std::snprintf(id, sizeof id, "evt_%032llx", static_cast<unsigned long long>(i));
    const char* values[] = {id,   "worker_bench", "project_bench", "session_bench", "run_1", "turn_run_1_1",
                            "modelcall_run_1_1"};
    for (int k = 0; k < 7; ++k) text(event_, k + 1, values[k]);
    sqlite3_bind_int64(event_, 10, sequence);
    text(event_, 11, causation);
    text(event_, 12, "run_1");
    text(event_, 13, "model.completed");
    text(event_, 14, payload_json);
    bool ok = done(event_);
    text(outbox_, 1, id);
    text(outbox_, 2, "session_bench");
    sqlite3_bind_int64(outbox_, 3, sequence);
    ok = ok && done(outbox_);
    if (!ok) {
      sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    return done(commit_);
  }

 private:
  static void text(sqlite3_stmt* s, int index, std::string_view v) {
    sqlite3_bind_text(s, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static bool done(sqlite3_stmt* s) {
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return ok;
  }
  sqlite3* h_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* last_ = nullptr;
  sqlite3_stmt* event_ = nullptr;
  sqlite3_stmt* outbox_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

// CPU time of this thread.
std::chrono::nanoseconds thread_cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void BM_DurableAppend(benchmark::State& state) {
  TempDir dir;
  auto store = open_bench_store(dir.path() / "sessions.db");
  const json::Value payload = event_payload();
  for (auto _ : state) {
    auto e = store->append_runtime_event("session_bench", "run_1", "model.completed", payload);
    if (!e) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurableAppend)->UseRealTime();

void BM_BareInsert(benchmark::State& state) {
  TempDir dir;
  auto db = open_bare(dir.path() / "bare.db");
  const std::string payload = "{\"text\":\"" + std::string(320, 'a') + "\"}";
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (!bare_insert(db, i++, payload)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsert)->UseRealTime();

void BM_AppendVsBareInsert(benchmark::State& state) {
  TempDir dir;
  auto store = open_bench_store(dir.path() / "sessions.db");
  auto db = open_bare(dir.path() / "bare.db");
  auto prepared_db = open_bare(dir.path() / "bare_prepared.db");
  PreparedBareInsert prepared(prepared_db);
  AppendSqlFloor floor(dir.path() / "floor.db");
  const json::Value payload = event_payload();
  const std::string payload_json = json::to_string(payload);
  const std::string bare_payload = "{\"text\":\"" + std::string(320, 'a') + "\"}";
  using Clock = std::chrono::steady_clock;
  struct Tally {
    Clock::duration wall{};
    std::chrono::nanoseconds cpu{};
  } append, bare, bare_prepared, sql_floor;
  auto timed = [](Tally& t, auto&& op) {
    const auto w0 = Clock::now();
    const auto c0 = thread_cpu();
    const bool ok = op();
    t.cpu += thread_cpu() - c0;
    t.wall += Clock::now() - w0;
    return ok;
  };
  std::uint64_t i = 0;
  for (auto _ : state) {
    // The order turns each round, so no one of them always follows the same other.
    for (int k = 0; k < 4; ++k) {
      bool ok = true;
      switch ((i + static_cast<std::uint64_t>(k)) % 4) {
        case 0:
          ok = timed(append, [&] {
            return store->append_runtime_event("session_bench", "run_1", "model.completed", payload).has_value();
          });
          break;
        case 1: ok = timed(bare, [&] { return bare_insert(db, i, bare_payload); }); break;
        case 2: ok = timed(bare_prepared, [&] { return prepared.run(i, bare_payload); }); break;
        default: ok = timed(sql_floor, [&] { return floor.run(i, payload_json); }); break;
      }
      if (!ok) state.SkipWithError("append or insert failed");
    }
    ++i;
  }
  const double n = static_cast<double>(state.iterations());
  auto rate = [n](const Tally& t) { return n / std::chrono::duration<double>(t.wall).count(); };
  auto cpu_us = [n](const Tally& t) { return std::chrono::duration<double, std::micro>(t.cpu).count() / n; };
  state.counters["appends_per_s"] = rate(append);
  state.counters["bare_inserts_per_s"] = rate(bare);
  state.counters["prepared_inserts_per_s"] = rate(bare_prepared);
  state.counters["ratio"] = rate(append) / rate(bare);
  state.counters["ratio_prepared"] = rate(append) / rate(bare_prepared);
  state.counters["sql_floor_per_s"] = rate(sql_floor);
  state.counters["ratio_sql_floor"] = rate(append) / rate(sql_floor);
  state.counters["append_cpu_us"] = cpu_us(append);
  state.counters["bare_cpu_us"] = cpu_us(bare);
  state.counters["prepared_cpu_us"] = cpu_us(bare_prepared);
  state.counters["sql_floor_cpu_us"] = cpu_us(sql_floor);
}
BENCHMARK(BM_AppendVsBareInsert)->UseRealTime()->MinTime(3.0);

// Stores with N delivered events plus 100 undelivered ones, built once per N with bulk inserts
// (one transaction) rather than through the append path, to keep the setup short.
class FetchFixture {
 public:
  static FetchFixture& get(std::int64_t delivered) {
    static std::map<std::int64_t, std::unique_ptr<FetchFixture>> fixtures;
    auto& f = fixtures[delivered];
    if (!f) f.reset(new FetchFixture(delivered));
    return *f;
  }
  SessionStore& store() { return *store_; }
  std::filesystem::path path() const { return dir_.path() / "sessions.db"; }

 private:
  explicit FetchFixture(std::int64_t delivered) {
    const auto path = dir_.path() / "sessions.db";
    store_ = open_bench_store(path);
    auto db = sqlite::Db::open(path);
    check(db.has_value(), "open fixture");
    auto tx = sqlite::Transaction::begin_immediate(*db);
    check(tx.has_value(), "begin");
    fill(*db, delivered);
    check(tx->commit().has_value(), "commit");
  }

  static void fill(sqlite::Db& db, std::int64_t delivered) {
    const std::string payload = "{\"text\":\"" + std::string(320, 'a') + "\"}";
    constexpr std::int64_t kSessions = 100, kUndelivered = 100;
    for (std::int64_t s = 0; s < kSessions; ++s) {
      check(db.execute("INSERT OR IGNORE INTO sessions(session_id, project_id) VALUES(?1, 'project_bench')",
                       "session_" + std::to_string(s))
                .has_value(),
            "session");
    }
    auto event = db.prepare(
        "INSERT INTO runtime_events(event_id, worker_instance_id, scope_id, session_id, run_id, sequence, "
        "causation_id, correlation_id, event_type, payload_json) VALUES(?1, 'worker_bench', 'project_bench', ?2, "
        "'run_1', ?3, 'run_1', 'run_1', 'model.completed', ?4)");
    auto outbox = db.prepare(
        "INSERT INTO projection_outbox(event_id, session_id, sequence, delivered_at_ms) VALUES(?1, ?2, ?3, ?4)");
    check(event.has_value() && outbox.has_value(), "prepare");
    for (std::int64_t i = 0; i < delivered + kUndelivered; ++i) {
      // The undelivered events are the newest, spread over the sessions like the rest.
      const std::string session = "session_" + std::to_string(i % kSessions);
      const std::int64_t sequence = i / kSessions + 1;
      const std::string id = "evt_" + std::to_string(i);
      event->reset();
      check(event->bind_all(id, session, sequence, payload).execute().has_value(), "event");
      outbox->reset();
      if (i < delivered) {
        outbox->bind_all(id, session, sequence, std::int64_t{1});
      } else {
        outbox->bind_all(id, session, sequence, nullptr);
      }
      check(outbox->execute().has_value(), "outbox");
    }
  }

  TempDir dir_;
  std::shared_ptr<SessionStore> store_;
};

void BM_FetchUndelivered(benchmark::State& state) {
  auto& fixture = FetchFixture::get(state.range(0));
  for (auto _ : state) {
    auto events = fixture.store().fetch_undelivered_outbox(256);
    if (!events || events->size() != 100) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_FetchUndelivered)->Arg(0)->Arg(500000)->Unit(benchmark::kMicrosecond);

// For comparison: the same fetch ordered by the event table's columns and without the partial
// index, which walks the whole event history to find the undelivered rows.
void BM_FetchUndeliveredFullScan(benchmark::State& state) {
  auto& fixture = FetchFixture::get(state.range(0));
  auto db = sqlite::Db::open(fixture.path());
  check(db.has_value(), "open reference");
  for (auto _ : state) {
    auto stmt = db->prepare(
        "SELECT e.event_id, e.payload_json FROM projection_outbox o NOT INDEXED JOIN runtime_events e ON "
        "e.event_id = o.event_id WHERE o.delivered_at_ms IS NULL ORDER BY e.session_id, e.sequence LIMIT ?1");
    check(stmt.has_value(), "prepare reference");
    stmt->bind_all(std::int64_t{256});
    std::size_t rows = 0;
    while (stmt->step().value_or(false)) ++rows;
    if (rows != 100) state.SkipWithError("reference fetch failed");
  }
}
BENCHMARK(BM_FetchUndeliveredFullScan)->Arg(0)->Arg(500000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zavik::bench::run_benchmarks(argc, argv, {
      {"durable append / bare INSERT rate", "BM_AppendVsBareInsert", "", "ratio"},
      {"durable append / compiled-once INSERT rate", "BM_AppendVsBareInsert", "", "ratio_prepared"},
      {"durable append / its own SQL compiled once, rate", "BM_AppendVsBareInsert", "", "ratio_sql_floor"},
      {"outbox fetch: 500,000 delivered / 0 delivered", "BM_FetchUndelivered/500000", "BM_FetchUndelivered/0", ""},
      {"outbox fetch without the index: 500,000 / 0 delivered", "BM_FetchUndeliveredFullScan/500000", "BM_FetchUndeliveredFullScan/0", ""},
  });
}
