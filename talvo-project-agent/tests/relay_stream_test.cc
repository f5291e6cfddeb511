// talvo_api_stream against scripted event streams of the fake sidecar: order, content types,
// error answers, the limits, a sink that fails, and the time limits of each phase.
#include <gtest/gtest.h>

#include <mutex>

#include "json/writer.h"
#include "relay_support.h"
#include "talvo/shell/api_bridge.h"
#include "talvo/shell/api_relay.h"
#include "talvo/shell/local_api_client.h"

namespace talvo::shell {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Records each event the stream delivers. The sink captures this, so the Collected object must
// outlive the stream call.
struct Collected {
  std::vector<std::string> events;
  StreamSink sink() {
    return [this](std::string text) -> std::expected<void, std::string> {
      events.push_back(std::move(text));
      return {};
    };
  }
};

// A POST to /api/stream whose body is the script.
TalvoApiRequest script(std::string_view json_script) {
  return api("POST", "/api/stream", json_script);
}

// Chunk boundaries fall mid-frame. The two data lines of event "a" are joined into one JSON value,
// the frame named skipped and the comment frame yield nothing, a frame without "event:" is named
// "message", CRLF line ends are accepted, and the last frame is delivered at end of stream without
// a closing blank line.
TEST_F(RelayTest, EventsArriveInFrameOrder) {
  Collected got;
  auto r = talvo_api_stream(app(), script(R"({"chunks": [
      {"text": "event: a\ndata: {\"n\":1,\n"},
      {"text": "data: \"m\":[2]}\n", "pause": 30},
      {"text": "\nevent: skipped\ndata: hello\n\n: comment\n\ndata: 2\r\n\r"},
      {"text": "\ndata: [3, \"\u00e9\"]", "pause": 30}]})"),
                            got.sink());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(got.events,
            (std::vector<std::string>{R"({"event":"a","data":{"m":[2],"n":1}})",
                                      R"({"event":"message","data":2})",
                                      "{\"event\":\"message\",\"data\":[3,\"\xc3\xa9\"]}"}));
}

// Content types match case-insensitively and may carry parameters; a wrong one is reported
// lowercased, or as "missing". Error statuses use the body's "error" field or plain text, or else
// a generic text, with the status appended.
TEST_F(RelayTest, StreamAnswersThatEndIt) {
  struct Case {
    std::string script;  // or a path of its own when it starts with "/"
    std::optional<std::string> error;
  } cases[] = {
      {R"({"contentType": "text/event-stream; charset=UTF-8",)"
       R"( "chunks": [{"text": "data: 1\n\n"}]})",
       std::nullopt},
      {R"({"contentType": "Text/Event-Stream", "chunks": [{"text": "data: 1\n\n"}]})",
       std::nullopt},
      {R"({"contentType": null})", "Local API stream returned an unexpected content type: missing"},
      {R"({"contentType": "application/json"})",
       "Local API stream returned an unexpected content type: application/json"},
      {R"({"contentType": "TEXT/Plain; Charset=X"})",
       "Local API stream returned an unexpected content type: text/plain; charset=x"},
      {"/api/status/500?body=" + query_escape(R"({"error":"Chat backend is down"})"),
       "Chat backend is down (HTTP 500)"},
      {"/api/status/500", "Local API request failed (HTTP 500)"},
      {"/api/status/404?type=text/plain&body=gone", "gone (HTTP 404)"},
      {"/api/redirect/302", "Local API stream refused redirect response (HTTP 302)"},
      {R"({"chunks": [{"text": "data: 1\n\n"}, {"hex": "646174613a2022ff220a0a"}]})",
       "Local API stream emitted invalid UTF-8: invalid UTF-8 sequence at offset 7 (byte 0xFF)"},
      {R"({"repeat": {"text": "x", "times": 1048577}})",
       "Local API stream frame exceeded 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Collected got;
    // A script starting with "/" is sent as a GET to that path instead of as a POST body to
    // /api/stream.
    auto request = c.script.starts_with("/") ? api("GET", c.script) : script(c.script);
    auto r = talvo_api_stream(app(), request, got.sink());
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error)) << c.script;
    } else {
      EXPECT_TRUE(r) << c.script << ": " << r.error();
      // Each accepted script sends one "data: 1" frame, so exactly one event is delivered.
      EXPECT_EQ(got.events.size(), 1u) << c.script;
    }
  }
}

