// The shell's relays against bare libcurl, both talking to the fake sidecar that this benchmark
// starts (Node; external mode, so readiness is one proven health probe per call):
//   - a signed POST of about 1 KiB through talvo_api_request (readiness probe, signing, a new
//     client) against the same signed request sent with libcurl on a fresh connection: p50/p99;
//   - 100,000 events of about 200 bytes through talvo_api_stream into a counting sink against
//     the same stream read raw with libcurl: bytes per second;
//   - the frame cutter alone: one 1 MiB frame against 4 KiB frames, both fed in 4 KiB chunks.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/writer.h"
#include "local_support.h"
#include "talvo/shell/api_bridge.h"
#include "talvo/shell/api_relay.h"
#include "talvo/shell/stream_event.h"
#include "talvo/shell/stream_frames.h"
#include "bench_support.h"

namespace {

using talvo::shell::TalvoApiRequest;
using talvo::shell::testing::FakeSidecar;
using talvo::shell::testing::TestApp;

// One fake and one application for the whole run.
struct Sidecar {
  FakeSidecar fake{"healthy"};
  TestApp t;
  Sidecar() { fake.serve_as_external(t); }
};
Sidecar& sidecar() {
  static Sidecar s;
  return s;
}

const std::string& request_body() {
  static const std::string body = [] {
    std::string text(980, 'p');
    return R"({"messages":[{"role":"user","content":")" + text + R"("}],"stream":false})";
  }();
  return body;
}

TalvoApiRequest echo_request() {
  return {"POST", "/api/echo", json::parse(request_body()).value(), std::nullopt};
}

constexpr int kEvents = 100000;

// About 200 bytes per event.
const std::string& stream_event() {
  static const std::string event =
      R"(data: {"type":"delta","text":")" + std::string(150, 't') + "\",\"seq\":1}\n\n";
  return event;
}

const std::string& stream_script() {
  static const std::string script = [] {
    std::string out = R"({"repeat":{"text":)";
    json::write_string(stream_event(), out);
    return out + R"(,"times":)" + std::to_string(kEvents) + "}}";
  }();
  return script;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * double(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// A request built by the relay's own steps, so that both sides send the same signed bytes.
base::HttpRequest signed_request(const TalvoApiRequest& r) {
  auto& app = *sidecar().t.app;
  auto path = talvo::shell::validate_api_path(r.path).value();
  return talvo::shell::build_relayed_request(app, path, r.method, r.body, r.session_token).value();
}

std::size_t count_bytes(char*, std::size_t size, std::size_t n, void* user) {
  *static_cast<std::size_t*>(user) += size * n;
  return size * n;
}

// One libcurl call on a fresh connection; false on failure.
bool curl_send(const base::HttpRequest& request, std::size_t& bytes, long& status) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers)
    headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &count_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
  const CURLcode c = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return c == CURLE_OK;
}

