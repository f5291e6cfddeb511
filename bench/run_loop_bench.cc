// Session run throughput.
//
// FixtureRunVsAppends: one whole run of the fixture model ("hi": 12 events, with the projection
// store installed, so each event is also copied and marked delivered) through run_agent_loop,
// against the same number of bare append_runtime_event calls of a small fixed payload on a
// store in the same folder; the two alternate, and the counters give events per second of each
// and their ratio. A run commits about 40 times for its 12 events (events, transcript saves,
// budget reservation and credit, projection copies and delivery marks), so the ratio is bound
// to stay near 0.3.
//
// LongStreamedAnswer: a model answering with 8,000 one-character deltas. The time from the
// first to the last message.delta (each delta one commit carrying the whole answer so far)
// against 8,000 appends of a fixed small payload; also the whole run, the bytes stored in the
// log's payloads and the size of the run's result.
//
// The databases live under $ZAVIK_BENCH_DIR (default: the system temp folder).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench_support.h"
#include "json/writer.h"
#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/fixture_model_provider.h"
#include "zavik/runtime/projection_store.h"
#include "zavik/runtime/run_loop.h"
#include "zavik/runtime/session_budget.h"
#include "zavik/runtime/session_store.h"

namespace {

namespace rt = zavik::runtime;
using Clock = std::chrono::steady_clock;

using zavik::bench::check;

// A scratch folder for one benchmark.
class TempDir : public zavik::bench::TempDir {
 public:
  TempDir() : zavik::bench::TempDir("zavik-run-bench") {}
};

std::shared_ptr<rt::SessionStore> open_store(const std::filesystem::path& path) {
  auto store = rt::open_session_store(path, "project_bench", "fingerprint", "worker_bench");
  check(store.has_value(), "open store");
  return *store;
}

// The runs here make no tool calls.
class NoTools final : public rt::ToolExecutor {
 public:
  std::optional<rt::ToolClasses> tool_classes(std::string_view) const override { return std::nullopt; }
  std::expected<rt::ToolOutput, rt::ToolError> execute(const rt::ToolCall& call, const rt::ToolCallContext&,
                                                       const base::CancellationToken&) const override {
    return std::unexpected(rt::ToolError::unavailable(call.tool_name));
  }
};

// Notes when the first and the last message.delta reached it.
class DeltaClock final : public rt::EventSink {
 public:
  void emit(rt::RuntimeEvent event) override {
    if (event.event_type != "message.delta") return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    if (!first_) first_ = now;
    last_ = now;
  }
  Clock::duration span() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_ ? last_ - *first_ : Clock::duration{};
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    first_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_;
};

// Answers with `pieces` one-character deltas.
class LongAnswerProvider final : public rt::ModelProvider {
 public:
  explicit LongAnswerProvider(std::size_t pieces) : pieces_(pieces) {}
  const rt::ModelProfile& profile() const override { return profile_; }
  rt::ThinkingMode effective_thinking_mode(rt::ThinkingMode requested) const override {
    return rt::effective_thinking_mode(profile_, requested);
  }
  std::expected<std::unique_ptr<rt::ProviderEventStream>, rt::ProviderError> stream_completion(
      std::span<const rt::RuntimeMessage>, const rt::ModelCallRequest&, const base::CancellationToken&) const override {
    return std::make_unique<Stream>(pieces_);
  }

 private:
  class Stream final : public rt::ProviderEventStream {
   public:
    explicit Stream(std::size_t pieces) : left_(pieces) {}
    std::expected<rt::StreamItem, rt::StreamStop> next(const base::CancellationToken&) override {
      if (left_ > 0) {
        --left_;
        return rt::StreamItem(rt::ProviderStreamEvent(rt::TextDelta{"x"}));
      }
      if (!done_) {
        done_ = true;
        return rt::StreamItem(rt::ProviderStreamEvent(rt::StreamDone{10, 8000, 0}));
      }
      return std::unexpected(rt::StreamStop::End);
    }

   private:
    std::size_t left_;
    bool done_ = false;
  };
  const rt::ModelProfile profile_ = rt::captured_model_profile();
  const std::size_t pieces_;
};

struct RunBench {
  explicit RunBench(std::shared_ptr<const rt::ModelProvider> provider, std::shared_ptr<rt::EventSink> sink = nullptr) {
    store = open_store(dir.path() / "sessions.db");
    auto projection = rt::open_projection_store(rt::projection_store_path(dir.path() / "sessions.db"));
    check(projection.has_value(), "open projection");
    rt::AgentRuntime built =
        rt::new_agent_runtime("project_bench", store, std::move(provider), std::make_shared<NoTools>());
    if (sink) built = rt::set_runtime_event_sink(std::move(built), std::move(sink));
    built = rt::set_runtime_projection_store(std::move(built), *projection);
    runtime = std::make_shared<const rt::AgentRuntime>(std::move(built));
  }

  // The per-run task's part before the loop, for a new session of its own.
  rt::SessionStartInput prepare(std::uint64_t i) {
    rt::SessionStartInput input;
    input.project_id = "project_bench";
    input.session_id = "session_" + std::to_string(i);
    input.run_id = "run_" + std::to_string(i);
    input.content = "hi";
    const std::uint64_t now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    check(store->save_run_input(input, now).has_value(), "run input");
    check(store->create_session_budget(input.session_id, input.run_id, rt::kDefaultSessionBudget, now).has_value(),
          "budget");
    return input;
  }

