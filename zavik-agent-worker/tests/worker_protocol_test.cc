// The real worker binary over pipes: replies byte for byte, the handshake, admission order,
// unreadable lines, request ids, line ends and shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "worker_process.h"

namespace zavik::worker::testing {
namespace {

std::string error_frame(std::string_view id_json, std::string_view cls, std::string_view message) {
  return R"({"error":{"class":")" + std::string(cls) + R"(","code":-32000,"message":")" +
         std::string(message) + R"(","retryable":false},"id":)" + std::string(id_json) +
         R"(,"jsonrpc":"2.0"})";
}

class WorkerProtocol : public ::testing::Test {
 protected:
  void start(const std::map<std::string, std::string>& env) {
    worker_ = std::make_unique<WorkerProcess>(std::vector<std::string>{}, env);
  }
  void start() { start(sb_.env); }
  // Starts and initializes; the reply is checked by the handshake tests.
  void start_initialized() {
    start();
    auto r = w().request(sb_.initialize_line());
    ASSERT_TRUE(r.has_value());
    ASSERT_NE(r->find("\"result\""), std::string::npos) << *r;
  }
  WorkerProcess& w() { return *worker_; }
  // Closes stdin and expects a clean exit with nothing more on stdout or stderr.
  void finish_clean() {
    w().close_stdin();
    EXPECT_EQ(w().wait_exit(), 0);
    EXPECT_EQ(w().stderr_text(), "");
    EXPECT_TRUE(w().remaining_frames().empty());
  }

  WorkerSandbox sb_;
  std::unique_ptr<WorkerProcess> worker_;
};

TEST_F(WorkerProtocol, InitializeAndHealthRepliesByteForByte) {
  start();
  const std::string hash = worker_binary_sha256();
  const std::string caps =
      R"(["sessions","events","tools","replay","recovery","recovery_dispatch","child_sessions"])";
  EXPECT_EQ(w().request(sb_.initialize_line("i-1", "r-1")),
            R"({"id":"i-1","jsonrpc":"2.0","result":{"capabilities":)" + caps +
                R"(,"projectId":"proj-1","protocolVersion":"zavik.agent/v1","schemaVersion":"4","workerBuildHash":")" +
                hash + R"(","workerId":"worker-1"}})");
  EXPECT_EQ(w().request(sb_.line("h-1", "health", "r-2")),
            R"({"id":"h-1","jsonrpc":"2.0","result":{"capabilities":)" + caps +
                R"(,"protocolVersion":"zavik.agent/v1","recovery":[],"schemaPreflight":"passed","schemaVersion":"4","scope":{"membershipVersion":"mv-1","projectId":"proj-1","role":"owner","rootFingerprint":")" +
                sb_.fingerprint +
                R"(","teamId":null,"tenantId":"tenant-1","userId":"user-1"},"status":"ready","workerBuildHash":")" +
                hash + R"(","workerVersion":"0.1.0"}})");
  finish_clean();
}

TEST_F(WorkerProtocol, HealthReportsAConfiguredTeam) {
  auto env = sb_.env;
  env["ZAVIK_WORKER_TEAM_ID"] = " team a ";  // kept as given, untrimmed
  start(env);
  auto params = sb_.handshake_params();
  params.insert(params.size() - 2, R"(,"teamId":" team a ")");
  ASSERT_NE(w().request(sb_.line("i", "initialize", "r-1", params))->find("\"result\""),
            std::string::npos);
  auto health = w().request(sb_.line("h", "health", "r-2"));
  EXPECT_NE(health->find(R"("teamId":" team a ")"), std::string::npos) << *health;
  finish_clean();
}

struct HandshakeCase {
  const char* name;
  std::string params;
  bool ok;
  std::string message;  // for failures: class and message
  std::string cls = "incompatible_version";
};

