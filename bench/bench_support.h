// Helpers the benchmark programs share: their scratch folders, setup checks, and the floor that
// cancellation latencies are compared against.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/cancellation.h"

namespace zavik::bench {

// Benchmarks that write durable files put them under $ZAVIK_BENCH_DIR (default: the system temp
// folder; make it a disk-backed one).
inline std::filesystem::path bench_root() {
  const char* env = std::getenv("ZAVIK_BENCH_DIR");
  return env != nullptr ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
}

// A fresh folder under bench_root(), removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = (bench_root() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A setup step that fails leaves nothing worth measuring.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

// The floor for cancellation latencies: from cancel() on another thread to a bare token wait
// waking. Register it with BENCHMARK(...)->UseManualTime().
inline void BM_BareTokenWait(benchmark::State& state) {
  for (auto _ : state) {
    base::CancellationToken token;
    base::Clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancelled_at = base::Clock::now();
      token.cancel();
    });
    token.wait_until(base::kNoDeadline);
    auto returned = base::Clock::now();
    canceller.join();
    state.SetIterationTime(std::chrono::duration<double>(returned - cancelled_at).count());
  }
}

}  // namespace zavik::bench
