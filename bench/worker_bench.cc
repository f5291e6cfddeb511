// Worker transport figures: round-trip latency of `health` through the real worker binary over
// pipes, and frames per second through the 128-frame queue and the writer thread into a pipe
// that is read promptly.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "worker_process.h"
#include "zavik/worker/frame_sender.h"
#include "bench_support.h"

namespace {

using zavik::worker::FrameChannel;
using zavik::worker::testing::WorkerProcess;
using zavik::worker::testing::WorkerSandbox;

void BM_HealthRoundTrip(benchmark::State& state) {
  WorkerSandbox sb;
  WorkerProcess w({}, sb.env);
  if (!w.request(sb.initialize_line())) {
    state.SkipWithError("worker did not initialize");
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto reply = w.request(sb.line("h", "health", "bench-" + std::to_string(n++)));
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(reply->size());
  }
  w.close_stdin();
  w.wait_exit();
}
BENCHMARK(BM_HealthRoundTrip)->UseRealTime();

void BM_FramesThroughQueue(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread reader([fd = fds[0]] {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  std::thread writer;
  {
    auto ch = FrameChannel::make();
    writer = std::thread([rx = std::move(ch.receiver), fd = fds[1]]() mutable { rx.run_writer(fd); });
    // About the size of a small event frame.
    const std::string frame(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
      if (!ch.sender.send(frame)) {
        state.SkipWithError("queue closed");
        break;
      }
    }
    ch.sender.wait_written(base::kNoDeadline);
  }
  writer.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_FramesThroughQueue)->Arg(256)->Arg(4096)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zavik::bench::run_benchmarks(argc, argv, {}); }
