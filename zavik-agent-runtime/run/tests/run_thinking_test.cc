// A thinking run against the real Anthropic provider on a loopback Messages endpoint: the
// stream's thinking block ends in a signature, which the run seals under the runtime's key and
// goes on to its answer. Real store in a scratch folder.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/testing/fake_http_server.h"
#include "run_support.h"
#include "zavik/runtime/anthropic_provider.h"

namespace zavik::runtime {
namespace {

using base::testing::FakeHttpServer;
using base::testing::FakeReply;
using testing::RunFixture;
using testing::RunHandles;

// A broker that ignores the request and hands out the same loopback key on every call, valid for
// five minutes from that call, so the provider always has a credential.
class OneToken final : public CredentialBroker {
 public:
  std::expected<ProviderCredential, ProviderError> request_credential(const CredentialRequest&,
                                                                      const base::CancellationToken&) override {
    return ProviderCredential{"sk-loopback", std::chrono::system_clock::now() + std::chrono::minutes(5)};
  }
};

// Builds one chunked event-stream reply with three parts: a thinking block at index 0 whose deltas
// carry the reasoning and then the signature, a text block at index 1 carrying "42", and a closing
// message_delta with end_turn and the output usage.
FakeReply thinking_stream(const std::string& signature) {
  FakeReply reply;
  reply.framing = FakeReply::Framing::Chunked;
  reply.header("Content-Type", "text/event-stream");
  // Each event is an "event:" line, a "data:" line and the blank line that ends it; the data is
  // pasted in raw, so the signature must contain no quote or backslash.
  const auto event = [&](std::string_view name, std::string_view data) {
    reply.piece("event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n");
  };
  event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":12}}})");
  event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
  event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"6*7"}})");
  event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":")" +
                                   signature + R"("}})");
  event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
  event("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"42"}})");
  event("content_block_stop", R"({"type":"content_block_stop","index":1})");
  event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})");
  event("message_stop", R"({"type":"message_stop"})");
  return reply;
}

TEST(RunThinkingTest, AnAnthropicSignatureIsSealedAndTheRunAnswers) {
  // The signature contains no quote, backslash, percent sign or underscore, so it can be spliced
  // as plain text into the JSON above and into the SQL LIKE patterns below.
  const std::string signature = "ErUBCkYIBRgCIkB" + std::string(64, 'q') + "==";
  FakeHttpServer endpoint;
  // Every request gets the same stream, and the one-request check below shows the run called the
  // model only once.
  endpoint.set_handler([&](const base::testing::RecordedRequest&) { return thinking_stream(signature); });
  auto built = new_anthropic_provider(endpoint.url(""), "claude-thinker", std::make_shared<OneToken>());
  ASSERT_TRUE(built.has_value());
  // Declares reasoning next to text for this model before the provider is shared.
  set_provider_capabilities(**built, {ModelCapability::Text, ModelCapability::Reasoning});
  std::shared_ptr<const ModelProvider> provider = std::move(*built);

  RunFixture f;
  SessionStartInput input = f.input("what is six times seven?");
  f.prepare(input);
  // A random key, kept so the test can open the sealed signature itself after the run.
  ContinuationKey key{};
  ASSERT_TRUE(base::fill_random(key).has_value());
  AgentRuntime runtime = new_agent_runtime(std::string(testing::kRunProject), f.store(), provider, f.tools());
  runtime = set_runtime_continuation_key(std::move(runtime), key);
  RunHandles handles;
  auto result = RunFixture::run_loop(std::move(runtime), input, handles);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  EXPECT_EQ(result->final_text, "42");

  // The default thinking mode asked the model to think.
  ASSERT_EQ(endpoint.request_count(), 1u);
  EXPECT_NE(endpoint.requests()[0].body.find(R"("thinking":{"type":"adaptive"})"), std::string::npos);

  auto stored = f.store()->load_session_messages(f.run().session_id);
  ASSERT_TRUE(stored.has_value());
  // Two messages are stored, and the last one must carry the sealed continuation.
  ASSERT_EQ(stored->size(), 2u);
  ASSERT_TRUE(stored->back().continuation.has_value());
  const EncryptedContinuation& sealed = *stored->back().continuation;
  EXPECT_EQ(sealed.provider_id, "anthropic");
  EXPECT_EQ(sealed.model_id, "claude-thinker");
  // Opens the seal with the same key, the decoded nonce and ciphertext, and the model id as
  // additional data; AES-GCM fails if any of these differs, so a successful open shows the seal is
  // bound to this model id.
  auto opened = base::aes256gcm_open(key, base::base64url_decode(sealed.nonce).value(),
                                     base::base64url_decode(sealed.ciphertext).value(), base::as_bytes("claude-thinker"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), signature);
  // The signature is kept sealed only: its text is in no column of the store.
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM sessions WHERE messages_json LIKE '%" + signature + "%'"), 0);
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM runtime_events WHERE payload_json LIKE '%" + signature + "%'"), 0);
}

}  // namespace
}  // namespace zavik::runtime
