// The command surface, through the driver with the fake sidecar as the local API.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "desktop_support.h"
#include "json/parse.h"

namespace talvo::shell {
namespace {

using namespace testing;
using json::Value;

// Test literals are known to be valid JSON, so the parse result is unwrapped directly.
Value parse(std::string_view text) { return json::parse(text).value(); }

// home_ is declared first, so it exists before driver_ is built from it. SetUp stops a test whose
// sidecar has no pid and prints the driver's stderr.
class DesktopDispatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.sidecar_pid()) << driver_.stderr_text(); }
  ShellHome home_;
  ShellDriver driver_{home_};
};

TEST_F(DesktopDispatch, CallsAreMatchedDecodedAndAnswered) {
  struct Case {
    const char* name;
    std::string command;
    std::string args;
    std::string origin;
    std::string answer;  // the answer line without its id
  };
  const std::string local = "vessa://localhost";
  const std::string bad_request = "invalid args `request` for command `talvo_api_request`: ";
  // Command names match case-sensitively. talvo_health ignores arguments it does not use. Any
  // origin other than the local one is refused by the ACL, including loopback pages named
  // vessa.localhost in either case. The shell answers the plugin:app queries itself. A request
  // array must have exactly four elements. talvo_api_stream decodes `request` before it looks for
  // `onEvent`. Each error names the argument and why decoding failed.
  const std::vector<Case> cases = {
      {"case differs", "Talvo_health", "{}", local,
       R"({"error":"Command Talvo_health not found"})"},
      {"unknown", "talvo_healthz", "{}", local, R"({"error":"Command talvo_healthz not found"})"},
      {"health with arguments", "talvo_health", R"({"request":[1],"x":{"y":null}})", local,
       R"({"result":"ok"})"},
      {"own command from a remote page", "talvo_health", "{}", "https://example.com/app",
       R"({"error":"Command talvo_health not allowed by ACL"})"},
      // A loopback server calling itself vessa.localhost is not the shell: no session token.
      {"own command from a vessa.localhost page", "zavik_session_get", "{}",
       "http://vessa.localhost:8080/", R"({"error":"Command zavik_session_get not allowed by ACL"})"},
      {"own command from a VESSA.localhost page", "talvo_health", "{}", "http://VESSA.localhost/",
       R"({"error":"Command talvo_health not allowed by ACL"})"},
      {"application version", "plugin:app|version", "{}", local, R"({"result":"0.1.12"})"},
      {"application name", "plugin:app|name", "{}", local, R"({"result":"Zavik"})"},
      {"application identifier", "plugin:app|identifier", "{}", local,
       R"({"result":"com.talvo.project-agent"})"},
      {"plugin outside the policy", "plugin:autostart|enable", "{}", local,
       R"({"error":"Command plugin:autostart|enable not allowed by ACL"})"},
      {"three elements", "talvo_api_request", R"({"request":["GET","/api/health",null]})", local,
       R"({"error":")" + bad_request +
           R"(invalid length 3, expected struct TalvoApiRequest with 4 elements"})"},
      {"five elements", "talvo_api_request", R"({"request":["GET","/api/health",null,null,null]})",
       local,
       R"({"error":")" + bad_request +
           R"(invalid length 5, expected struct TalvoApiRequest with 4 elements"})"},
      {"no request", "talvo_api_request", "{}", local,
       R"({"error":")" + bad_request + R"(missing required key `request`"})"},
      {"no method", "talvo_api_request", R"({"request":{"path":"/api/health"}})", local,
       R"({"error":")" + bad_request + R"(missing field `method`"})"},
      {"text request", "talvo_api_request", R"({"request":"GET /api/health"})", local,
       R"({"error":")" + bad_request +
           R"(invalid type: string \"GET /api/health\", expected struct TalvoApiRequest"})"},
      {"download with a bad request", "talvo_api_download", R"({"request":[]})", local,
       R"({"error":"invalid args `request` for command `talvo_api_download`: invalid length 0, )"
       R"(expected struct TalvoApiRequest with 4 elements"})"},
      {"stream without a channel", "talvo_api_stream",
       R"({"request":["GET","/api/events",null,null]})", local,
       R"({"error":"invalid args `onEvent` for command `talvo_api_stream`: missing required key `onEvent`"})"},
      {"stream with a text for a channel", "talvo_api_stream",
       R"({"request":["GET","/api/events",null,null],"onEvent":"__CHANNEL__:3"})", local,
       R"({"error":"invalid args `onEvent` for command `talvo_api_stream`: not a channel reference"})"},
      {"request decoded before the channel", "talvo_api_stream", R"({"request":[1,2,3,4]})", local,
       R"({"error":"invalid args `request` for command `talvo_api_stream`: invalid type: integer `1`, )"
       R"(expected a string"})"},
      {"session token missing", "zavik_session_set", "{}", local,
       R"({"error":"invalid args `token` for command `zavik_session_set`: missing required key `token`"})"},
      {"session token not a text", "zavik_session_set", R"({"token":42})", local,
       R"({"error":"invalid args `token` for command `zavik_session_set`: invalid type: integer `42`, )"
       R"(expected a string"})"},
  };
  for (const Case& c : cases) {
    Value got = driver_.call(c.command, parse(c.args), c.origin);
    ASSERT_TRUE(got.is_object()) << c.name;
    // The id differs on each call, so it is removed and only the result or error is compared.
    got.as_object().erase("id");
    EXPECT_EQ(json::to_string(got), c.answer) << c.name;
  }
  // Nothing refused above reached the local API.
  EXPECT_EQ(home_.api_requests(), 0u);
}

