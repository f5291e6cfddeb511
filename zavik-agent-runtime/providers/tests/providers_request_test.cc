// What the HTTP providers would send, without sending it: endpoints, construction defaults,
// offered tools, thinking keys, headers and whole bodies byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers_support.h"
#include "zavik/runtime/fixture_model_provider.h"

namespace zavik::runtime {
namespace {

using testing::named_tool;
using testing::text_message;

// A fresh stub for each provider. The tests pass tokens to prepare_request directly, and nothing
// is ever sent.
std::shared_ptr<CredentialBroker> broker() { return std::make_shared<testing::StubBroker>("sk-test"); }

TEST(ProviderRequest, Endpoints) {
  struct Case {
    const char* base_url;
    const char* openai;
    const char* anthropic;
  };
  // Trailing slashes are trimmed first. The OpenAI-compatible endpoint always appends
  // "/chat/completions", even to a base that already ends in it. The Anthropic one appends
  // "/v1/messages" unless the trimmed base already ends in a "/messages" segment:
  // "/proxy/messages" is kept, while "/my-messages" gets the suffix, and so does ".../v1", which
  // becomes "/v1/v1/messages".
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com/chat/completions", "https://api.example.com/v1/messages"},
      {"https://api.example.com/v1///", "https://api.example.com/v1/chat/completions",
       "https://api.example.com/v1/v1/messages"},
      {"https://x.example/chat/completions", "https://x.example/chat/completions/chat/completions",
       "https://x.example/chat/completions/v1/messages"},
      {"https://x.example/v1/messages//", "https://x.example/v1/messages/chat/completions",
       "https://x.example/v1/messages"},
      {"https://x.example/proxy/messages", "https://x.example/proxy/messages/chat/completions",
       "https://x.example/proxy/messages"},
      {"https://x.example/my-messages", "https://x.example/my-messages/chat/completions",
       "https://x.example/my-messages/v1/messages"},
      {"not a url/", "not a url/chat/completions", "not a url/v1/messages"},  // checked when sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto openai = new_openai_compatible_provider("openai", c.base_url, "m", broker());
    auto anthropic = new_anthropic_provider(c.base_url, "m", broker());
    // Construction succeeds for every base, including one that is not a URL.
    ASSERT_TRUE(openai && anthropic);
    EXPECT_EQ((*openai)->endpoint(), c.openai);
    EXPECT_EQ((*anthropic)->endpoint(), c.anthropic);
  }
}

TEST(ProviderRequest, ConstructionDefaultsAndThinkingMode) {
  auto openai = new_openai_compatible_provider("openai_compatible", "https://x.example", "gpt-x", broker());
  auto anthropic = new_anthropic_provider("https://x.example", "claude-x", broker());
  ASSERT_TRUE(openai && anthropic);
  // Each profile equals new_model_profile for the provider id ("anthropic" in the Anthropic case)
  // and the model.
  EXPECT_EQ((*openai)->profile(), new_model_profile("openai_compatible", "gpt-x"));
  EXPECT_EQ((*anthropic)->profile(), new_model_profile("anthropic", "claude-x"));
  // The placeholder tool until the configuration's list replaces it.
  for (HttpModelProvider* p : {static_cast<HttpModelProvider*>(openai->get()), static_cast<HttpModelProvider*>(anthropic->get())}) {
    // Each provider starts with exactly one tool, the fixture's, with its schema.
    ASSERT_EQ(p->tools().size(), 1u);
    EXPECT_EQ(p->tools()[0].tool_id, fixture_tool_descriptor().tool_id);
    EXPECT_EQ(p->tools()[0].input_schema, fixture_tool_input_schema());
  }

  HttpModelProvider& p = **openai;
  const ThinkingMode modes[] = {ThinkingMode::Auto, ThinkingMode::Off, ThinkingMode::Low, ThinkingMode::Medium,
                                ThinkingMode::High};
  // With the default capabilities, every mode passes through unchanged. Once capabilities are set
  // to text and image only, every mode becomes Off.
  for (ThinkingMode m : modes) EXPECT_EQ(p.effective_thinking_mode(m), m);
  set_provider_capabilities(p, {ModelCapability::Text, ModelCapability::Image});
  for (ThinkingMode m : modes) EXPECT_EQ(p.effective_thinking_mode(m), ThinkingMode::Off);
  EXPECT_EQ(p.profile().capabilities, (std::vector{ModelCapability::Text, ModelCapability::Image}));
  set_provider_tools(p, {});
  EXPECT_TRUE(p.tools().empty());
}

TEST(ProviderRequest, OfferedToolsFollowTheProvidersOrder) {
  const std::vector<ToolDescriptor> tools = {named_tool("a"), named_tool("b"), named_tool("c")};
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> offered;
  };
  // Offered tools keep the provider's order, not the allowed list's. An empty list offers all of
  // them, a duplicate id is offered once, unknown ids are dropped, and matching is exact, so "A"
  // and "b " match nothing.
  const std::vector<Case> cases = {
      {{}, {"a", "b", "c"}},
      {{"c", "a"}, {"a", "c"}},
      {{"b", "b", "nope"}, {"b"}},
      {{"nope"}, {}},
      {{"A", "b "}, {}},  // byte for byte
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const ToolDescriptor& t : offered_tools(tools, c.allowed)) ids.push_back(t.tool_id);
    EXPECT_EQ(ids, c.offered);
  }
}

