// Session throughput of the real worker binary: session.start to its reply for a one-pass
// fixture session ("hello": 12 events), driven over the pipes one session at a time and with 8
// sessions in flight, against bare append_runtime_event calls on a store in the same folder,
// measured in the same run, alternating with the sessions. The counters give sessions per second, appends per
// second and their ratio. A session makes about 45 durable commits (its 12 events, the rows
// around the run, a projection copy and a delivery mark per event), so the ratio cannot come
// near 1/12; the bar is 1/60 one at a time, and 8 in flight no slower.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "json/value.h"
#include "worker_process.h"
#include "zavik/runtime/session_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using zavik::worker::testing::WorkerProcess;
using zavik::worker::testing::WorkerSandbox;

using zavik::bench::check;

// Timed batches of one small append on a store in the sandbox's folder, beside the worker's.
class Appender {
 public:
  explicit Appender(const WorkerSandbox& sb) {
    auto store = zavik::runtime::open_session_store(sb.dir / "appends.db", "project_bench", "fingerprint",
                                                    "worker_bench");
    check(store.has_value(), "open store");
    store_ = *store;
    check(store_->ensure_session_row("session_bench").has_value(), "session row");
    json::Object payload;
    payload.insert("content", json::Value("captured: hello"));
    payload_ = json::Value(std::move(payload));
  }
  // Runs `n` appends; their time is added to `seconds`.
  void run(int n, double& seconds) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      check(store_->append_runtime_event("session_bench", "run_bench", "message.delta", payload_).has_value(),
            "append");
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  std::shared_ptr<zavik::runtime::SessionStore> store_;
  json::Value payload_;
};

std::string start_line(const WorkerSandbox& sb, std::uint64_t n) {
  const std::string id = "b-" + std::to_string(n);
  return sb.line(id, "session.start", "req-" + id,
                 R"({"projectId":"proj-1","sessionId":"session_)" + std::to_string(n) +
                     R"(","runId":"run_1","content":"hello"})");
}

// Reads frames up to the next reply (any session's), which must be a result.
void read_reply(WorkerProcess& w, benchmark::State& state) {
  for (;;) {
    auto frame = w.read_frame();
    if (!frame) {
      state.SkipWithError("no reply");
      return;
    }
    if (frame->starts_with(R"({"kind":"event")")) continue;
    if (!frame->starts_with(R"({"id":"b-)") || frame->find(R"("result")") == std::string::npos) {
      state.SkipWithError(frame->substr(0, 200).c_str());
    }
    return;
  }
}

// Each iteration: `in_flight` sessions started together and read to their replies, then as many
// appends as they have events (12 each); the two alternate so that both see the same load.
void BM_SessionStartToReply(benchmark::State& state) {
  const auto in_flight = static_cast<std::uint64_t>(state.range(0));
  constexpr int kEventsPerSession = 12;
  WorkerSandbox sb;
  Appender appender(sb);
  WorkerProcess w({}, sb.env);
  check(w.request(sb.initialize_line()).has_value(), "initialize");
  std::uint64_t next = 0;
  double session_seconds = 0;
  double append_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < in_flight; ++i) check(w.write_line(start_line(sb, next++)), "write");
    for (std::uint64_t i = 0; i < in_flight; ++i) read_reply(w, state);
    session_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    appender.run(static_cast<int>(in_flight) * kEventsPerSession, append_seconds);
  }
  w.close_stdin();
  w.wait_exit();
  const double sessions = static_cast<double>(next) / session_seconds;
  const double appends = static_cast<double>(next * kEventsPerSession) / append_seconds;
  state.counters["sessions_per_s"] = sessions;
  state.counters["appends_per_s"] = appends;
  state.counters["sessions_per_append"] = sessions / appends;
}
BENCHMARK(BM_SessionStartToReply)->ArgName("in_flight")->Arg(1)->Arg(8)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return zavik::bench::run_benchmarks(argc, argv, {
      {"sessions/s per append/s, one at a time (bar >= 1/60)", "BM_SessionStartToReply/1", "", "sessions_per_append"},
      {"sessions/s per append/s, 8 in flight", "BM_SessionStartToReply/8", "", "sessions_per_append"},
  });
}