TEST_F(DesktopDispatch, CoreCommandsAnswerBridgeResponses) {
  // Both core commands answer with a bridged HTTP-style result: status 200 and an object body.
  for (const char* command : {"talvo_quor_core_status", "talvo_quor_core_facade_smoke"}) {
    const Value got = driver_.call(command);
    const Value* result = got.get("result");
    ASSERT_NE(result, nullptr) << json::to_string(got);
    EXPECT_EQ(result->get("status")->as_u64(), 200u) << command;
    EXPECT_TRUE(result->get("body")->is_object()) << command;
  }
}

// A task command answers on its own thread; the loop answers the next call meanwhile, and each
// answer goes to its own call.
TEST_F(DesktopDispatch, TaskAnswersFindTheirCalls) {
  // Two task calls are written without waiting for their answers, and talvo_health is then called
  // while they may still be running.
  driver_.write_line(R"({"id":"t1","op":"call","command":"talvo_kernel_diagnose"})");
  driver_.write_line(
      R"({"id":"t2","op":"call","command":"talvo_api_request","args":{"request":["GET","/api/x",null,null]}})");
  const Value health = driver_.call("talvo_health");
  EXPECT_EQ(health.get("result")->as_string(), "ok");
  std::set<std::string> answered;
  // Frames that arrived while call() waited for its own answer sit in backlog, so the ids there
  // are counted first and only the rest are read.
  for (const Value& v : driver_.backlog) answered.insert(v.get("id")->as_string());
  // The loop ends once both distinct ids have answered, and each read is bounded by kGuard.
  while (answered.size() < 2) {
    auto frame = driver_.read_frame(kGuard);
    ASSERT_TRUE(frame);
    const Value v = parse(*frame);
    EXPECT_TRUE(v.get("error") != nullptr || v.get("result") != nullptr) << *frame;
    answered.insert(v.get("id")->as_string());
  }
  EXPECT_EQ(answered, (std::set<std::string>{"t1", "t2"}));
}

