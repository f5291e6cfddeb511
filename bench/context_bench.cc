// The context compiler on a transcript that must be compacted (300 messages of about 2 KB, with
// the default profile's budget of 92416 tokens), beside writing the same list once as JSON:
// the compiler writes every message once and counts its characters, so it should stay within a
// small factor of writing the list.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zavik/runtime/context_compiler.h"
#include "zavik/runtime/runtime_message.h"
#include "bench_support.h"

namespace {

using zavik::runtime::MessageRole;
using zavik::runtime::RuntimeMessage;

const char* const kWords[] = {"the",     "session", "agent",  "tool",    "result",   "context",    "model",
                              "message", "token",   "budget", "résumé",  "naïve",    "日本語",     "stream",
                              "output",  "value",   "record", "\"quoted\"", "line\nbreak", "approve", "plan"};

std::vector<RuntimeMessage> transcript() {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::vector<RuntimeMessage> messages;
  RuntimeMessage system;
  system.role = MessageRole::System;
  system.content = "You are the project's agent.";
  messages.push_back(system);
  for (int i = 1; i < 300; ++i) {
    RuntimeMessage m;
    m.role = i % 2 == 1 ? MessageRole::User : MessageRole::Assistant;
    while (m.content.size() < 2048) {
      m.content += kWords[next() % std::size(kWords)];
      m.content += ' ';
    }
    // Now and then a message that must survive compaction.
    if (i % 37 == 0) m.content += " the correction stands";
    messages.push_back(std::move(m));
  }
  return messages;
}

const std::vector<RuntimeMessage>& list() {
  static const std::vector<RuntimeMessage> messages = [] {
    auto m = transcript();
    auto compiled = zavik::runtime::compile_context(m, zavik::runtime::captured_model_profile());
    if (!compiled || !compiled->compacted) {
      std::fprintf(stderr, "the benchmark transcript must compact\n");
      std::abort();
    }
    return m;
  }();
  return messages;
}

void BM_CompileContext(benchmark::State& state) {
  const auto& messages = list();
  const auto profile = zavik::runtime::captured_model_profile();
  std::size_t kept = 0;
  for (auto _ : state) {
    auto compiled = zavik::runtime::compile_context(messages, profile);
    kept = compiled->messages.size();
    benchmark::DoNotOptimize(compiled);
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_CompileContext)->Unit(benchmark::kMicrosecond);

// The anchor writes into one buffer kept across iterations, as the compiler writes each message
// into a scratch buffer it keeps: a fresh 640 KB string per iteration would measure page faults
// of newly mapped memory (and glibc's mmap threshold), not writing.
void BM_WriteMessageList(benchmark::State& state) {
  const auto& messages = list();
  std::size_t bytes = 0;
  std::string text;
  for (auto _ : state) {
    text.clear();
    json::to_text(messages, text);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  if (text != zavik::runtime::write_message_list(messages)) std::abort();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteMessageList)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zavik::bench::run_benchmarks(argc, argv, {
      {"compile_context time / writing the list (target <= 3)", "BM_CompileContext", "BM_WriteMessageList", ""},
  });
}
