// One streamed model call through the OpenAI-compatible provider (credential, body, send,
// stream task, parsing) against a bare curl_easy_perform of the same POST to the same loopback
// server; and the provider's cancel-to-return on a silent server against a bare token wait.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <thread>

#include "base/cancellation.h"
#include "bench_support.h"
#include "base/testing/fake_http_server.h"
#include "zavik/runtime/openai_compatible_provider.h"

namespace {

using base::testing::FakeHttpServer;
using base::testing::FakeReply;
using namespace zavik::runtime;

// Total pieces in the reply: 299 content events followed by one [DONE] marker.
constexpr int kEvents = 300;

// 300 server-sent events, about 57 KB, one chunk per event.
FakeReply streamed_answer() {
  FakeReply reply;
  reply.framing = FakeReply::Framing::Chunked;
  reply.header("Content-Type", "text/event-stream");
  for (int i = 0; i < kEvents - 1; ++i) {
    std::string text = "token " + std::to_string(i) + " of the answer";
    text.resize(88, '.');
    reply.piece(R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk",)"
                R"("choices":[{"index":0,"delta":{"content":")" +
                text + "\"}}]}\n\n");
  }
  // The [DONE] event closes the stream in the OpenAI-compatible streaming format.
  reply.piece("data: [DONE]\n\n");
  return reply;
}

// Answers every credential request at once with a fixed key that stays valid for an hour, so no
// outside credential source is involved. The bare curl benchmark sends the same key in its
// authorization header.
class StubBroker final : public CredentialBroker {
 public:
  std::expected<ProviderCredential, ProviderError> request_credential(const CredentialRequest&,
                                                                      const base::CancellationToken&) override {
    return ProviderCredential{"sk-bench", std::chrono::system_clock::now() + std::chrono::hours(1)};
  }
};

// A one-message conversation, a single user "hello", built once and shared by every call.
const std::vector<RuntimeMessage>& messages() {
  static const std::vector<RuntimeMessage> list = [] {
    RuntimeMessage m;
    m.role = MessageRole::User;
    m.content = "hello";
    return std::vector<RuntimeMessage>{m};
  }();
  return list;
}

// Removes the proxy variables, in lower and upper case, from the process environment before
// building the provider, so requests reach the loopback server directly. The removal lasts for the
// rest of the process. Returns nullptr if the provider cannot be created.
std::unique_ptr<OpenAiCompatibleProvider> make_provider(const FakeHttpServer& fake) {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  auto provider = new_openai_compatible_provider("openai", fake.url("/v1"), "gpt-bench", std::make_shared<StubBroker>());
  if (!provider) return nullptr;
  set_provider_tools(**provider, {});
  return std::move(*provider);
}

void BM_ProviderStreamedCall(benchmark::State& state) {
  FakeHttpServer fake;
  FakeReply answer = streamed_answer();
  fake.set_handler([&](const base::testing::RecordedRequest&) { return answer; });
  auto provider = make_provider(fake);
  // The step token is never cancelled in this benchmark.
  ModelCallRequest request{"session", "run", "modelcall_run_1", {}, ThinkingMode::Auto};
  base::CancellationToken step;
  std::size_t events = 0;
  for (auto _ : state) {
    auto stream = provider->stream_completion(messages(), request, step);
    if (!stream) {
      state.SkipWithError(format_provider_error(stream.error()).c_str());
      return;
    }
    while (auto item = (*stream)->next({})) ++events;
  }
  // events counts every item that next() yielded over all iterations. Dividing by the iteration
  // count (integer division) gives items per call.
  state.counters["events"] = static_cast<double>(events / state.iterations());
  state.counters["connections"] = static_cast<double>(fake.connections_accepted());
}
BENCHMARK(BM_ProviderStreamedCall)->Unit(benchmark::kMicrosecond);

std::size_t count_bytes(char*, std::size_t size, std::size_t n, void* user) {
  *static_cast<std::size_t*>(user) += size * n;
  return size * n;
}

void BM_BareCurlSamePost(benchmark::State& state) {
  FakeHttpServer fake;
  FakeReply answer = streamed_answer();
  fake.set_handler([&](const base::testing::RecordedRequest&) { return answer; });
  // The body comes from openai_chat_body, given a new profile for the same provider and model, the
  // same messages, no tools and ThinkingMode::Auto, the same inputs the provider call uses.
  const std::string body =
      openai_chat_body(new_model_profile("openai", "gpt-bench"), messages(), {}, ThinkingMode::Auto);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  std::string url = fake.url("/v1/chat/completions");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "authorization: Bearer sk-bench");
  headers = curl_slist_append(headers, "content-type: application/json");
  // A header with nothing after the colon makes libcurl drop its Expect header, so it never waits
  // for a 100 Continue reply before sending the body.
  headers = curl_slist_append(headers, "Expect:");
  std::size_t bytes = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // body must stay alive through the last perform, because CURLOPT_POSTFIELDS keeps only the
  // pointer. It lives until the function returns.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &count_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
  for (auto _ : state) {
    if (CURLcode c = curl_easy_perform(easy); c != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(c));
      break;
    }
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  // Response bytes per transfer: the total divided by the iteration count.
  state.counters["body_bytes"] = static_cast<double>(bytes / state.iterations());
  state.counters["connections"] = static_cast<double>(fake.connections_accepted());
}
BENCHMARK(BM_BareCurlSamePost)->Unit(benchmark::kMicrosecond);

// From cancel() on another thread to stream_completion returning, the server silent before its
// head.
void BM_ProviderCancelToReturn(benchmark::State& state) {
  FakeHttpServer fake;
  fake.set_handler([](const base::testing::RecordedRequest&) {
    FakeReply silent;
    silent.silence = FakeReply::Silence::BeforeHead;
    return silent;
  });
  auto provider = make_provider(fake);
  ModelCallRequest request{"session", "run", "modelcall_run_1", {}, ThinkingMode::Auto};
  std::size_t sent = 0;
  for (auto _ : state) {
    // The token is declared inside the loop, so each call gets a token that no earlier iteration
    // cancelled.
    base::CancellationToken step;
    base::Clock::time_point cancelled_at;
    ++sent;
    std::thread canceller([&] {
      // Waits, for up to five seconds, until the server has recorded this iteration's request. The
      // 1 ms sleep then gives stream_completion time to start waiting for the response head.
      fake.wait_for_requests(sent, std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancelled_at = base::Clock::now();
      step.cancel();
    });
    auto stream = provider->stream_completion(messages(), request, step);
    auto returned = base::Clock::now();
    canceller.join();
    if (stream) {
      state.SkipWithError("the silent server answered");
      return;
    }
    // Records only the span from cancel() to stream_completion returning.
    state.SetIterationTime(std::chrono::duration<double>(returned - cancelled_at).count());
  }
}
// A fixed 200 iterations with manual timing, matching the bare token wait registered below.
BENCHMARK(BM_ProviderCancelToReturn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// The floor: from cancel() on another thread to a bare token wait waking.
using zavik::bench::BM_BareTokenWait;
BENCHMARK(BM_BareTokenWait)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  // Each row divides the first benchmark's time by the second's. The streamed-call row targets at
  // most 5.
  return zavik::bench::run_benchmarks(argc, argv, {
      {"streamed call: provider time / bare curl (target <= 5)", "BM_ProviderStreamedCall", "BM_BareCurlSamePost", ""},
      {"cancel to return: provider / bare token wait", "BM_ProviderCancelToReturn", "BM_BareTokenWait", ""},
  });
}
