// Message conversion for both protocols: roles, resources, tool calls and results, and the
// Anthropic system text, each case compared byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"
#include "providers_support.h"
#include "zavik/runtime/message_conversion.h"

namespace zavik::runtime {
namespace {

using testing::text_message;

// Builds a reference whose id, URI, hash and length are fixed; only the MIME type and the preview
// URI vary, and those two decide every outcome below. In the cases the preview is a data URI whose
// text after the first comma is the payload, so "data:audio/wav;base64,UklG,Rg" yields "UklG,Rg".
ResourceRef resource(std::string mime, std::optional<std::string> preview) {
  ResourceRef r;
  r.resource_id = "res_1";
  r.storage_uri = "store://res_1";
  r.sha256 = std::string(64, 'a');
  r.mime_type = std::move(mime);
  r.byte_length = 8;
  r.preview_uri = std::move(preview);
  return r;
}

// Returns the message with its resource list replaced, so that each case fits in one expression.
RuntimeMessage with(RuntimeMessage m, std::vector<ResourceRef> resources) {
  m.resources = std::move(resources);
  return m;
}

// Builds an assistant message with empty text in which any part of the tool call can be left out.
// Arguments, when given, become the object {"q": value}, so passing "x" yields {"q":"x"}; OpenAI
// sends that as an escaped string and Anthropic as an object.
RuntimeMessage tool_call(std::optional<std::string> id, std::optional<std::string> name,
                         std::optional<std::string> arguments_json) {
  RuntimeMessage m = text_message(MessageRole::Assistant, "");
  m.tool_call_id = std::move(id);
  m.tool_name = std::move(name);
  if (arguments_json) {
    json::Object args;
    args.insert("q", json::Value(*arguments_json));
    m.tool_arguments = json::Value(std::move(args));
  }
  return m;
}

// Builds a Tool-role message that carries the result text, the call id it answers (or none) and
// the error flag.
RuntimeMessage tool_result(std::optional<std::string> id, std::string content, bool is_error) {
  RuntimeMessage m = text_message(MessageRole::Tool, std::move(content));
  m.tool_call_id = std::move(id);
  m.is_error = is_error;
  return m;
}

// Used as a preview: OpenAI receives the whole URI, while Anthropic receives only the text after
// the comma as base64 data.
const std::string kPng = "data:image/png;base64,iVBORw0KGgo=";

TEST(ProviderConversion, EachMessageInBothProtocols) {
  struct Case {
    std::string name;
    std::vector<RuntimeMessage> messages;
    std::string openai;
    std::string anthropic;
  };
  // The model id is set only to show, in the system-message case, that neither converter writes it
  // out.
  RuntimeMessage private_fields = text_message(MessageRole::Assistant, "done");
  private_fields.model_id = "gpt-x";
  // The cases pin down these patterns. OpenAI content stays a plain string when no resource part
  // survives, while Anthropic always sends a part list. An unsupported or badly formed resource is
  // dropped without error. An OpenAI tool call needs only an id, with arguments defaulting to "{}"
  // and a missing name sent as null, whereas Anthropic emits tool_use only when id, name and
  // arguments are all present. Tool results become role tool for OpenAI and a user message holding
  // a tool_result for Anthropic. System messages appear only in OpenAI's list.
  const std::vector<Case> cases = {
      {"user text and a PNG",
       {with(text_message(MessageRole::User, "look"), {resource("image/png", kPng)})},
       R"([{"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"}])",
       R"([{"content":[{"text":"look","type":"text"},{"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}])"},
      {"empty text still opens the part list",
       {with(text_message(MessageRole::User, ""), {resource("image/jpeg", "data:image/jpeg;base64,/9j/")})},
       R"([{"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,/9j/"},"type":"image_url"}],"role":"user"}])",
       R"([{"content":[{"text":"","type":"text"},{"source":{"data":"/9j/","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"}])"},
      {"audio other than wav and mpeg is dropped",
       {with(text_message(MessageRole::User, "hear"), {resource("audio/ogg", "data:audio/ogg;base64,T2dn")})},
       R"([{"content":"hear","role":"user"}])", R"([{"content":[{"text":"hear","type":"text"}],"role":"user"}])"},
      {"mpeg audio is mp3 input for OpenAI only",
       {with(text_message(MessageRole::User, "hear"), {resource("audio/mpeg", "data:audio/mpeg;base64,SUQz")})},
       R"([{"content":[{"text":"hear","type":"text"},{"input_audio":{"data":"SUQz","format":"mp3"},"type":"input_audio"}],"role":"user"}])",
       R"([{"content":[{"text":"hear","type":"text"}],"role":"user"}])"},
      {"wav payload is the text after the first comma",
       {with(text_message(MessageRole::User, "hear"), {resource("audio/wav", "data:audio/wav;base64,UklG,Rg")})},
       R"([{"content":[{"text":"hear","type":"text"},{"input_audio":{"data":"UklG,Rg","format":"wav"},"type":"input_audio"}],"role":"user"}])",
       R"([{"content":[{"text":"hear","type":"text"}],"role":"user"}])"},
      {"no comma, no preview, short or upper-case type: nothing",
       {with(text_message(MessageRole::User, "x"),
             {resource("audio/wav", "data:audio/wav;base64"), resource("image/png", std::nullopt),
              resource("image", "data:image;base64,AA"), resource("IMAGE/PNG", "data:IMAGE/PNG;base64,AA")})},
       R"([{"content":"x","role":"user"}])", R"([{"content":[{"text":"x","type":"text"}],"role":"user"}])"},
      {"an image without a comma goes whole to OpenAI, not to Anthropic",
       {with(text_message(MessageRole::User, "x"), {resource("image/png", "data:image/png")})},
       R"([{"content":[{"text":"x","type":"text"},{"image_url":{"url":"data:image/png"},"type":"image_url"}],"role":"user"}])",
       R"([{"content":[{"text":"x","type":"text"}],"role":"user"}])"},
      {"tool call without arguments",
       {tool_call("call_1", "search", std::nullopt)},
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"search"},"id":"call_1","type":"function"}]}])",
       R"([{"content":[{"text":"","type":"text"}],"role":"assistant"}])"},
      {"tool call without a name",
       {tool_call("call_1", std::nullopt, "x")},
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":null},"id":"call_1","type":"function"}]}])",
       R"([{"content":[{"text":"","type":"text"}],"role":"assistant"}])"},
      {"complete tool call with an image: OpenAI drops the image",
       {with(tool_call("call_1", "search", "x"), {resource("image/png", kPng)})},
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":"search"},"id":"call_1","type":"function"}]}])",
       R"([{"content":[{"text":"","type":"text"},{"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"},{"id":"call_1","input":{"q":"x"},"name":"search","type":"tool_use"}],"role":"assistant"}])"},
      {"a name and arguments without an id are no tool call",
       {tool_call(std::nullopt, "search", "x")},
       R"([{"content":"","role":"assistant"}])", R"([{"content":[{"text":"","type":"text"}],"role":"assistant"}])"},
      {"tool error: only Anthropic marks it",
       {with(tool_result("call_1", "boom", true), {resource("image/png", kPng)})},
       R"([{"content":"boom","role":"tool","tool_call_id":"call_1"}])",
       R"([{"content":[{"content":"boom","is_error":true,"tool_use_id":"call_1","type":"tool_result"}],"role":"user"}])"},
      {"tool result without an id",
       {tool_result(std::nullopt, "ok", false)},
       R"([{"content":"ok","role":"tool","tool_call_id":null}])",
       R"([{"content":[{"content":"ok","is_error":false,"tool_use_id":null,"type":"tool_result"}],"role":"user"}])"},
      {"system messages stay in OpenAI's list only; model id never goes out",
       {text_message(MessageRole::System, "rules"), text_message(MessageRole::User, "hi \"you\"\n"), private_fields},
       R"([{"content":"rules","role":"system"},{"content":"hi \"you\"\n","role":"user"},{"content":"done","role":"assistant"}])",
       R"([{"content":[{"text":"hi \"you\"\n","type":"text"}],"role":"user"},{"content":[{"text":"done","type":"text"}],"role":"assistant"}])"},
      {"empty list", {}, "[]", "[]"},
  };
  // Both converters run on the same messages and their JSON text is compared whole, so key order
  // and escaping are part of each expectation; SCOPED_TRACE names the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_string(to_openai_messages(c.messages)), c.openai);
    EXPECT_EQ(json::to_string(to_anthropic_messages(c.messages)), c.anthropic);
  }
}

// System text is built from System messages only. Each is trimmed of Unicode white space, empty
// results are skipped, and the rest are joined with a blank line. For example, "  first \n" and
// "second" give "first\n\nsecond", and blank lines inside one message are kept.
TEST(ProviderConversion, AnthropicSystemText) {
  struct Case {
    std::vector<std::string> systems;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"  first \n", "second"}, "first\n\nsecond"},
      {{" \t\n", "\xE3\x80\x80only\xC2\xA0", ""}, "only"},  // ideographic and no-break spaces trim too
      {{"a\n\nb", "   "}, "a\n\nb"},
  };
  for (const Case& c : cases) {
    // A user message with padded text leads every case. It never shows up in the result, and with
    // no system messages the text is empty.
    std::vector<RuntimeMessage> messages = {text_message(MessageRole::User, "  kept  ")};
    for (const std::string& s : c.systems) messages.push_back(text_message(MessageRole::System, s));
    EXPECT_EQ(anthropic_system_text(messages), c.text);
  }
}

}  // namespace
}  // namespace zavik::runtime
