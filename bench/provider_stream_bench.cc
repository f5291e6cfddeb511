// Provider stream throughput on realistic 300-event answers cut into 4 KiB chunks:
// - the line layer (UTF-8 decoding, cutting at LF, trimming, the "data:" prefix) beside a plain
//   memchr line split of the same chunks;
// - each protocol's whole parse (items into a sink) beside json::parse of the same payloads
//   alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.h"
#include "zavik/runtime/anthropic_stream_protocol.h"
#include "zavik/runtime/openai_stream_protocol.h"
#include "zavik/runtime/sse_data_lines.h"
#include "zavik/runtime/sse_stream_reader.h"
#include "bench_support.h"

namespace {

using namespace zavik::runtime;

// Number of SSE events in each body, and the event count set_rates reports. openai_body writes
// kEvents-2 deltas, a usage event and the [DONE] line. anthropic_body writes a start event,
// kEvents-3 deltas, a message_delta and a stop event. Both total 300.
constexpr int kEvents = 300;
// chunks_of cuts a body every 4096 bytes without regard to lines or UTF-8 sequences, so lines and
// multi-byte characters from kPieces can straddle two chunks.
constexpr std::size_t kChunk = 4096;

// Token-sized pieces of a mixed answer: mostly ASCII, some accented and CJK text, escapes.
const char* const kPieces[] = {"The",   " session", " store",  " keeps", " every", " event", ",",   " then",
                               " the",  " outbox",  " drains", ".",      "\\n\\n", " Résumé", " 日本語", " の",
                               " 説明", " \\\"ok\\\"", " is",  " ready", " 😀",    " done",  " now", "."};

// Delta i carries kPieces[i % 24], so the 24 pieces repeat through the 298 deltas. Every event is
// one data line followed by a blank line.
std::string openai_body() {
  std::string body;
  for (int i = 0; i < kEvents - 2; ++i) {
    body += "data: {\"id\":\"chatcmpl-8f3a7c29b1\",\"object\":\"chat.completion.chunk\",\"created\":1718000000,"
            "\"model\":\"gpt-4o-mini-2024-07-18\",\"system_fingerprint\":\"fp_0ba0d124f1\",\"choices\":[{\"index\":0,"
            "\"delta\":{\"content\":\"";
    // Pieces are pasted raw inside a JSON string. Their backslash sequences are already JSON
    // escapes, so each payload stays valid JSON.
    body += kPieces[i % std::size(kPieces)];
    body += "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
  }
  body += "data: {\"id\":\"chatcmpl-8f3a7c29b1\",\"object\":\"chat.completion.chunk\",\"choices\":[],"
          "\"usage\":{\"prompt_tokens\":812,\"completion_tokens\":298,\"total_tokens\":1110}}\n\n";
  // This terminator is not JSON, and payloads_of drops it before json::parse sees the payloads.
  body += "data: [DONE]\n\n";
  return body;
}

// Each event here has an "event:" line before its data line, so the reader sees two lines per
// event instead of one.
std::string anthropic_body() {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01XFDUDYJgAACzvnptvVoYEL\","
      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"claude-3-5-sonnet-20241022\","
      "\"stop_reason\":null,\"usage\":{\"input_tokens\":812,\"output_tokens\":1}}}\n\n";
  for (int i = 0; i < kEvents - 3; ++i) {
    body += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
            "\"text_delta\",\"text\":\"";
    body += kPieces[i % std::size(kPieces)];
    body += "\"}}\n\n";
  }
  body += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
          "\"usage\":{\"output_tokens\":298}}\n\n";
  body += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return body;
}

// The last chunk holds the remainder: a 10,000-byte body gives chunks of 4096, 4096 and 1808.
std::vector<std::string> chunks_of(const std::string& body) {
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < body.size(); at += kChunk) chunks.push_back(body.substr(at, kChunk));
  return chunks;
}

// Runs the same SseDataLines layer over the whole body at once to collect every data payload, for
// the timed loop of json_parse_only.
std::vector<std::string> payloads_of(const std::string& body) {
  SseDataLines lines;
  lines.append(body);
  std::vector<std::string> payloads;
  while (auto p = lines.next_payload()) {
    if (*p != "[DONE]") payloads.emplace_back(*p);
  }
  return payloads;
}

// Counts items and accepts each by returning true. DoNotOptimize keeps the item from being dropped
// as unused.
class CountingSink final : public StreamItemSink {
 public:
  bool send(StreamItem item) override {
    benchmark::DoNotOptimize(item);
    ++items;
    return true;
  }
  std::size_t items = 0;
};