// Rewrites one fragment of the passing handshake params.
std::string with(std::string params, const std::string& from, const std::string& to) {
  auto at = params.find(from);
  if (at == std::string::npos) throw std::logic_error("fragment not found: " + from);
  return params.replace(at, from.size(), to);
}

void run_handshake_table(WorkerProtocol* t, WorkerProcess& w,
                         const std::vector<HandshakeCase>& cases) {
  (void)t;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "hs-" + std::to_string(n);
    std::string rid = "hs-req-" + std::to_string(n++);
    auto line = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"initialize","meta":{"protocolVersion":"zavik.agent/v1","authToken":"tok-secret-1","workerId":"worker-1","requestId":")" +
                rid + R"("},"params":)" + c.params + "}";
    auto reply = w.request(line);
    ASSERT_TRUE(reply.has_value());
    if (c.ok) {
      EXPECT_NE(reply->find("\"result\""), std::string::npos) << *reply;
    } else {
      EXPECT_EQ(*reply, error_frame("\"" + id + "\"", c.cls, c.message));
    }
  }
}

TEST_F(WorkerProtocol, HandshakeTable) {
  start();
  const std::string good = sb_.handshake_params();
  const std::string hash = std::string(64, 'a');
  const std::string bad = "worker protocol version is incompatible";
  std::vector<HandshakeCase> cases = {
      {"passes", good, true, ""},
      {"uppercase build hash", with(good, hash, std::string(32, 'A') + std::string(32, 'F')), true, ""},
      {"63 digits", with(good, hash, std::string(63, 'a')), false, bad},
      {"65 digits", with(good, hash, std::string(65, 'a')), false, bad},
      {"a g", with(good, hash, "g" + std::string(63, 'a')), false, bad},
      {"build hash a number", with(good, "\"" + hash + "\"", "7"), false, bad},
      {"other min protocol", with(good, R"("minProtocol":"zavik.agent/v1")", R"("minProtocol":"zavik.agent/v0")"), false, bad},
      {"max protocol missing", with(good, R"("maxProtocol":"zavik.agent/v1",)", ""), false, bad},
      {"system kind on a project", with(good, R"("kind":"project")", R"("kind":"system")"), false, bad},
      {"other scope id", with(good, R"("scopeId":"proj-1")", R"("scopeId":"proj-2")"), false, bad},
      {"fingerprint in uppercase", with(good, sb_.fingerprint, [&] {
         std::string u = sb_.fingerprint;
         for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return u;
       }()), false, bad},
      {"other tenant", with(good, R"("tenantId":"tenant-1")", R"("tenantId":"tenant-2")"), false, bad},
      {"other user", with(good, R"("userId":"user-1")", R"("userId":"User-1")"), false, bad},
      {"other role", with(good, R"("role":"owner")", R"("role":"owner ")"), false, bad},
      {"other membership", with(good, R"("membershipVersion":"mv-1")", R"("membershipVersion":"mv-2")"), false, bad},
      {"team null without a team", with(good, R"("role":)", R"("teamId":null,"role":)"), true, ""},
      {"team a number without a team", with(good, R"("role":)", R"("teamId":5,"role":)"), true, ""},
      {"empty team is a team", with(good, R"("role":)", R"("teamId":"","role":)"), false, bad},
      {"host a string", R"({"host":"x","scope":7})", false, "request was malformed: host handshake is required", "invalid_request"},
      {"scope missing", R"({"host":{}})", false, "request was malformed: scope handshake is required", "invalid_request"},
      {"params null", "null", false, "request was malformed: host handshake is required", "invalid_request"},
      {"empty host object", R"({"host":{},"scope":{}})", false, bad},
  };
  run_handshake_table(this, w(), cases);
  finish_clean();
}

