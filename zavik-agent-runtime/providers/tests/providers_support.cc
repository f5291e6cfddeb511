/*
 * Test helpers for the HTTP providers. StubBroker answers credential requests from one stored
 * result, copied under a mutex. It logs each request and notifies a condition variable, so a test
 * can block until a given number of calls has arrived. RecordedWaits keeps back-off delays instead
 * of sleeping. The builders make messages, tools and call requests, and providers wired to a clock
 * that always reads kNow. A static initializer unsets the proxy variables once, when the test
 * binary starts.
 */
#include "providers_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zavik::runtime::testing {
namespace {

// The client keeps libcurl's reading of the proxy variables; tests must reach the fake directly.
[[maybe_unused]] const bool kProxiesCleared = [] {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  return true;
}();

}  // namespace

// The credential expires one hour after kNow, so under fixed_clock it reads as fresh until
// set_expiry moves it.
StubBroker::StubBroker(std::string token) : answer_(ProviderCredential{std::move(token), kNow + std::chrono::hours(1)}) {}

StubBroker::StubBroker(ProviderError error) : answer_(std::unexpected(std::move(error))) {}

std::expected<ProviderCredential, ProviderError> StubBroker::request_credential(const CredentialRequest& request,
                                                                                const base::CancellationToken& token) {
  bool wait = false;
  std::expected<ProviderCredential, ProviderError> answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    wait = wait_for_cancel_;
    answer = answer_;
  }
  // Notifying after the lock is released is enough, because wait_for_requests checks the request
  // count again under the mutex.
  changed_.notify_all();
  if (wait) {
    // With no deadline this blocks until the token is cancelled; the stored answer is then ignored
    // in favour of Cancelled.
    token.wait_until(base::kNoDeadline);
    return std::unexpected(ProviderError::cancelled());
  }
  return answer;
}

void StubBroker::set_expiry(std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mutex_);
  // Only a success answer has an expiry; a stub built with an error keeps its error unchanged.
  if (answer_) answer_->expires_at = at;
}

void StubBroker::set_wait_for_cancel(bool wait) {
  std::lock_guard lock(mutex_);
  wait_for_cancel_ = wait;
}

std::vector<CredentialRequest> StubBroker::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool StubBroker::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before any wait, so this returns true at once when enough requests
  // have already arrived.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

BackoffWait RecordedWaits::wait() {
  // The lambda captures this, so the RecordedWaits must outlive every provider that holds the
  // returned wait.
  return [this](std::chrono::milliseconds delay, const base::CancellationToken& token) {
    std::lock_guard lock(mutex);
    delays.push_back(delay);
    // No time passes here; the result only mirrors whether the token was already cancelled when
    // the wait was asked for.
    return token.is_cancelled();
  };
}

std::vector<std::chrono::milliseconds> RecordedWaits::taken() {
  std::lock_guard lock(mutex);
  return delays;
}

ProviderTiming fixed_clock(BackoffWait wait) { return ProviderTiming{[] { return kNow; }, std::move(wait)}; }

RuntimeMessage text_message(MessageRole role, std::string content) {
  RuntimeMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

ToolDescriptor named_tool(std::string id) {
  ToolDescriptor tool;
  tool.tool_id = std::move(id);
  tool.version = "1.0.0";
  json::Object schema;
  schema.insert("type", json::Value("object"));
  tool.input_schema = json::Value(std::move(schema));
  // The output schema is a copy of the same {"type":"object"} value.
  tool.output_schema = tool.input_schema;
  tool.timeout_ms = 30000;
  return tool;
}

std::unique_ptr<OpenAiCompatibleProvider> openai_provider(std::string provider_id, std::string base_url,
                                                          std::shared_ptr<CredentialBroker> broker, BackoffWait wait) {
  auto provider = new_openai_compatible_provider(std::move(provider_id), base_url, "gpt-test", std::move(broker),
                                                 fixed_clock(std::move(wait)));
  // EXPECT_TRUE records a failure without ending the test, so a nullptr is returned for the caller
  // to check.
  EXPECT_TRUE(provider.has_value());
  if (!provider) return nullptr;
  set_provider_tools(**provider, {named_tool("read_file"), named_tool("search")});
  return std::move(*provider);
}

std::unique_ptr<AnthropicProvider> anthropic_provider(std::string base_url, std::shared_ptr<CredentialBroker> broker,
                                                      BackoffWait wait) {
  auto provider = new_anthropic_provider(base_url, "claude-test", std::move(broker), fixed_clock(std::move(wait)));
  EXPECT_TRUE(provider.has_value());
  if (!provider) return nullptr;
  set_provider_tools(**provider, {named_tool("read_file"), named_tool("search")});
  return std::move(*provider);
}

ModelCallRequest call_request(ThinkingMode mode) {
  ModelCallRequest request;
  request.session_id = "session_1";
  request.run_id = "run_1";
  request.model_call_id = "modelcall_run_1_1";
  request.thinking_mode = mode;
  return request;
}

}  // namespace zavik::runtime::testing
