// Tool runtime costs, each beside the bare operation it is built on, in the same run.
//
// The first three alternate our operation with the bare work it is built on and report both
// times and the ratio bare / ours:
// VerifyGrantVsBareHmac: verify_grant_signature (payload, Base64url decode, HMAC, constant-time
// compare) against one HMAC-SHA256 of the same payload.
// PolicyGrantVsBareHmac, PolicyTokenVsBareHmacs: evaluate_tool_policy with a grant (and an
// approval token) against the HMACs (and the argument hash) it must compute.
// ReplayVsBareAppend: check_approval_replay of a fresh 38-character nonce against a bare
// open + append of the same 39 bytes + fsync + close on another file in the same folder,
// alternating, both rates and their ratio. The files live under $ZAVIK_BENCH_DIR (default: the
// system temp folder; make it a disk-backed one).
// PrepareFixtureCall: prepare_tool_call (defaults and validation) on the fixture tool's schema.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "json/parse.h"
#include "zavik/runtime/fixture_model_provider.h"
#include "zavik/tools/approval_replay.h"
#include "zavik/tools/canonical_json.h"
#include "zavik/tools/tool_policy.h"
#include "zavik/tools/tool_registry.h"

namespace {

using namespace zavik;

using zavik::bench::check;

constexpr std::string_view kKeyText = "bench-auth-token";
constexpr std::uint64_t kNow = 1700000000000;

base::Digest bench_key() { return base::sha256(kKeyText); }
tools::GrantVerifier bench_verifier() {
  const base::Digest key = bench_key();
  return tools::new_grant_verifier(key, key);
}

runtime::PermissionGrant bench_grant() {
  runtime::PermissionGrant g;
  g.grant_id = "grant_0190f2a1b2c3d4e5f60718293a4b5c6d";
  g.user_id = "user_7";
  g.tenant_id = "tenant_a";
  g.project_id = "project_x";
  g.role = "editor";
  g.membership_version = "mv_3";
  g.session_id = "session_1";
  g.worker_id = "worker_1";
  g.mode = runtime::PermissionMode::Delegated;
  g.allow = {"fs.read", "fs.write", "credential:github", "resource:repo:main"};
  g.deny = {"shell.exec"};
  g.issued_at_ms = kNow;
  g.expires_at_ms = kNow + 3600000;
  g.source = runtime::GrantSource::ControlPlane;
  return tools::sign_permission_grant(bench_verifier(), g);
}

json::Value bench_arguments() {
  auto v = json::parse(R"({"path":"src/main.cc","content":"int main() { return 0; }\n","mode":"overwrite"})");
  check(v.has_value(), "arguments");
  return *v;
}

struct PolicyInputs {
  tools::WorkerBoundary boundary{"tenant_a", "project_x", "worker_1"};
  tools::GrantVerifier verifier = bench_verifier();
  runtime::ToolDescriptor descriptor;
  runtime::ToolCall call{"call_1", "fs.write", bench_arguments()};
  tools::PolicyRequest request;

  explicit PolicyInputs(bool with_token) {
    descriptor.tool_id = "fs.write";
    descriptor.version = "1.0.0";
    descriptor.approval_class =
        with_token ? runtime::ToolApprovalClass::HighImpact : runtime::ToolApprovalClass::Routine;
    request = {"tenant_a", "project_x", "worker_1", "session_1", {}, kNow, bench_grant(), std::nullopt};
    if (with_token) {
      request.approval_token = tools::sign_approval_token(
          verifier, tools::ApprovalToken{"approval_0190f2a1b2c3d4e5f60718293a4b5c6d",
                                         "nonce_0190f2a1b2c3d4e5f60718293a4b5c6d", "tenant_a", "project_x", "worker_1",
                                         "session_1", "call_1", "fs.write", "1.0.0", std::nullopt,
                                         tools::arguments_sha256(call.arguments), {}, kNow + 900000, ""});
    }
  }
};

// Runs `ours` and `bare` alternately in batches of 64 (so that load on the machine hits both
// alike) and reports the time of each and the ratio bare / ours: the fraction of the bare
// operation's speed that ours reaches.
template <class Ours, class Bare>
void interleave(benchmark::State& state, Ours&& ours, Bare&& bare) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 64;
  Clock::duration ours_time{}, bare_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ours();
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) bare();
    const auto t2 = Clock::now();
    ours_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours_time).count() / calls;
  const double bare_ns = std::chrono::duration<double, std::nano>(bare_time).count() / calls;
  state.counters["ours_ns"] = ours_ns;
  state.counters["bare_ns"] = bare_ns;
  state.counters["ratio"] = bare_ns / ours_ns;
}

