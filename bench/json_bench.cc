// Parse-to-value and write throughput of the JSON layer beside RapidJSON and nlohmann-json, on a
// generated transcript (1,000 messages with long text and base64 previews, about 6 MB) and on a
// ~500-byte event object.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/parse.h"
#include "json/writer.h"
#include "bench_support.h"

namespace {

// Xorshift64 generator with a fixed seed, so every run builds the same transcript and timings can
// be compared across runs.
struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Reduces a draw to the range 0 to n-1 by taking the remainder; n must not be zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// The words mix ASCII with multi-byte UTF-8, including CJK text and an emoji, so parsers and
// writers handle non-ASCII strings.
const char* const kWords[] = {"the",      "session", "agent",  "tool",      "result", "context", "model",
                              "message",  "token",   "budget", "recovery",  "stream", "output",  "résumé",
                              "naïve",    "über",    "日本語", "emoji 😀", "value",  "record",  "transcript"};

// Appends random words until the requested size is reached or passed, so the result can overshoot
// by one word and its separator.
std::string prose(Rng& rng, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng.below(std::size(kWords))];
    // r runs from 0 to 39. A blank line comes 1 time in 40, a quoted word 1 in 40, a tab with
    // backslashes 1 in 40, a comma 5 in 40 (r from 3 to 7), and otherwise a space. The first three
    // cases give the parser and writer escapes to handle.
    std::size_t r = rng.below(40);
    if (r == 0) {
      s += "\n\n";
    } else if (r == 1) {
      s += " \"quoted\" ";
    } else if (r == 2) {
      s += "\tpath\\to\\file ";
    } else {
      s += r < 8 ? ", " : " ";
    }
  }
  return s;
}

// Random characters from the base64 alphabet followed by "==", so the string is bytes + 2 long.
// None of its characters needs escaping in JSON.
std::string base64(Rng& rng, std::size_t bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve(bytes);
  for (std::size_t i = 0; i < bytes; ++i) s += kAlphabet[rng.below(64)];
  s += "==";
  return s;
}

// A content-part object whose members are inserted as "type" and then "text".
json::Value text_part(std::string text) {
  json::Object o;
  o.insert("type", json::Value("text"));
  o.insert("text", json::Value(std::move(text)));
  return json::Value(std::move(o));
}

// Builds 1,000 messages, alternating user (even i) and assistant (odd i). Each message has one
// text part of 3,000 to 5,199 bytes. Every third message (i = 0, 3, ..., 999, 334 in all) adds a
// resource part with a base64 preview. Each assistant message adds usage numbers and one tool
// call.
json::Value transcript_value() {
  Rng rng;
  json::Array messages;
  for (int i = 0; i < 1000; ++i) {
    json::Object m;
    m.insert("messageId", json::Value("018f3a7c-" + std::to_string(100000 + i) + "-7abc-9def-0123456789ab"));
    m.insert("role", json::Value(i % 2 ? "assistant" : "user"));
    // Timestamps step by 1,375 ms per message. from_u64 and from_f64 supply both unsigned integers
    // and doubles, so both number forms appear in the text.
    m.insert("createdAtMs", json::Value::from_u64(1717000000000ull + static_cast<std::uint64_t>(i) * 1375));
    json::Array content;
    content.push_back(text_part(prose(rng, 3000 + rng.below(2200))));
    if (i % 3 == 0) {
      json::Object res;
      res.insert("type", json::Value("resource"));
      res.insert("uri", json::Value("file:///workspace/assets/image_" + std::to_string(i) + ".png"));
      res.insert("mediaType", json::Value("image/png"));
      res.insert("sizeBytes", json::Value::from_u64(40000 + rng.below(100000)));
      res.insert("preview", json::Value(base64(rng, 3000 + rng.below(2000))));
      content.push_back(json::Value(std::move(res)));
    }
    m.insert("content", json::Value(std::move(content)));
    if (i % 2) {
      json::Object usage;
      usage.insert("inputTokens", json::Value::from_u64(1000 + rng.below(100000)));
      usage.insert("outputTokens", json::Value::from_u64(rng.below(4000)));
      usage.insert("costMicrousd", json::Value::from_u64(rng.below(50000)));
      usage.insert("temperature", json::Value::from_f64(0.7));
      usage.insert("latencySeconds", json::Value::from_f64(static_cast<double>(rng.below(100000)) / 1000.0));
      m.insert("usage", json::Value(std::move(usage)));
      json::Array calls;
      json::Object call;
      call.insert("toolCallId", json::Value("call_" + std::to_string(i)));
      call.insert("toolName", json::Value("workspace.read_file"));
      json::Object args;
      args.insert("path", json::Value("src/module_" + std::to_string(i) + ".cc"));
      args.insert("offset", json::Value::from_u64(0));
      args.insert("limit", json::Value::from_u64(2000));
      call.insert("arguments", json::Value(std::move(args)));
      calls.push_back(json::Value(std::move(call)));
      m.insert("toolCalls", json::Value(std::move(calls)));
    }
    messages.push_back(json::Value(std::move(m)));
  }
  return json::Value(std::move(messages));
}

