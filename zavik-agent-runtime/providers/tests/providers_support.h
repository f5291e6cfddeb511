// Test support for the HTTP providers: a scripted credential broker, a back-off wait that
// records instead of sleeping, message and tool builders, and providers aimed at a fake server.
// Linking this file also clears the proxy variables of the test process, so that every call
// goes straight to the loopback server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavik/runtime/anthropic_provider.h"
#include "zavik/runtime/credential_broker.h"
#include "zavik/runtime/openai_compatible_provider.h"

namespace zavik::runtime::testing {

// Answers every request with one credential or error, and records the requests. With
// `wait_for_cancel` it holds each request until the token fires, then answers Cancelled.
class StubBroker final : public CredentialBroker {
 public:
  explicit StubBroker(std::string token);
  explicit StubBroker(ProviderError error);

  std::expected<ProviderCredential, ProviderError> request_credential(const CredentialRequest& request,
                                                                      const base::CancellationToken& token) override;

  void set_expiry(std::chrono::system_clock::time_point at);
  void set_wait_for_cancel(bool wait);
  std::vector<CredentialRequest> requests();
  // True once `count` requests have arrived; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::expected<ProviderCredential, ProviderError> answer_;
  bool wait_for_cancel_ = false;
  std::vector<CredentialRequest> requests_;
};

// A back-off wait that never sleeps: it records each delay and answers "not cancelled" unless
// the token has already fired.
struct RecordedWaits {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> delays;

  BackoffWait wait();
  std::vector<std::chrono::milliseconds> taken();
};

// A fixed point on the wall clock, and a timing that reads it.
inline const std::chrono::system_clock::time_point kNow{std::chrono::milliseconds(1'750'000'000'000)};
ProviderTiming fixed_clock(BackoffWait wait = {});

RuntimeMessage text_message(MessageRole role, std::string content);
// A tool descriptor with the given id and the schema {"type":"object"}.
ToolDescriptor named_tool(std::string id);

// Providers with a broker handing out `token`, fixed clock, recorded waits (when given), and
// the tools "read_file" and "search" offered.
std::unique_ptr<OpenAiCompatibleProvider> openai_provider(std::string provider_id, std::string base_url,
                                                          std::shared_ptr<CredentialBroker> broker,
                                                          BackoffWait wait = {});
std::unique_ptr<AnthropicProvider> anthropic_provider(std::string base_url, std::shared_ptr<CredentialBroker> broker,
                                                      BackoffWait wait = {});

// A ModelCallRequest with fixed ids and the given thinking mode.
ModelCallRequest call_request(ThinkingMode mode = ThinkingMode::Off);

}  // namespace zavik::runtime::testing