// Each comment frame is 2 + 1020 + 2 = 1024 bytes, and 131072 of them make 134217728 bytes, the
// whole limit. The 9-byte "data: 1" frame before them pushes the total over, while it alone is
// delivered.
TEST_F(RelayTest, TotalOverTheLimitInSmallFrames) {
  // 1 KiB comment frames: nothing to deliver, but every byte counts.
  const std::string frame = ": " + std::string(1020, 'c') + "\n\n";
  // substr(0, 1022) drops the frame's real line feeds so that the JSON script can carry them as
  // "\n" escapes.
  const std::string s = R"({"chunks": [{"text": "data: 1\n\n"}], "repeat": {"text": ")" +
                        frame.substr(0, 1022) + R"(\n\n", "times": 131072}})";
  Collected got;
  auto r = talvo_api_stream(app(), script(s), got.sink());
  EXPECT_EQ(r, std::unexpected(std::string("Local API stream exceeded 134217728 bytes")));
  EXPECT_EQ(got.events.size(), 1u);
}

// With the stream held open, only the sink's failure can end it. The second event fails, the third
// is never offered (calls stays 2), and the sink's text is wrapped in the relay's own message.
TEST_F(RelayTest, FailingSinkEndsAStreamHeldOpen) {
  int calls = 0;
  const StreamSink gone = [&calls](std::string) -> std::expected<void, std::string> {
    if (++calls == 2) return std::unexpected(std::string("webview closed"));
    return {};
  };
  auto r = talvo_api_stream(
      app(), script(R"({"hold": true, "chunks": [{"text": "data: 1\n\ndata: 2\n\ndata: 3\n\n"}]})"),
      gone);
  EXPECT_EQ(r,
            std::unexpected(std::string("Unable to deliver desktop stream event: webview closed")));
  EXPECT_EQ(calls, 2);
}

// Each phase's limit is handed to the send function, so its text is proved with one second.
TEST_F(RelayTest, PhaseTimeLimits) {
  // Both the header and the error-body limits are set to one second, and the body phase is given
  // none.
  auto send = [&](TalvoApiRequest request, Collected& got) {
    auto prepared = prepare_local_api_relay(app(), request, {});
    EXPECT_TRUE(prepared) << prepared.error();
    auto built =
        build_relayed_request(app(), prepared->path, request.method, request.body, std::nullopt);
    EXPECT_TRUE(built) << built.error();
    return send_local_api_stream(prepared->client, std::move(*built), got.sink(),
                                 StreamTimeLimits{1s, 1s});
  };
  Collected none;
  EXPECT_EQ(send(api("GET", "/api/slow?headerDelay=3000"), none),
            std::unexpected(
                std::string("Local API stream did not return response headers within 1 seconds")));
  EXPECT_EQ(
      send(api("GET", "/api/slow?status=500"), none),
      std::unexpected(std::string("Local API stream error body exceeded the 1 second deadline")));
  // The body phase has no limit: a silence longer than both limits is waited out.
  Collected got;
  // The 1500 pause between frames is longer than either limit, yet both events arrive.
  EXPECT_TRUE(send(
      script(R"({"chunks": [{"text": "data: 1\n\n"}, {"text": "data: 2\n\n", "pause": 1500}]})"),
      got));
  EXPECT_EQ(got.events.size(), 2u);

  auto client = build_local_api_client().value();
  base::HttpRequest nowhere;
  nowhere.url = "http://127.0.0.1:" + std::to_string(reserve_random_port().value()) + "/api/x";
  // With no limits given, a connection to a port with no listener fails with the stream's own
  // "request failed" prefix.
  auto r = send_local_api_stream(client, nowhere, none.sink());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Local API stream request failed: ")) << r.error();
}

}  // namespace
}  // namespace talvo::shell