  std::expected<rt::SessionRunResult, rt::RuntimeError> run(const rt::SessionStartInput& input) {
    base::CancellationToken token;
    return rt::run_agent_loop(input, runtime, token, rt::new_steering_queue(), rt::new_run_control(token));
  }

  TempDir dir;
  std::shared_ptr<rt::SessionStore> store;
  std::shared_ptr<const rt::AgentRuntime> runtime;
};

json::Value small_payload() {
  json::Object o;
  o.insert("turnId", json::Value("turn_run_1_1"));
  o.insert("modelCallId", json::Value("modelcall_run_1_1"));
  o.insert("delta", json::Value("x"));
  return json::Value(std::move(o));
}

void BM_FixtureRunVsAppends(benchmark::State& state) {
  RunBench bench(std::make_shared<rt::FixtureModelProvider>());
  auto peer = open_store(bench.dir.path() / "peer.db");
  check(peer->ensure_session_row("session_peer").has_value(), "peer session");
  const json::Value payload = small_payload();
  Clock::duration run_time{}, append_time{};
  std::uint64_t run_events = 0, appends = 0, i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const rt::SessionStartInput input = bench.prepare(i++);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto result = bench.run(input);
    const auto t1 = Clock::now();
    if (!result) {
      state.SkipWithError("run failed");
      break;
    }
    run_time += t1 - t0;
    run_events += result->events.size();
    for (std::size_t k = 0; k < result->events.size(); ++k) {
      if (!peer->append_runtime_event("session_peer", "run_peer", "message.delta", payload)) {
        state.SkipWithError("append failed");
      }
    }
    append_time += Clock::now() - t1;
    appends += result->events.size();
  }
  const double run_rate = static_cast<double>(run_events) / std::chrono::duration<double>(run_time).count();
  const double append_rate = static_cast<double>(appends) / std::chrono::duration<double>(append_time).count();
  state.counters["run_events_per_s"] = run_rate;
  state.counters["appends_per_s"] = append_rate;
  state.counters["ratio"] = run_rate / append_rate;
}
BENCHMARK(BM_FixtureRunVsAppends)->UseRealTime()->MinTime(3.0);

void BM_LongStreamedAnswer(benchmark::State& state) {
  constexpr std::size_t kPieces = 8000;
  auto clock = std::make_shared<DeltaClock>();
  Clock::duration stream_time{}, run_time{}, append_time{};
  double stored_bytes = 0, result_bytes = 0;
  std::uint64_t i = 0;
  for (auto _ : state) {
    RunBench bench(std::make_shared<LongAnswerProvider>(kPieces), clock);
    const rt::SessionStartInput input = bench.prepare(i++);
    clock->reset();
    const auto t0 = Clock::now();
    auto result = bench.run(input);
    run_time += Clock::now() - t0;
    if (!result || result->final_text.size() != kPieces) {
      state.SkipWithError("run failed");
      break;
    }
    stream_time += clock->span();
    result_bytes = static_cast<double>(json::to_string(rt::run_result_value(*result)).size());
    auto stored = bench.store->with_connection([&](rt::sqlite::Db& db) -> std::expected<std::int64_t, rt::StoreError> {
      auto row = db.query_row("SELECT SUM(LENGTH(payload_json)) FROM runtime_events");
      if (!row) return std::unexpected(rt::StoreError::sqlite(std::move(row.error())));
      auto n = row->integer(0);
      if (!n) return std::unexpected(rt::StoreError::sqlite(std::move(n.error())));
      return *n;
    });
    stored_bytes = stored ? static_cast<double>(*stored) : 0;

    // The peer: as many appends of a small fixed payload, on a fresh store beside it.
    auto peer = open_store(bench.dir.path() / "peer.db");
    check(peer->ensure_session_row("session_peer").has_value(), "peer session");
    const json::Value payload = small_payload();
    const auto t1 = Clock::now();
    for (std::size_t k = 0; k < kPieces; ++k) {
      if (!peer->append_runtime_event("session_peer", "run_peer", "message.delta", payload)) {
        state.SkipWithError("append failed");
      }
    }
    append_time += Clock::now() - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_to_last_delta_s"] = std::chrono::duration<double>(stream_time).count() / n;
  state.counters["appends_s"] = std::chrono::duration<double>(append_time).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(stream_time).count() /
                            std::chrono::duration<double>(append_time).count();
  state.counters["whole_run_s"] = std::chrono::duration<double>(run_time).count() / n;
  state.counters["stored_payload_bytes"] = stored_bytes;
  state.counters["result_bytes"] = result_bytes;
}
BENCHMARK(BM_LongStreamedAnswer)->UseRealTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return zavik::bench::run_benchmarks(argc, argv, {
      {"fixture run events/s / bare appends/s (bar >= 0.2)", "BM_FixtureRunVsAppends", "", "ratio"},
      {"8,000 deltas first-to-last / 8,000 appends (target <= 2)", "BM_LongStreamedAnswer", "", "ratio"},
  });
}