// A stream the local API holds open ties up its own task only: the loop's commands, the session
// commands among them, still answer while it lasts.
TEST_F(DesktopDispatch, HeldStreamDelaysNoLoopCommand) {
  // With "hold" set, the fake sends its one chunk and keeps the stream open. Events go to channel
  // 7, which is named in `onEvent`.
  driver_.write_line(
      R"({"id":"held","op":"call","command":"talvo_api_stream","args":{"request":["POST",)"
      R"("/api/stream",{"hold":true,"chunks":[{"text":"data: {\"n\":1}\n\n"}]},null],)"
      R"("onEvent":{"$channel":7}}})");
  const std::vector<Value> first = driver_.channel_messages(7, 1);
  ASSERT_EQ(first.size(), 1u);
  // The chunk's data line arrives parsed as JSON under "data", tagged with the event name
  // "message".
  EXPECT_EQ(json::to_string(first[0]), R"({"data":{"n":1},"event":"message"})");

  const auto result = [](const Value& answer) {
    const Value* r = answer.get("result");
    return r != nullptr ? json::to_string(*r) : "no result: " + json::to_string(answer);
  };
  EXPECT_EQ(result(driver_.call("talvo_health")), R"("ok")");
  EXPECT_EQ(result(driver_.call("zavik_session_get")), "null");
  // The stored token is trimmed, so the next get answers "tok".
  EXPECT_EQ(result(driver_.call("zavik_session_set", parse(R"({"token":" tok "})"))), "null");
  EXPECT_EQ(result(driver_.call("zavik_session_get")), R"("tok")");
  EXPECT_EQ(result(driver_.call("zavik_session_delete")), "null");
  // The stream is still open: its call has had no answer.
  for (const Value& v : driver_.backlog) EXPECT_NE(text_of(v, "id"), "held");
}

// The relay's side of the table: what reaches the fake for each form of `request`.
TEST_F(DesktopDispatch, RequestFormsReachTheLocalApiAlike) {
  // Finds the last request event in the sidecar log that is not a health check, so health probes
  // cannot hide the relayed call. If there is none, it returns a default Value, which the
  // is_object check below rejects.
  auto last_request = [&] {
    json::Value last;
    for (const json::Value& e : log_events(home_.sidecar_log())) {
      if (text_of(e, "event") == "request" && text_of(e, "target") != "/api/health") last = e;
    }
    return last;
  };
  auto header_names = [](const json::Value& event) {
    std::set<std::string> names;
    for (const json::Value& h : event.get("headers")->as_array()) {
      std::string n = h.as_array()[0].as_string();
      // Names are lowercased so the check does not depend on the letter case the relay used.
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.insert(n);
    }
    return names;
  };
  // Any digest other than this value counts as a body having reached the fake.
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    const char* name;
    std::string request;
    std::string method;
    bool body;
    bool session;
  };
  // The object and array forms reach the fake alike, and extra keys are ignored. A null body sends
  // the same digest as no body, and only a non-null fourth array element adds the x-zavik-session
  // header.
  const Case cases[] = {
      {"object", R"({"method":"GET","path":"/api/echo"})", "GET", false, false},
      {"array", R"(["GET","/api/echo",null,null])", "GET", false, false},
      {"extra key", R"({"method":"GET","path":"/api/echo","extra":{"path":"/x"}})", "GET", false,
       false},
      {"null body", R"({"method":"POST","path":"/api/echo","body":null})", "POST", false, false},
      {"body", R"({"method":"POST","path":"/api/echo","body":{"a":1}})", "POST", true, false},
      {"null token", R"(["GET","/api/echo",null,null])", "GET", false, false},
      {"token", R"(["GET","/api/echo",null,"tok-1"])", "GET", false, true},
  };
  for (const Case& c : cases) {
    // Each form is wrapped as the value of `request` before the call.
    const Value got = driver_.call("talvo_api_request", parse(R"({"request":)" + c.request + "}"));
    ASSERT_NE(got.get("result"), nullptr) << c.name << ": " << json::to_string(got);
    const json::Value seen = last_request();
    ASSERT_TRUE(seen.is_object()) << c.name;
    EXPECT_EQ(text_of(seen, "method"), c.method) << c.name;
    EXPECT_EQ(text_of(seen, "target"), "/api/echo") << c.name;
    EXPECT_EQ(text_of(seen, "bodySha256") != empty_sha, c.body) << c.name;
    EXPECT_EQ(header_names(seen).contains("x-zavik-session"), c.session) << c.name;
  }
}

}  // namespace
}  // namespace talvo::shell