void BM_RelayRequest(benchmark::State& state) {
  auto& app = *sidecar().t.app;
  const TalvoApiRequest request = echo_request();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = talvo::shell::talvo_api_request(app, request);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!r || r->status != 200) {
      state.SkipWithError(r ? "not 200" : r.error().c_str());
      return;
    }
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_RelayRequest)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_CurlSignedRequest(benchmark::State& state) {
  const TalvoApiRequest request = echo_request();
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    const base::HttpRequest signed_once = signed_request(request);  // a fresh nonce each time
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    long status = 0;
    const bool ok = curl_send(signed_once, bytes, status);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!ok || status != 200) {
      state.SkipWithError("libcurl request failed");
      return;
    }
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_CurlSignedRequest)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_RelayStream(benchmark::State& state) {
  auto& app = *sidecar().t.app;
  const TalvoApiRequest request{"POST", "/api/stream", json::parse(stream_script()).value(),
                                std::nullopt};
  std::size_t events = 0;
  std::size_t bytes = 0;
  const talvo::shell::StreamSink counting =
      [&events](std::string) -> std::expected<void, std::string> {
    ++events;
    return {};
  };
  for (auto _ : state) {
    const std::size_t before = events;
    if (auto r = talvo::shell::talvo_api_stream(app, request, counting); !r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    if (events - before != static_cast<std::size_t>(kEvents)) {
      state.SkipWithError("events lost");
      return;
    }
  }
  // The body bytes, the same for both sides.
  bytes = stream_event().size() * kEvents * state.iterations();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["events"] = static_cast<double>(events / state.iterations());
}
BENCHMARK(BM_RelayStream)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_CurlRawStream(benchmark::State& state) {
  const TalvoApiRequest request{"POST", "/api/stream", json::parse(stream_script()).value(),
                                std::nullopt};
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const base::HttpRequest signed_once = signed_request(request);
    state.ResumeTiming();
    long status = 0;
    if (!curl_send(signed_once, bytes, status) || status != 200) {
      state.SkipWithError("libcurl stream failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CurlRawStream)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The cutter alone: a body of frames of `frame` bytes each (the bytes before the separator, so
// the largest allowed is kStreamFrameLimit), about 16 MiB in all, fed in 4 KiB chunks.
void cutter(benchmark::State& state, std::size_t frame) {
  std::string body;
  const std::size_t total = 16u << 20;
  std::string one = "data: \"" + std::string(frame - 8, 'c') + "\"\n\n";
  while (body.size() < total) body += one;
  std::size_t frames_seen = 0;
  const talvo::shell::FrameHandler count =
      [&frames_seen](std::string_view) -> std::expected<void, std::string> {
    ++frames_seen;
    return {};
  };
  for (auto _ : state) {
    talvo::shell::StreamFrames frames;
    for (std::size_t i = 0; i < body.size(); i += 4096) {
      if (!frames.feed(std::string_view(body).substr(i, 4096), count)) {
        state.SkipWithError("cut failed");
        return;
      }
    }
    benchmark::DoNotOptimize(frames.finish(count));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
  state.counters["frames"] = static_cast<double>(frames_seen / state.iterations());
}
void BM_CutterOneMiBFrames(benchmark::State& state) {
  cutter(state, talvo::shell::kStreamFrameLimit);
}
void BM_Cutter4KiBFrames(benchmark::State& state) { cutter(state, 4096); }
BENCHMARK(BM_CutterOneMiBFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cutter4KiBFrames)->Unit(benchmark::kMillisecond);

// The relay's own work on the stream of BM_RelayStream, without the network: cutting, checking,
// parsing and writing each event.
void BM_EventsInMemory(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < kEvents; ++i) body += stream_event();
  std::size_t events = 0;
  const talvo::shell::StreamSink counting =
      [&events](std::string) -> std::expected<void, std::string> {
    ++events;
    return {};
  };
  const talvo::shell::FrameHandler relay = [&counting](std::string_view frame) {
    return talvo::shell::relay_stream_events(frame, counting);
  };
  for (auto _ : state) {
    talvo::shell::StreamFrames frames;
    for (std::size_t i = 0; i < body.size(); i += 16384) {
      if (!frames.feed(std::string_view(body).substr(i, 16384), relay)) {
        state.SkipWithError("cut failed");
        return;
      }
    }
    benchmark::DoNotOptimize(frames.finish(relay));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
  state.counters["events"] = static_cast<double>(events / state.iterations());
}
BENCHMARK(BM_EventsInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!sidecar().fake.ready) return 1;
  return zavik::bench::run_benchmarks(argc, argv, {
      {"signed POST: relay time / libcurl, fresh connection", "BM_RelayRequest", "BM_CurlSignedRequest", ""},
      {"event stream: raw libcurl time / relay (target >= 0.5)", "BM_CurlRawStream", "BM_RelayStream", ""},
      {"cutter: 1 MiB frames / 4 KiB frames (target <= 2)", "BM_CutterOneMiBFrames", "BM_Cutter4KiBFrames", ""},
  });
}