// verify_grant_signature against one HMAC of the grant's payload.
void BM_VerifyGrantVsBareHmac(benchmark::State& state) {
  const tools::GrantVerifier verifier = bench_verifier();
  const runtime::PermissionGrant grant = bench_grant();
  const base::Digest key = bench_key();
  runtime::PermissionGrant unsigned_grant = grant;
  unsigned_grant.signature.clear();
  const std::string payload = tools::permission_grant_payload(unsigned_grant);
  interleave(
      state,
      [&] {
        if (!tools::verify_grant_signature(verifier, grant)) state.SkipWithError("did not verify");
      },
      [&] { benchmark::DoNotOptimize(base::hmac_sha256(key, base::as_bytes(payload))); });
}
BENCHMARK(BM_VerifyGrantVsBareHmac)->UseRealTime();

// evaluate_tool_policy with a grant against one HMAC of the grant's payload.
void BM_PolicyGrantVsBareHmac(benchmark::State& state) {
  const PolicyInputs in(false);
  const base::Digest key = bench_key();
  runtime::PermissionGrant g = *in.request.grant;
  g.signature.clear();
  const std::string payload = tools::permission_grant_payload(g);
  interleave(
      state,
      [&] {
        auto d = tools::evaluate_tool_policy(in.boundary, in.verifier, in.descriptor, in.call, in.request);
        if (!d || *d != tools::PolicyDecision::Allow) state.SkipWithError("unexpected decision");
      },
      [&] { benchmark::DoNotOptimize(base::hmac_sha256(key, base::as_bytes(payload))); });
}
BENCHMARK(BM_PolicyGrantVsBareHmac)->UseRealTime();

// evaluate_tool_policy with a grant and an approval token against the two HMACs and the
// SHA-256 of the canonical arguments it needs.
void BM_PolicyTokenVsBareHmacs(benchmark::State& state) {
  const PolicyInputs in(true);
  const base::Digest key = bench_key();
  runtime::PermissionGrant g = *in.request.grant;
  g.signature.clear();
  tools::ApprovalToken t = *in.request.approval_token;
  t.signature.clear();
  const std::string grant_payload = tools::permission_grant_payload(g);
  const std::string token_payload = tools::approval_token_payload(t);
  const std::string arguments = tools::canonical_json(in.call.arguments);
  interleave(
      state,
      [&] {
        auto d = tools::evaluate_tool_policy(in.boundary, in.verifier, in.descriptor, in.call, in.request);
        if (!d || *d != tools::PolicyDecision::AllowExactApproval) state.SkipWithError("unexpected decision");
      },
      [&] {
        benchmark::DoNotOptimize(base::hmac_sha256(key, base::as_bytes(grant_payload)));
        benchmark::DoNotOptimize(base::hmac_sha256(key, base::as_bytes(token_payload)));
        benchmark::DoNotOptimize(base::sha256(arguments));
      });
}
BENCHMARK(BM_PolicyTokenVsBareHmacs)->UseRealTime();

void bare_append(const std::filesystem::path& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  check(fd >= 0, "bare open");
  check(::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()), "bare write");
  check(::fsync(fd) == 0, "bare fsync");
  ::close(fd);
}