// Built once on first use and kept, so generating and serializing the transcript never happens
// inside a timed loop.
const std::string& transcript_text() {
  static const std::string text = json::to_string(transcript_value());
  return text;
}

// The summary line uses the raw-string delimiter x because its text contains a closing parenthesis
// followed by a quote, which would end a plain raw string. The \n in it is a JSON escape, not a
// newline.
const std::string& event_text() {
  static const std::string text =
      R"({"eventId":"018f3a7c-5b2e-7abc-9def-0123456789ab","sessionId":"018f3a7c-0000-7abc-9def-000000000001",)"
      R"("runId":"018f3a7c-1111-7abc-9def-000000000002","sequence":1842,"kind":"tool.completed",)"
      R"("occurredAtMs":1717000123456,"payload":{"toolCallId":"call_42","toolName":"workspace.read_file",)"
      R"("status":"succeeded","wallMs":37,"outputBytes":18234,"truncated":false,"sideEffect":"read_only",)"
      R"x("summary":"Read 412 lines of src/session/run_loop.cc\n(first 2000 bytes shown)",)x"
      R"("usage":{"inputTokens":18234,"outputTokens":512,"costMicrousd":1234,"ratio":0.25}},)"
      R"("tags":["workspace","read","fast"],"parentEventId":null})";
  return text;
}

// Maps the benchmark argument to its input: 0 is the transcript and any other value is the event
// object.
const std::string& input(int which) { return which == 0 ? transcript_text() : event_text(); }

// Reports throughput as input size times iterations, and labels the run with the input size.
void label(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_Parse_Zavik(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Any parse failure aborts the process, so an error path is never what gets timed.
    auto v = json::parse(text);
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
  label(state, text);
}

void BM_Parse_RapidJSON(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh Document each iteration, so its setup and release are timed along with the parse,
    // like the values the other parsers return.
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) std::abort();
    benchmark::DoNotOptimize(d);
  }
  label(state, text);
}

void BM_Parse_Nlohmann(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // nlohmann::json::parse signals a bad input by throwing, not by returning a flag.
    auto d = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(d);
  }
  label(state, text);
}

void BM_Write_Zavik(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  // Parsed once outside the loop, so only writing is timed, into a new string each iteration.
  auto v = json::parse(text);
  if (!v) std::abort();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out;
    json::write(*v, out);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Writing the parsed value must give back exactly as many bytes as the input; any other length
  // aborts the run.
  if (size != text.size()) std::abort();
  label(state, text);
}

void BM_Write_RapidJSON(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  for (auto _ : state) {
    // Each iteration writes the same parsed Document through a compact Writer into a new
    // StringBuffer.
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  label(state, text);
}

void BM_Write_Nlohmann(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  auto d = nlohmann::json::parse(text);
  for (auto _ : state) {
    // dump() with no indent argument produces compact output, like the other two writers.
    std::string out = d.dump();
    benchmark::DoNotOptimize(out);
  }
  label(state, text);
}

// Argument 0: the transcript; 1: the event object.
BENCHMARK(BM_Parse_Zavik)->Arg(0)->Arg(1);
// Arg values become name suffixes, so this registers BM_Parse_RapidJSON/0 and
// BM_Parse_RapidJSON/1, the names that main's rows look up.
BENCHMARK(BM_Parse_RapidJSON)->Arg(0)->Arg(1);
BENCHMARK(BM_Parse_Nlohmann)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Zavik)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_RapidJSON)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Nlohmann)->Arg(0)->Arg(1);

}  // namespace

// Each row divides the competitor's time by ours, so a value above 1 means ours is faster.
int main(int argc, char** argv) {
  return zavik::bench::run_benchmarks(argc, argv, {
      {"parse 5.9 MB transcript: RapidJSON time / ours", "BM_Parse_RapidJSON/0", "BM_Parse_Zavik/0", ""},
      {"parse 600-byte event: RapidJSON time / ours", "BM_Parse_RapidJSON/1", "BM_Parse_Zavik/1", ""},
      {"parse 5.9 MB transcript: nlohmann time / ours", "BM_Parse_Nlohmann/0", "BM_Parse_Zavik/0", ""},
      {"write 5.9 MB transcript: RapidJSON time / ours", "BM_Write_RapidJSON/0", "BM_Write_Zavik/0", ""},
      {"write 600-byte event: RapidJSON time / ours", "BM_Write_RapidJSON/1", "BM_Write_Zavik/1", ""},
  });
}