TEST(ProviderRequest, ThinkingKeys) {
  struct Case {
    const char* provider;  // "anthropic" for the Anthropic body
    ThinkingMode mode;
    std::string body;
  };
  const std::string openai_tail = R"("stream":true,"stream_options":{"include_usage":true}})";
  const std::string anthropic_head = R"({"max_tokens":16384,"messages":[],"model":"m","stream":true,)";
  // OpenAI-compatible bodies use reasoning_effort, leave it out for Auto and send "none" for Off.
  // Only the exact id "qwen" switches to the enable_thinking boolean, so "Qwen" still gets
  // reasoning_effort. Anthropic sends "adaptive" for Auto, no thinking key for Off, and budgets of
  // 1024, 4096 and 8192 for Low, Medium and High. Its tools array is always present, even when
  // empty.
  const std::vector<Case> cases = {
      {"openai", ThinkingMode::Auto, R"({"messages":[],"model":"m",)" + openai_tail},
      {"openai", ThinkingMode::Off, R"({"messages":[],"model":"m","reasoning_effort":"none",)" + openai_tail},
      {"openai", ThinkingMode::Low, R"({"messages":[],"model":"m","reasoning_effort":"low",)" + openai_tail},
      {"deepseek", ThinkingMode::Medium, R"({"messages":[],"model":"m","reasoning_effort":"medium",)" + openai_tail},
      {"Qwen", ThinkingMode::High, R"({"messages":[],"model":"m","reasoning_effort":"high",)" + openai_tail},
      {"qwen", ThinkingMode::Auto, R"({"messages":[],"model":"m",)" + openai_tail},
      {"qwen", ThinkingMode::Off, R"({"enable_thinking":false,"messages":[],"model":"m",)" + openai_tail},
      {"qwen", ThinkingMode::Low, R"({"enable_thinking":true,"messages":[],"model":"m",)" + openai_tail},
      {"qwen", ThinkingMode::Medium, R"({"enable_thinking":true,"messages":[],"model":"m",)" + openai_tail},
      {"qwen", ThinkingMode::High, R"({"enable_thinking":true,"messages":[],"model":"m",)" + openai_tail},
      {"anthropic", ThinkingMode::Auto, anthropic_head + R"("thinking":{"type":"adaptive"},"tools":[]})"},
      {"anthropic", ThinkingMode::Off, anthropic_head + R"("tools":[]})"},
      {"anthropic", ThinkingMode::Low, anthropic_head + R"("thinking":{"budget_tokens":1024,"type":"enabled"},"tools":[]})"},
      {"anthropic", ThinkingMode::Medium,
       anthropic_head + R"("thinking":{"budget_tokens":4096,"type":"enabled"},"tools":[]})"},
      {"anthropic", ThinkingMode::High, anthropic_head + R"("thinking":{"budget_tokens":8192,"type":"enabled"},"tools":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(static_cast<int>(c.mode)));
    const ModelProfile profile = new_model_profile(c.provider, "m");
    const std::string body = std::string(c.provider) == "anthropic" ? anthropic_messages_body(profile, {}, {}, c.mode)
                                                                    : openai_chat_body(profile, {}, {}, c.mode);
    EXPECT_EQ(body, c.body);
  }
  // The budgets stay fixed above a small output limit.
  ModelProfile small = new_model_profile("anthropic", "m");
  // The body's max_tokens is taken from max_output_tokens.
  small.max_output_tokens = 512;
  EXPECT_EQ(anthropic_messages_body(small, {}, {}, ThinkingMode::High),
            R"({"max_tokens":512,"messages":[],"model":"m","stream":true,"thinking":{"budget_tokens":8192,"type":"enabled"},"tools":[]})");
}

// A conversation with every kind of message, and the tools offered for each allowed list.
TEST(ProviderRequest, WholeRequestsByteForByte) {
  RuntimeMessage user = text_message(MessageRole::User, "what is in it?");
  ResourceRef png;
  png.resource_id = "res_1";
  png.mime_type = "image/png";
  // The preview is a data URI, which each protocol turns into its own image part, as the expected
  // bodies show.
  png.preview_uri = "data:image/png;base64,iVBORw0KGgo=";
  user.resources = {png};
  RuntimeMessage call = text_message(MessageRole::Assistant, "Looking.");
  call.tool_call_id = "call_1";
  call.tool_name = "read_file";
  json::Object args;
  args.insert("path", json::Value("a.txt"));
  call.tool_arguments = json::Value(std::move(args));
  RuntimeMessage result = text_message(MessageRole::Tool, "contents");
  result.tool_call_id = "call_1";
  // The system text keeps its blanks here. Anthropic bodies carry it trimmed, in the top-level
  // "system" key.
  const std::vector<RuntimeMessage> messages = {text_message(MessageRole::System, " Be brief. "), user, call, result};

  // The system stays a message with its blanks intact. The image becomes an image_url part holding
  // the whole data URI. The tool arguments are serialised into a JSON string, and the result is a
  // "tool" role message carrying tool_call_id.
  const std::string openai_messages =
      R"([{"content":" Be brief. ","role":"system"},)"
      R"({"content":[{"text":"what is in it?","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"},)"
      R"({"content":"Looking.","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read_file"},"id":"call_1","type":"function"}]},)"
      R"({"content":"contents","role":"tool","tool_call_id":"call_1"}])";
  // No system message appears in this list. The image becomes a base64 source holding only the
  // data after the URI's prefix. The call becomes a tool_use block whose input stays an object,
  // and the result is wrapped in a user message as a tool_result with is_error false.
  const std::string anthropic_messages =
      R"([{"content":[{"text":"what is in it?","type":"text"},{"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},)"
      R"({"content":[{"text":"Looking.","type":"text"},{"id":"call_1","input":{"path":"a.txt"},"name":"read_file","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"contents","is_error":false,"tool_use_id":"call_1","type":"tool_result"}],"role":"user"}])";
  const std::string openai_read_file =
      R"({"function":{"description":"Zavik capability read_file","name":"read_file","parameters":{"type":"object"}},"type":"function"})";
  const std::string openai_search =
      R"({"function":{"description":"Zavik capability search","name":"search","parameters":{"type":"object"}},"type":"function"})";
  const std::string anthropic_read_file =
      R"({"description":"Zavik capability read_file","input_schema":{"type":"object"},"name":"read_file"})";
  const std::string anthropic_search =
      R"({"description":"Zavik capability search","input_schema":{"type":"object"},"name":"search"})";

  struct Case {
    std::vector<std::string> allowed;
    std::string openai_tools;  // what follows "stream_options"
    std::string anthropic_tools;
  };
  // An empty list offers both tools, and "read_file" offers one. For an unknown id, the OpenAI
  // body leaves out tool_choice and tools entirely, while the Anthropic body sends an empty array.
  const std::vector<Case> cases = {
      {{}, R"(,"tool_choice":"auto","tools":[)" + openai_read_file + "," + openai_search + "]",
       "[" + anthropic_read_file + "," + anthropic_search + "]"},
      {{"read_file"}, R"(,"tool_choice":"auto","tools":[)" + openai_read_file + "]", "[" + anthropic_read_file + "]"},
      {{"unknown"}, "", "[]"},
  };
  auto openai = testing::openai_provider("openai", "https://api.example.com/v1", broker());
  auto anthropic = testing::anthropic_provider("https://api.anthropic.com", broker());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed.empty() ? "all tools" : c.allowed[0]);
    auto openai_offered = offered_tools(openai->tools(), c.allowed);
    // prepare_request builds the request from the given token, messages, tools and mode without
    // sending it. Its default time limit is 240000 ms.
    base::HttpRequest o = openai->prepare_request("sk-test", messages, openai_offered, ThinkingMode::Medium);
    EXPECT_EQ(o.method, "POST");
    EXPECT_EQ(o.url, "https://api.example.com/v1/chat/completions");
    EXPECT_EQ(o.timeout_ms, 240000u);
    EXPECT_EQ(o.body, R"({"messages":)" + openai_messages +
                          R"(,"model":"gpt-test","reasoning_effort":"medium","stream":true,"stream_options":{"include_usage":true})" +
                          c.openai_tools + "}");

    auto anthropic_offered = offered_tools(anthropic->tools(), c.allowed);
    base::HttpRequest a = anthropic->prepare_request("sk-ant", messages, anthropic_offered, ThinkingMode::Auto);
    EXPECT_EQ(a.url, "https://api.anthropic.com/v1/messages");
    EXPECT_EQ(a.body, R"({"max_tokens":16384,"messages":)" + anthropic_messages +
                          R"(,"model":"claude-test","stream":true,"system":"Be brief.","thinking":{"type":"adaptive"},"tools":)" +
                          c.anthropic_tools + "}");
  }
}