TEST_F(WorkerProtocol, HandshakeForASystemWorkerAndATeam) {
  auto env = sb_.env;
  env["ZAVIK_WORKER_PROJECT_ID"] = "__system__";
  env["ZAVIK_WORKER_TEAM_ID"] = "team-7";
  start(env);
  const std::string good = with(with(sb_.handshake_params(), R"("scopeId":"proj-1")",
                                     R"("scopeId":"__system__")"),
                                R"("role":)", R"("teamId":"team-7","role":)");
  const std::string bad = "worker protocol version is incompatible";
  run_handshake_table(this, w(),
                      {
                          {"project kind on the system project", good, false, bad},
                          {"system kind", with(good, R"("kind":"project")", R"("kind":"system")"), true, ""},
                          {"team absent", with(with(good, R"("kind":"project")", R"("kind":"system")"), R"("teamId":"team-7",)", ""), false, bad},
                          {"team null", with(with(good, R"("kind":"project")", R"("kind":"system")"), R"("teamId":"team-7")", R"("teamId":null)"), false, bad},
                          {"other team", with(with(good, R"("kind":"project")", R"("kind":"system")"), R"("teamId":"team-7")", R"("teamId":"team-8")"), false, bad},
                      });
  finish_clean();
}

TEST_F(WorkerProtocol, AdmissionOrderAndTheFrameSizeLimit) {
  start_initialized();
  // A request padded to exactly 16777216 bytes passes the size check and is answered; one more
  // byte is refused before parsing, with its string id kept.
  auto padded = [&](std::string_view id, std::string_view rid, std::size_t total) {
    std::string head = R"({"jsonrpc":"2.0","id":")" + std::string(id) +
                       R"(","method":"health","meta":)" + sb_.meta(rid) + R"(,"pad":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  std::string exact = padded("big-1", "big-r1", 16777216);
  ASSERT_EQ(exact.size(), 16777216u);
  auto r1 = w().request(exact);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->substr(0, 33), R"({"id":"big-1","jsonrpc":"2.0","re)");
  std::string over = padded("big-2", "big-r2", 16777217);
  EXPECT_EQ(w().request(over),
            error_frame(R"("big-2")", "frame_too_large", "request frame exceeds the protocol limit"));
  // Refused for its size: the request id was not recorded, so it can be used now.
  EXPECT_NE(w().request(sb_.line("small", "health", "big-r2"))->find("\"result\""),
            std::string::npos);

  // Protocol version is checked before credentials, credentials before the id window.
  std::string wrong_version = sb_.line("v", "health", "r-v");
  wrong_version.replace(wrong_version.find("zavik.agent/v1"), 14, "zavik.agent/v2");
  wrong_version.replace(wrong_version.find("tok-secret-1"), 12, "tok-secret-2");
  EXPECT_EQ(w().request(wrong_version),
            error_frame(R"("v")", "incompatible_version", "worker protocol version is incompatible"));
  std::string wrong_token = sb_.line("t", "health", "r-t");
  wrong_token.replace(wrong_token.find("tok-secret-1"), 12, "tok-secret-X");
  EXPECT_EQ(w().request(wrong_token),
            error_frame(R"("t")", "authentication_failed", "worker authentication failed"));
  std::string wrong_worker = sb_.line("t2", "health", "r-t");
  wrong_worker.replace(wrong_worker.find("worker-1"), 8, "worker-2");
  EXPECT_EQ(w().request(wrong_worker),
            error_frame(R"("t2")", "authentication_failed", "worker authentication failed"));
  // Neither refusal recorded "r-t".
  EXPECT_NE(w().request(sb_.line("t3", "health", "r-t"))->find("\"result\""), std::string::npos);
  finish_clean();
}

