// Recovery read paths at scale: folding one 100,000-event session stream into its recovery
// view, and assessing a store of 10,000 sessions from their latest checkpoints.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zavik/runtime/durable_replay.h"
#include "zavik/runtime/recovery_decision.h"
#include "zavik/runtime/session_store.h"
#include "bench_support.h"

namespace {

using namespace zavik::runtime;

// Builds a JSON object Value from entries, used for the small event payloads below.
json::Value obj(std::vector<json::Object::Entry> entries) {
  return json::Value(json::Object::from_entries(std::move(entries)));
}

// A long run as the run loop writes it: turns of streamed deltas, budget bookkeeping, tool
// calls with checkpoints around them, and the odd steering message.
std::vector<RuntimeEvent> session_stream(std::size_t count) {
  std::vector<RuntimeEvent> events;
  events.reserve(count);
  // Each message.delta carries this 48-byte content string.
  const std::string chunk(48, 'x');
  for (std::size_t i = 0; i < count; ++i) {
    RuntimeEvent e;
    e.event_id = "evt_" + std::to_string(i);
    e.session_id = "session_bench";
    e.run_id = "run_bench";
    // Sequences run 1..count, one per event, in order.
    e.sequence = i + 1;
    // Cases 0, 1, 2 and 12 to 16 give eight special events per 20. The other 12 are message.delta,
    // so 100,000 events hold 60,000 deltas and 10,000 checkpoint.created events.
    switch (i % 20) {
      case 0: e.event_type = "turn.started"; e.payload = obj({{"turnId", "turn_1"}}); break;
      case 1: e.event_type = "checkpoint.created"; e.payload = obj({{"phase", "sampling"}}); break;
      case 2: e.event_type = "budget.model.reserved"; e.payload = obj({{"tokens", json::Value::from_u64(800)}}); break;
      case 12: e.event_type = "tool.started"; e.payload = obj({{"toolCallId", "call_1"}}); break;
      case 13: e.event_type = "tool.completed"; e.payload = obj({{"toolCallId", "call_1"}}); break;
      case 14: e.event_type = "session.steer.accepted"; e.payload = obj({{"content", "look at the tests"}}); break;
      case 15: e.event_type = "queue.message.consumed"; e.payload = obj({{"content", "look at the tests"}}); break;
      case 16: e.event_type = "checkpoint.created"; e.payload = obj({{"phase", "result_committing"}}); break;
      default: e.event_type = "message.delta"; e.payload = obj({{"content", chunk}}); break;
    }
    events.push_back(std::move(e));
  }
  return events;
}

void BM_ReplaySessionEvents(benchmark::State& state) {
  // The stream is built before the timed loop, so only replay_session_events is timed.
  const std::vector<RuntimeEvent> events = session_stream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto view = replay_session_events(events);
    benchmark::DoNotOptimize(view);
  }
  // Items are the events folded, so the rate reads as events per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReplaySessionEvents)->Arg(100000)->Unit(benchmark::kMillisecond);

// A store with `sessions` sessions, each with three checkpoints and a few events; every third
// session streamed after its latest checkpoint, every fifth finished.
class AssessmentStore {
 public:
  AssessmentStore(int sessions, bool checkpoint_index) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zavik-bench-XXXXXX").string();
    // mkdtemp replaces XXXXXX in place with a unique suffix. The benchmark aborts if the folder
    // can't be made, since nothing can run without it.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    store_ = open_session_store(folder_ / "sessions.db", "project_bench", "fingerprint", "worker_bench").value();
    // All seeding runs in one transaction. Each value() call assumes its statement succeeds.
    auto seeded = store_->with_transaction([&](sqlite::Db& db) -> std::expected<void, StoreError> {
      // Second benchmark argument: adds the index on checkpoints(session_id, sequence) before any
      // rows go in.
      if (checkpoint_index) {
        db.execute_batch("CREATE INDEX IF NOT EXISTS checkpoints_latest ON checkpoints(session_id, sequence)").value();
      }
      static const char* kPhases[] = {"sampling", "tool_executing", "approval_wait", "result_committing", "settled"};
      for (int s = 0; s < sessions; ++s) {
        const std::string session = "session_" + std::to_string(100000 + s);
        db.execute("INSERT INTO sessions(session_id, project_id) VALUES(?1, 'project_bench')", session).value();
        for (int k = 1; k <= 3; ++k) {
          // Checkpoints sit at sequences 4, 8 and 12. Only the latest takes its phase from s % 5,
          // so s % 5 == 4 gives "settled" and s % 5 == 0 gives "sampling".
          const std::int64_t sequence = k * 4;
          const char* phase = k == 3 ? kPhases[s % 5] : "sampling";
          db.execute("INSERT INTO checkpoints(checkpoint_id, session_id, run_id, sequence, phase, context_json, "
                     "created_at_ms) VALUES(?1, ?2, 'run_1', ?3, ?4, ?5, 1000)",
                     "checkpoint_" + std::to_string(s) + "_" + std::to_string(k), session, sequence, phase,
                     R"({"idempotency":"keyed","recovery":"retry_same_key","sideEffect":"project_mutation","toolArguments":{"path":"src/main.cc"},"toolCallId":"call_1","toolName":"write_file"})")
              .value();
        }
        for (std::int64_t e = 1; e <= 5; ++e) {
          // When s % 3 == 0 the fifth event gets sequence 13, past the latest checkpoint at 12.
          // Session 0 holds 1, 2, 3, 4, 13; session 1 holds 1 to 5.
          const std::int64_t sequence = e == 5 && s % 3 == 0 ? 13 : e;
          db.execute("INSERT INTO runtime_events(event_id, worker_instance_id, scope_id, session_id, run_id, sequence, "
                     "causation_id, correlation_id, event_type, payload_json) VALUES(?1, 'worker_bench', "
                     "'project_bench', ?2, 'run_1', ?3, 'run_1', 'run_1', 'message.delta', '{\"content\":\"x\"}')",
                     "evt_" + std::to_string(s) + "_" + std::to_string(e), session, sequence)
              .value();
        }
      }
      return {};
    });
    // Stops the process if the seeding transaction failed.
    if (!seeded) std::abort();
  }
  ~AssessmentStore() {
    // Drops this object's reference to the store before the folder is deleted. The error_code
    // overload of remove_all reports failure without throwing.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  SessionStore& store() { return *store_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<SessionStore> store_;
};

// Arguments: sessions, and 1 when checkpoints carry an index on (session_id, sequence). Without
// it the latest-checkpoint join scans every checkpoint once per session.
void BM_LoadRecoveryAssessments(benchmark::State& state) {
  // Seeding happens once per call of this function, outside the timed loop.
  AssessmentStore seeded(static_cast<int>(state.range(0)), state.range(1) != 0);
  std::size_t assessed = 0;
  for (auto _ : state) {
    auto assessments = load_recovery_assessments(seeded.store());
    if (!assessments) {
      // A failed load marks the run as errored and leaves the loop.
      state.SkipWithError(assessments.error().text().c_str());
      break;
    }
    assessed = assessments->size();
    benchmark::DoNotOptimize(assessments);
  }
  // Reports the assessment count from the last iteration.
  state.counters["assessed"] = static_cast<double>(assessed);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The 1,000- and 2,000-session stores run without the index; the 10,000-session store runs with
// it.
BENCHMARK(BM_LoadRecoveryAssessments)
    ->Args({1000, 0})
    ->Args({2000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

// No ratio rows are defined for these benchmarks.
int main(int argc, char** argv) { return zavik::bench::run_benchmarks(argc, argv, {}); }
