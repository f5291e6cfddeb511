// The HTTP client against bare libcurl on a loopback server, and its cancel latency against a
// bare token wait.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <thread>

#include "base/cancellation.h"
#include "bench_support.h"
#include "base/http_client.h"
#include "base/testing/fake_http_server.h"

namespace {

using base::testing::FakeHttpServer;
using base::testing::FakeReply;

// Number of server-sent events in the streamed reply; the fake server sends each event as its own
// chunk.
constexpr int kEvents = 300;

// A streamed answer of 300 server-sent events, about 57 KB, one chunk per event.
FakeReply streamed_answer() {
  FakeReply reply;
  // Chunked framing makes the body arrive as a series of chunks rather than as one block with a
  // declared length.
  reply.framing = FakeReply::Framing::Chunked;
  reply.header("Content-Type", "text/event-stream");
  for (int i = 0; i < kEvents; ++i) {
    std::string text = "token " + std::to_string(i) + " of the answer";
    // Pads the text with dots to a fixed 88 characters, so every event has the same size whatever
    // the digit count of i. For i = 7, "token 7 of the answer" is 21 characters and gets 67 dots.
    text.resize(88, '.');  // 190 bytes per event, 57 KB in all
    reply.piece(R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk",)"
                R"("choices":[{"index":0,"delta":{"content":")" +
                text + "\"}}]}\n\n");
  }
  return reply;
}

// Both the client benchmark and the bare curl one send this body, so they send the same bytes. It
// must outlive the curl handle, because CURLOPT_POSTFIELDS keeps only the pointer.
const std::string kRequestBody =
    R"({"messages":[{"content":"hello","role":"user"}],"model":"m","stream":true})";

void BM_ClientStreamedCall(benchmark::State& state) {
  FakeHttpServer fake;
  FakeReply answer = streamed_answer();
  // Every request gets a copy of the one prepared reply, so building the 300 events stays outside
  // the timed loop.
  fake.set_handler([&](const base::testing::RecordedRequest&) { return answer; });
  // The client ignores environment proxy settings, so requests go straight to the loopback server,
  // as CURLOPT_PROXY "" does for the bare curl case.
  auto client = base::HttpClient::create({.use_environment_proxy = false, .connect_timeout = {}});
  base::HttpRequest request;
  request.method = "POST";
  request.url = fake.url("/v1/chat/completions");
  request.headers = {{"authorization", "Bearer token"}, {"content-type", "application/json"}};
  request.body = kRequestBody;
  // A four-minute timeout, far longer than one call takes, so it never cuts a read short.
  request.timeout_ms = 240'000;
  base::CancellationToken token;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = client->send(request, token);
    if (!response) {
      state.SkipWithError(response.error().text.c_str());
      return;
    }
    // Drains the body by calling next_chunk until it fails or yields an empty value. bytes sums
    // the chunk sizes across all iterations.
    for (;;) {
      auto chunk = response->next_chunk(token);
      if (!chunk || !*chunk) break;
      bytes += (*chunk)->size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Mean bytes per call, using integer division: the running total divided by the iteration count.
  state.counters["body_bytes"] = static_cast<double>(bytes / state.iterations());
  // Connections the fake server accepted over the whole run. Set beside the iteration count, it
  // shows whether calls reused a connection.
  state.counters["connections"] = static_cast<double>(fake.connections_accepted());
}
BENCHMARK(BM_ClientStreamedCall)->Unit(benchmark::kMicrosecond);

// libcurl write callback. It adds the delivered size to the counter passed through
// CURLOPT_WRITEDATA and returns that same size, because any other return value makes libcurl abort
// the transfer with a write error.
std::size_t count_bytes(char*, std::size_t size, std::size_t n, void* user) {
  *static_cast<std::size_t*>(user) += size * n;
  return size * n;
}

void BM_BareCurlEasyPerform(benchmark::State& state) {
  FakeHttpServer fake;
  FakeReply answer = streamed_answer();
  fake.set_handler([&](const base::testing::RecordedRequest&) { return answer; });
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  std::string url = fake.url("/v1/chat/completions");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "authorization: Bearer token");
  headers = curl_slist_append(headers, "content-type: application/json");
  std::size_t bytes = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // An empty proxy string makes libcurl use no proxy, even one named in the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // Stops libcurl from using signals for its timeouts, as multithreaded programs need.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The size is set before the data, so libcurl does not measure the body with strlen. Setting
  // CURLOPT_POSTFIELDS also turns the request into a POST.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kRequestBody.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kRequestBody.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &count_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
  // Every iteration reuses one easy handle, so libcurl may keep the connection open between
  // transfers; the connections counter shows whether it did.
  for (auto _ : state) {
    if (CURLcode c = curl_easy_perform(easy); c != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(c));
      break;
    }
  }
  // The handle is cleaned up before the header list is freed, because the handle refers to that
  // list until then.
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["connections"] = static_cast<double>(fake.connections_accepted());
}
BENCHMARK(BM_BareCurlEasyPerform)->Unit(benchmark::kMicrosecond);

// From cancel() on another thread to send() returning, the server silent before its head.
void BM_ClientCancelToReturn(benchmark::State& state) {
  FakeHttpServer fake;
  fake.set_handler([](const base::testing::RecordedRequest&) {
    FakeReply silent;
    silent.silence = FakeReply::Silence::BeforeHead;
    return silent;
  });
  auto client = base::HttpClient::create({.use_environment_proxy = false, .connect_timeout = {}});
  base::HttpRequest request;
  request.url = fake.url("/");
  // One minute, much longer than the canceller's wait plus its 1 ms sleep, so send() returns
  // because of the cancel and not the timeout.
  request.timeout_ms = 60'000;
  std::size_t sent = 0;
  for (auto _ : state) {
    // The token is declared inside the loop, so each call gets a token that no earlier iteration
    // cancelled.
    base::CancellationToken token;
    base::Clock::time_point cancelled_at;
    // sent counts the requests issued so far. The canceller waits, for up to five seconds, until
    // the server's count reaches it, which means this iteration's request has arrived.
    ++sent;
    std::thread canceller([&] {
      fake.wait_for_requests(sent, std::chrono::seconds(5));
      // The 1 ms sleep gives send() time to start waiting for the response head before the cancel
      // lands.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancelled_at = base::Clock::now();
      token.cancel();
    });
    auto response = client->send(request, token);
    auto returned = base::Clock::now();
    // The thread is joined before cancelled_at is read, because the canceller thread writes it.
    canceller.join();
    // A successful response means the cancel did not end the call, so the timing would not measure
    // cancel latency.
    if (response) {
      state.SkipWithError("the silent server answered");
      return;
    }
    // With manual time, only the span from cancel() to send() returning is recorded. The connect
    // and the wait before the cancel are left out.
    state.SetIterationTime(std::chrono::duration<double>(returned - cancelled_at).count());
  }
}
BENCHMARK(BM_ClientCancelToReturn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// The floor: from cancel() on another thread to a bare token wait waking.
using zavik::bench::BM_BareTokenWait;
// Registered with the same manual timing and fixed 200 iterations as the client's cancel
// benchmark, so the two are measured alike.
BENCHMARK(BM_BareTokenWait)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  // Each row names a ratio: the first benchmark's time divided by the second's.
  return zavik::bench::run_benchmarks(argc, argv, {
      {"streamed POST: client time / bare curl", "BM_ClientStreamedCall", "BM_BareCurlEasyPerform", ""},
      {"cancel to return: client / bare token wait", "BM_ClientCancelToReturn", "BM_BareTokenWait", ""},
  });
}