TEST_F(WorkerProtocol, UnreadableLinesAnswerWithTheReadersText) {
  start_initialized();
  struct Case {
    std::string line;
    std::string id_json;
    std::string message_prefix;
  } cases[] = {
      {"hello", "null", "expected value at line 1 column 1"},
      {"", "null", "EOF while parsing a value at line 1 column 0"},
      {R"({"jsonrpc":"2.0","id":7,"method":"health"})", "null",
       "invalid type: integer `7`, expected a string at line 1 column "},
      {R"({"jsonrpc":"2.0","id":"m1","method":"health","method":"health","meta":{}})", R"("m1")",
       "duplicate field `method` at line 1 column "},
      {R"({"jsonrpc":"2.0","id":"m2","method":"health","meta":{"protocolVersion":"zavik.agent/v1","authToken":"a","workerId":"w"}})",
       R"("m2")", "missing field `requestId` at line 1 column "},
      {R"(["2.0","m3","health"])", "null",
       "invalid length 3, expected struct RpcRequest with 5 elements at line 1 column "},
      {sb_.line("m4", "health", "m4") + " {}", "null", "trailing characters at line 1 column "},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\rb\"}", "null",
       "control character (\\\\u0000-\\\\u001F) found while parsing a string at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = w().request(c.line);
    ASSERT_TRUE(reply.has_value());
    std::string head = R"({"error":{"class":"invalid_request","code":-32000,"message":"request was malformed: )";
    ASSERT_EQ(reply->substr(0, head.size()), head);
    std::string rest = reply->substr(head.size());
    EXPECT_EQ(rest.substr(0, c.message_prefix.size()), c.message_prefix) << rest;
    std::string tail = R"(","retryable":false},"id":)" + c.id_json + R"(,"jsonrpc":"2.0"})";
    ASSERT_GE(rest.size(), tail.size());
    EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail);
  }
  finish_clean();
}

TEST_F(WorkerProtocol, ErrorReplyIdIsTheIdOfTheRawLine) {
  start_initialized();
  // An unknown member is skipped whatever its depth, but the raw line read as one JSON value
  // has a depth limit: past it the error reply carries no id, just below it the string id.
  auto nested = [&](std::string_view id, int depth) {
    std::string l = sb_.line(id, "health", "deep");
    l.replace(l.find("tok-secret-1"), 12, "wrong");
    l.insert(l.size() - 1, R"(,"deep":)" + std::string(static_cast<std::size_t>(depth), '[') +
                               std::string(static_cast<std::size_t>(depth), ']'));
    return l;
  };
  EXPECT_EQ(w().request(nested("d1", 126)),
            error_frame(R"("d1")", "authentication_failed", "worker authentication failed"));
  EXPECT_EQ(w().request(nested("d2", 127)),
            error_frame("null", "authentication_failed", "worker authentication failed"));
  EXPECT_EQ(w().request(nested("d3", 400)),
            error_frame("null", "authentication_failed", "worker authentication failed"));
  // The same for a lone surrogate escape: skipped inside an unknown member, refused by a
  // whole-value read. A proper surrogate pair reads either way.
  auto junk = [&](std::string_view id, std::string_view value) {
    std::string l = sb_.line(id, "health", "junk");
    l.replace(l.find("tok-secret-1"), 12, "wrong");
    l.insert(l.size() - 1, R"(,"junk":)" + std::string(value));
    return l;
  };
  EXPECT_EQ(w().request(junk("s1", R"("\ud800")")),
            error_frame("null", "authentication_failed", "worker authentication failed"));
  EXPECT_EQ(w().request(junk("s2", R"(["a\\", {"\uDFFF":1}])")),
            error_frame("null", "authentication_failed", "worker authentication failed"));
  EXPECT_EQ(w().request(junk("s3", R"("\ud83d\ude00 \\ud800")")),
            error_frame(R"("s3")", "authentication_failed", "worker authentication failed"));
  // And for a number: a skipped one is checked for form only, a whole-value read refuses one
  // beyond the range of a double.
  const std::string digits400(400, '7');
  const std::pair<std::string, bool> numbers[] = {
      {"1e400", false},          {"-1e400", false},         {digits400, false},
      {"[0, 2E+999]", false},    {"1.8e308", false},        {"1e300", true},
      {"-1.5e-999", true},       {"18446744073709551616", true}, {"1" + std::string(300, '0'), true},
  };
  for (const auto& [value, keeps_id] : numbers) {
    EXPECT_EQ(w().request(junk("n1", value)),
              error_frame(keeps_id ? R"("n1")" : "null", "authentication_failed", "worker authentication failed"))
        << value;
  }
  finish_clean();
}

