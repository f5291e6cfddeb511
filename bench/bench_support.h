// Helpers the benchmark programs share: their scratch folders, setup checks, and the floor that
// cancellation latencies are compared against.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// One figure a benchmark program exists for: either the time of `numerator` over the time of
// `denominator` (benchmark names as printed, e.g. "BM_Parse/1"), or, with `counter` set, a
// counter of `numerator` that is itself a ratio (for benchmarks that alternate both arms inside
// one loop).
struct Ratio {
  std::string label;
  std::string numerator;
  std::string denominator;
  std::string counter;
};

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Keeps every repetition's per-iteration time and counters by benchmark name while the console
// reporter prints as usual.
class RepetitionRecorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Function and arguments only: the time type, minimum time and repetition count would
      // make the names of one benchmark differ between ways of running it.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      Sample sample{run.GetAdjustedRealTime(), {}};
      for (const auto& [key, counter] : run.counters) sample.counters[key] = counter.value;
      samples_[name].push_back(std::move(sample));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Ratios per repetition (the i-th of one arm against the i-th of the other; with random
  // interleaving those ran close together), as min / median / max.
  void print_ratios(const std::vector<Ratio>& ratios, const std::string& load_before) const {
    std::printf("\nload average before: %s, after: %s\n", load_before.c_str(), load_average().c_str());
    std::printf("%-58s %8s %8s %8s %5s\n", "ratio", "min", "median", "max", "reps");
    for (const Ratio& r : ratios) {
      std::vector<double> values;
      auto num = samples_.find(r.numerator);
      if (num != samples_.end()) {
        if (!r.counter.empty()) {
          for (const Sample& s : num->second) {
            if (auto c = s.counters.find(r.counter); c != s.counters.end()) values.push_back(c->second);
          }
        } else if (auto den = samples_.find(r.denominator); den != samples_.end()) {
          std::size_t n = std::min(num->second.size(), den->second.size());
          for (std::size_t i = 0; i < n; ++i) {
            if (den->second[i].time > 0) values.push_back(num->second[i].time / den->second[i].time);
          }
        }
      }
      if (values.empty()) {
        std::printf("%-58s %8s\n", r.label.c_str(), "(not run)");
        continue;
      }
      std::sort(values.begin(), values.end());
      double median = values.size() % 2 == 1
                          ? values[values.size() / 2]
                          : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
      std::printf("%-58s %8.3f %8.3f %8.3f %5zu\n", r.label.c_str(), values.front(), median, values.back(),
                  values.size());
    }
  }

 private:
  struct Sample {
    double time;
    std::map<std::string, double> counters;
  };
  std::map<std::string, std::vector<Sample>> samples_;
};

// The main of every benchmark program: five repetitions of each benchmark, randomly interleaved
// so that the arms of a comparison see the same load, then the ratios. Flags given on the
// command line come after the defaults and win.
inline int run_benchmarks(int argc, char** argv, const std::vector<Ratio>& ratios) {
  std::vector<std::string> texts{argv[0], "--benchmark_repetitions=5",
                                 "--benchmark_enable_random_interleaving=true"};
  for (int i = 1; i < argc; ++i) texts.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& t : texts) args.push_back(t.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  const std::string load_before = load_average();
  RepetitionRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  recorder.print_ratios(ratios, load_before);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zavik::bench