// Both rates use the whole body size and kEvents per iteration, so paired benchmarks over one body
// report comparable bytes/s and events/s. kIsRate divides the counter by elapsed time.
void set_rates(benchmark::State& state, std::size_t bytes, std::size_t events) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * events), benchmark::Counter::kIsRate);
}

void BM_LineLayer(benchmark::State& state) {
  const std::string body = openai_body();
  const auto chunks = chunks_of(body);
  for (auto _ : state) {
    // A fresh SseDataLines per iteration, so no buffered partial line carries into the next pass.
    SseDataLines lines;
    std::size_t n = 0;
    for (const std::string& chunk : chunks) {
      // Every payload that is ready is drained before the next chunk is appended. Summing the
      // sizes into n keeps the work observable.
      lines.append(chunk);
      while (auto p = lines.next_payload()) n += p->size();
    }
    benchmark::DoNotOptimize(n);
  }
  set_rates(state, body.size(), kEvents);
}

// The peer: lines found with memchr in each chunk, a line cut by a chunk boundary carried over
// by length only; no decoding, trimming or prefix check.
void BM_MemchrLineSplit(benchmark::State& state) {
  const std::string body = openai_body();
  const auto chunks = chunks_of(body);
  for (auto _ : state) {
    std::size_t n = 0;
    std::size_t carry = 0;
    for (const std::string& chunk : chunks) {
      const char* p = chunk.data();
      const char* end = p + chunk.size();
      // Each LF ends a line whose length is the bytes before it plus any carried from earlier
      // chunks. For example, 100 bytes left at the end of one chunk and 30 bytes before the LF in
      // the next add 130.
      while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        n += carry + static_cast<std::size_t>(static_cast<const char*>(lf) - p);
        carry = 0;
        p = static_cast<const char*>(lf) + 1;
      }
      // Bytes after the last LF go into carry and are counted with the line that ends in a later
      // chunk. A chunk with no LF adds its whole size.
      carry += static_cast<std::size_t>(end - p);
    }
    benchmark::DoNotOptimize(n);
  }
  set_rates(state, body.size(), kEvents);
}

// Protocol, reader and sink are rebuilt each iteration. Chunks go through SseStreamReader into the
// protocol, and end() is called after the last chunk.
template <class Protocol>
void parse_stream(benchmark::State& state, const std::string& body) {
  const auto chunks = chunks_of(body);
  const std::vector<std::string> tools = {"read_file", "search"};
  std::size_t items = 0;
  for (auto _ : state) {
    Protocol protocol(tools);
    SseStreamReader reader(protocol);
    CountingSink sink;
    for (const std::string& chunk : chunks) reader.feed(chunk, sink);
    reader.end(sink);
    // Keeps the count from the last iteration, so a parse that produced no items fails the run.
    items = sink.items;
  }
  if (items == 0) state.SkipWithError("no items");
  set_rates(state, body.size(), kEvents);
}

// Payloads are extracted before the timed loop, so only json::parse is timed. The rates still use
// the whole body and kEvents, matching parse_stream for the ratio.
void json_parse_only(benchmark::State& state, const std::string& body) {
  const auto payloads = payloads_of(body);
  for (auto _ : state) {
    for (const std::string& payload : payloads) {
      auto v = json::parse(payload);
      benchmark::DoNotOptimize(v);
    }
  }
  set_rates(state, body.size(), kEvents);
}

void BM_OpenAiParse(benchmark::State& state) { parse_stream<OpenAiStreamProtocol>(state, openai_body()); }
void BM_OpenAiJsonParseOnly(benchmark::State& state) { json_parse_only(state, openai_body()); }
void BM_AnthropicParse(benchmark::State& state) { parse_stream<AnthropicStreamProtocol>(state, anthropic_body()); }
void BM_AnthropicJsonParseOnly(benchmark::State& state) { json_parse_only(state, anthropic_body()); }

BENCHMARK(BM_LineLayer);
BENCHMARK(BM_MemchrLineSplit);
BENCHMARK(BM_OpenAiParse);
BENCHMARK(BM_OpenAiJsonParseOnly);
BENCHMARK(BM_AnthropicParse);
BENCHMARK(BM_AnthropicJsonParseOnly);

}  // namespace

// Each entry pairs a label with two benchmarks; the label reads as the first one's time over the
// second's.
int main(int argc, char** argv) {
  return zavik::bench::run_benchmarks(argc, argv, {
      {"line layer time / plain memchr split", "BM_LineLayer", "BM_MemchrLineSplit", ""},
      {"OpenAI-compatible parse time / json::parse of the payloads", "BM_OpenAiParse", "BM_OpenAiJsonParseOnly", ""},
      {"Anthropic parse time / json::parse of the payloads", "BM_AnthropicParse", "BM_AnthropicJsonParseOnly", ""},
  });
}