TEST_F(WorkerProtocol, RequestIdsWithinTheWindowAreRefused) {
  start();
  // Before initialize: refused as not initialized, yet the id is recorded.
  EXPECT_EQ(w().request(sb_.line("h0", "health", "dup-1")),
            error_frame(R"("h0")", "not_initialized", "worker has not been initialized"));
  EXPECT_EQ(w().request(sb_.line("s0", "shutdown", "dup-0")),
            error_frame(R"("s0")", "not_initialized", "worker has not been initialized"));
  ASSERT_NE(w().request(sb_.initialize_line("i", "init"))->find("\"result\""), std::string::npos);
  EXPECT_EQ(w().request(sb_.line("h1", "health", "dup-1")),
            error_frame(R"("h1")", "duplicate_request", "request id has already been used"));
  // A repeated initialize is refused for its id before the handshake is looked at.
  EXPECT_EQ(w().request(sb_.line("i2", "initialize", "init", "null")),
            error_frame(R"("i2")", "duplicate_request", "request id has already been used"));
  // Ids of requests refused after the window check stay recorded.
  EXPECT_EQ(w().request(sb_.line("u", "Health", "dup-2")),
            error_frame(R"("u")", "invalid_request", "request was malformed: unknown method"));
  EXPECT_EQ(w().request(sb_.line("u2", "health", "dup-2")),
            error_frame(R"("u2")", "duplicate_request", "request id has already been used"));
  // The empty text is an id like any other.
  EXPECT_NE(w().request(sb_.line("e", "health", ""))->find("\"result\""), std::string::npos);
  EXPECT_EQ(w().request(sb_.line("e2", "health", "")),
            error_frame(R"("e2")", "duplicate_request", "request id has already been used"));
  finish_clean();
}

TEST_F(WorkerProtocol, LineEndsAndALastLineWithoutOne) {
  start_initialized();
  // CRLF: the carriage return goes with the line feed.
  ASSERT_TRUE(w().write(sb_.line("crlf", "health", "r-crlf") + "\r\n"));
  auto r = w().read_frame();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->substr(0, 32), R"({"id":"crlf","jsonrpc":"2.0","re)");
  // An empty line is a request line like any other.
  ASSERT_TRUE(w().write("\n"));
  EXPECT_EQ(w().read_frame(), error_frame("null", "invalid_request",
                                          "request was malformed: EOF while parsing a value at line 1 column 0"));
  // The last line has no line feed: it is still handled, then the input ends.
  ASSERT_TRUE(w().write(sb_.line("last", "health", "r-last")));
  w().close_stdin();
  EXPECT_EQ(w().wait_exit(), 0);
  auto frames = w().remaining_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].substr(0, 32), R"({"id":"last","jsonrpc":"2.0","re)");
  EXPECT_EQ(w().stderr_text(), "");
}

TEST_F(WorkerProtocol, InvalidUtf8EndsTheWorkerAt65WithoutAReply) {
  start_initialized();
  EXPECT_NE(w().request(sb_.line("h", "health", "r-1"))->find("\"result\""), std::string::npos);
  ASSERT_TRUE(w().write("{\"jsonrpc\":\"2.0\",\"id\":\"x\xc3(\"}\n" + sb_.line("h2", "health", "r-2") + "\n"));
  EXPECT_EQ(w().wait_exit(), 65);
  EXPECT_TRUE(w().remaining_frames().empty());
  EXPECT_EQ(w().stderr_text(), "");
}

