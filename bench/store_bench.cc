// Session store throughput.
//
// DurableAppend: append_runtime_event (event row + outbox row in one BEGIN IMMEDIATE
// transaction, WAL, default synchronous setting) against BareInsert: one single-row INSERT in
// its own BEGIN IMMEDIATE transaction on a WAL database in the same folder. AppendVsBareInsert
// alternates the two and reports both rates and their ratio.
//
// FetchUndelivered/N: fetch_undelivered_outbox(256) with 100 undelivered events on top of N
// delivered ones; it should not grow with N.
//
// The databases live under $ZAVIK_BENCH_DIR (default: the system temp folder).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "zavik/runtime/session_store.h"

namespace {

using zavik::runtime::SessionStore;
namespace sqlite = zavik::runtime::sqlite;

std::filesystem::path bench_root() {
  const char* env = std::getenv("ZAVIK_BENCH_DIR");
  return env != nullptr ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (bench_root() / "zavik-store-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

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

bool bare_insert(sqlite::Db& db, std::uint64_t i, const std::string& payload) {
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return false;
  if (!db.execute("INSERT INTO bare(id, payload) VALUES(?1, ?2)", "row_" + std::to_string(i), payload)) return false;
  return tx->commit().has_value();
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
  const json::Value payload = event_payload();
  const std::string bare_payload = "{\"text\":\"" + std::string(320, 'a') + "\"}";
  using Clock = std::chrono::steady_clock;
  Clock::duration append_time{}, bare_time{};
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!store->append_runtime_event("session_bench", "run_1", "model.completed", payload)) {
      state.SkipWithError("append failed");
    }
    auto t1 = Clock::now();
    if (!bare_insert(db, i++, bare_payload)) state.SkipWithError("insert failed");
    auto t2 = Clock::now();
    append_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double append_rate = n / std::chrono::duration<double>(append_time).count();
  const double bare_rate = n / std::chrono::duration<double>(bare_time).count();
  state.counters["appends_per_s"] = append_rate;
  state.counters["bare_inserts_per_s"] = bare_rate;
  state.counters["ratio"] = append_rate / bare_rate;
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

BENCHMARK_MAIN();