TEST(ProviderRequest, Headers) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Flattened to pairs, so the comparison checks header order as well as values.
  auto headers_of = [](const base::HttpRequest& r) {
    Headers out;
    for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
    return out;
  };
  auto local = testing::openai_provider("local", "http://127.0.0.1:1", broker());
  auto anthropic = testing::anthropic_provider("https://api.anthropic.com", broker());
  struct Case {
    HttpModelProvider* provider;
    std::string token;
    Headers headers;
  };
  // The bearer value keeps the token exactly, inner blanks included. An empty or blank-only token
  // drops the authorization header. The Anthropic key keeps its leading blank. content-type always
  // comes last.
  const std::vector<Case> cases = {
      {local.get(), "sk-1", {{"authorization", "Bearer sk-1"}, {"content-type", "application/json"}}},
      {local.get(), "  sk-1 ", {{"authorization", "Bearer   sk-1 "}, {"content-type", "application/json"}}},
      {local.get(), "", {{"content-type", "application/json"}}},
      {local.get(), " \t\xE3\x80\x80", {{"content-type", "application/json"}}},
      {anthropic.get(),
       " sk-ant",
       {{"x-api-key", " sk-ant"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // No messages, no tools and Off, so that only the headers vary between cases.
    EXPECT_EQ(headers_of(c.provider->prepare_request(c.token, {}, {}, ThinkingMode::Off)), c.headers);
  }
}

}  // namespace
}  // namespace zavik::runtime
