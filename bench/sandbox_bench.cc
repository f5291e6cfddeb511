// Start-up cost of one sandboxed program, side by side in one run: /usr/bin/true started
// directly, under bubblewrap with the same namespaces and the same root (system roots and /etc
// read-only, the five devices, a new /proc, a private /tmp, project and scratch at /Z and /Y),
// and under zavik-native-sandbox. Each iteration starts the program and waits for its exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Folders {
  fs::path base, project, scratch, state;
  Folders() {
    std::string pattern = (fs::temp_directory_path() / "zavik-sandbox-bench-XXXXXX").string();
    base = mkdtemp(pattern.data());
    project = base / "project";
    scratch = base / "scratch";
    state = base / "state";
    fs::create_directory(project);
    fs::create_directory(scratch);
  }
  ~Folders() { fs::remove_all(base); }
};

// Runs argv to its end with stdout and stderr on /dev/null; its exit code.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void measure(benchmark::State& state, const std::vector<std::string>& args) {
  if (run(args) != 0) {
    state.SkipWithError("the command failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run(args));
}

void BM_TrueDirect(benchmark::State& state) { measure(state, {"/usr/bin/true"}); }

std::vector<std::string> bubblewrap_args(const Folders& f) {
  std::vector<std::string> args = {"/usr/bin/bwrap", "--unshare-user", "--unshare-pid", "--unshare-net",
                                   "--unshare-ipc", "--unshare-uts", "--die-with-parent", "--new-session"};
  for (const char* name : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat st;
    if (lstat(name, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char text[PATH_MAX];
      ssize_t n = readlink(name, text, sizeof text);
      args.insert(args.end(), {"--symlink", std::string(text, static_cast<std::size_t>(n)), name});
    } else {
      args.insert(args.end(), {"--ro-bind", name, name});
    }
  }
  args.insert(args.end(), {"--ro-bind", "/etc", "/etc"});
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"})
    args.insert(args.end(), {"--dev-bind", dev, dev});
  args.insert(args.end(), {"--proc", "/proc", "--tmpfs", "/tmp", "--bind", f.project.string(), "/Z", "--bind",
                           f.scratch.string(), "/Y", "--chdir", "/Z", "/usr/bin/true"});
  return args;
}

std::vector<std::string> launcher_args(const Folders& f) {
  setenv("ZAVIK_SANDBOX_STATE_DIR", f.state.c_str(), 1);
  return {ZAVIK_SANDBOX_BINARY, "--project", f.project.string(), "--scratch", f.scratch.string(),
          "--profile", "bench", "--network", "deny", "--", "/usr/bin/true"};
}

void BM_TrueBubblewrap(benchmark::State& state) {
  Folders f;
  measure(state, bubblewrap_args(f));
}

void BM_TrueZavikSandbox(benchmark::State& state) {
  Folders f;
  measure(state, launcher_args(f));
}

// The three in turn within each iteration, so that a busy machine weighs on all alike; the
// counters are mean wall times per start and the launcher's ratio to bubblewrap.
void BM_SideBySide(benchmark::State& state) {
  Folders f;
  const std::vector<std::vector<std::string>> commands = {{"/usr/bin/true"}, bubblewrap_args(f), launcher_args(f)};
  for (const auto& c : commands) {
    if (run(c) != 0) {
      state.SkipWithError("a command failed");
      return;
    }
  }
  double total[3] = {0, 0, 0};
  for (auto _ : state) {
    for (std::size_t i = 0; i < 3; ++i) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(run(commands[i]));
      total[i] += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
  }
  double n = static_cast<double>(state.iterations());
  state.counters["direct_us"] = total[0] / n;
  state.counters["bwrap_us"] = total[1] / n;
  state.counters["launcher_us"] = total[2] / n;
  state.counters["launcher_per_bwrap"] = total[2] / total[1];
}

BENCHMARK(BM_TrueDirect)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TrueBubblewrap)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TrueZavikSandbox)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMicrosecond)->MinTime(4.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zavik::bench::run_benchmarks(argc, argv, {
      {"launcher / bubblewrap, side by side (target <= 1.3)", "BM_SideBySide", "", "launcher_per_bwrap"},
      {"launcher / bubblewrap, separate loops", "BM_TrueZavikSandbox", "BM_TrueBubblewrap", ""},
  });
}