TEST_F(WorkerProtocol, ShutdownStopsReading) {
  start_initialized();
  // Everything after the shutdown line is never read: not the health request, and not the
  // invalid UTF-8 line that would otherwise end the worker with 65.
  ASSERT_TRUE(w().write(sb_.line("bye", "shutdown", "r-bye") + "\n" +
                        sb_.line("after", "health", "r-after") + "\n\xff\xfe\n"));
  EXPECT_EQ(w().read_frame(), R"({"id":"bye","jsonrpc":"2.0","result":{"accepted":true}})");
  EXPECT_EQ(w().wait_exit(), 0);
  EXPECT_TRUE(w().remaining_frames().empty());
  EXPECT_EQ(w().stderr_text(), "");
}

// A reply larger than the pipe holds is still being written when the input ends (or after a
// shutdown) and the host reads only later: the worker finishes that frame before it exits, so
// the host never reads half a line. Frames still queued behind it may be dropped.
TEST_F(WorkerProtocol, AFrameBeingWrittenAtExitArrivesWhole) {
  const std::string big_id(1 << 20, 'b');
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "end of input");
    start_initialized();
    std::string input = sb_.line(big_id, "health", shutdown ? "big-2" : "big-1") + "\n";
    if (shutdown) input += sb_.line("bye", "shutdown", "r-bye") + "\n";
    ASSERT_TRUE(w().write(input));
    w().close_stdin();
    // Long past the 20 ms the worker gives queued frames at exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto frame = w().read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->rfind(R"({"id":")" + big_id + R"(","jsonrpc":"2.0","result":{)", 0), 0u);
    EXPECT_EQ(frame->back(), '}');
    EXPECT_EQ(w().wait_exit(), 0);
    for (const std::string& rest : w().remaining_frames()) {
      EXPECT_EQ(rest, R"({"id":"bye","jsonrpc":"2.0","result":{"accepted":true}})");
    }
    EXPECT_EQ(w().stderr_text(), "");
  }
}

TEST_F(WorkerProtocol, AClosedStdoutDoesNotStopTheWorker) {
  start_initialized();
  w().close_stdout();
  // Replies are lost from now on, but every line is still read and handled: the invalid UTF-8
  // line at the end proves the worker got that far.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(w().write_line(sb_.line("x" + std::to_string(i), "health", "cs-" + std::to_string(i))));
  }
  ASSERT_TRUE(w().write("\xff\n"));
  EXPECT_EQ(w().wait_exit(), 65);
  EXPECT_EQ(w().stderr_text(), "");
}

TEST_F(WorkerProtocol, ParamsShapesAndMethodsWithoutHandlers) {
  start_initialized();
  // jsonrpc is never checked, params may be anything for health and shutdown-like methods.
  std::string l = sb_.line("p1", "health", "p-1", R"("a string")");
  l.replace(l.find("\"2.0\""), 5, "\"1.0\"");
  EXPECT_NE(w().request(l)->find("\"result\""), std::string::npos);
  // The array form of a whole request is accepted.
  std::string arr = R"(["2.0","arr","health",)" + sb_.meta("p-arr") + "]";
  EXPECT_NE(w().request(arr)->find(R"({"id":"arr")"), std::string::npos);
  // A text parameter given as another type counts as missing.
  EXPECT_EQ(w().request(sb_.line("p2", "session.cancel", "p-2", R"({"sessionId":5})")),
            error_frame(R"("p2")", "invalid_request", "request was malformed: sessionId is required"));
  EXPECT_EQ(w().request(sb_.line("p3", "events.replay", "p-3", "[1]")),
            error_frame(R"("p3")", "invalid_request", "request was malformed: sessionId is required"));
  // The host-reply methods read their first parameter from an object params only.
  EXPECT_EQ(w().request(sb_.line("p4", "approval.resolve", "p-4")),
            error_frame(R"("p4")", "invalid_request", "request was malformed: approvalId is required"));
  finish_clean();
}

}  // namespace
}  // namespace zavik::worker::testing