std::string nonce(std::uint64_t i) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "nonce_%032llx", static_cast<unsigned long long>(i));
  return buffer;
}

void BM_ReplayVsBareAppend(benchmark::State& state) {
  const zavik::bench::TempDir scratch("zavik-tools-bench");
  const std::filesystem::path& dir = scratch.path();
  auto replay = tools::load_approval_replay_state(dir / "sessions.approvals.used");
  check(replay.has_value(), "load");
  check(tools::check_approval_replay(*replay, nonce(0)).has_value(), "first nonce");  // the file exists
  const std::filesystem::path bare = dir / "bare.used";
  bare_append(bare, nonce(0) + "\n");

  using Clock = std::chrono::steady_clock;
  Clock::duration guard_time{}, bare_time{};
  std::uint64_t i = 1;
  for (auto _ : state) {
    const std::string n = nonce(i);
    const std::string line = n + "\n";
    const bool guard_first = (i++ & 1) != 0;  // alternate which goes first
    Clock::time_point t0, t1, t2;
    if (guard_first) {
      t0 = Clock::now();
      if (!tools::check_approval_replay(*replay, n)) state.SkipWithError("check failed");
      t1 = Clock::now();
      bare_append(bare, line);
      t2 = Clock::now();
      guard_time += t1 - t0;
      bare_time += t2 - t1;
    } else {
      t0 = Clock::now();
      bare_append(bare, line);
      t1 = Clock::now();
      if (!tools::check_approval_replay(*replay, n)) state.SkipWithError("check failed");
      t2 = Clock::now();
      bare_time += t1 - t0;
      guard_time += t2 - t1;
    }
  }
  const double count = static_cast<double>(state.iterations());
  const double guard_rate = count / std::chrono::duration<double>(guard_time).count();
  const double bare_rate = count / std::chrono::duration<double>(bare_time).count();
  state.counters["checks_per_s"] = guard_rate;
  state.counters["bare_appends_per_s"] = bare_rate;
  state.counters["ratio"] = guard_rate / bare_rate;
}
BENCHMARK(BM_ReplayVsBareAppend)->UseRealTime()->MinTime(3.0);

class NoopHandler final : public tools::ToolHandler {
 public:
  std::expected<tools::ToolHandlerResult, runtime::ToolError> invoke(const runtime::ToolCall&,
                                                                     const base::CancellationToken&,
                                                                     base::Deadline) const override {
    return tools::ToolHandlerResult{};
  }
};

void BM_PrepareFixtureCall(benchmark::State& state) {
  tools::ToolRegistry registry = tools::new_tool_registry({"tenant_a", "project_x", "worker_1"}, bench_verifier());
  check(registry.register_tool(runtime::fixture_tool_descriptor(), std::make_shared<NoopHandler>()).has_value(),
        "register");
  auto arguments = json::parse(R"({"text":"fixture evidence for the bench","fail":false})");
  check(arguments.has_value(), "arguments");
  const runtime::ToolCall call{"call_1", "fixture_read", *arguments};
  for (auto _ : state) {
    auto prepared = registry.prepare_tool_call(call);
    if (!prepared) state.SkipWithError("prepare failed");
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_PrepareFixtureCall);

}  // namespace

int main(int argc, char** argv) {
  return zavik::bench::run_benchmarks(argc, argv, {
      {"bare HMAC time / verify_grant_signature", "BM_VerifyGrantVsBareHmac", "", "ratio"},
      {"bare HMAC time / policy with a grant", "BM_PolicyGrantVsBareHmac", "", "ratio"},
      {"bare HMACs time / policy with grant and token", "BM_PolicyTokenVsBareHmacs", "", "ratio"},
      {"replay checks/s / bare appends/s", "BM_ReplayVsBareAppend", "", "ratio"},
  });
}
