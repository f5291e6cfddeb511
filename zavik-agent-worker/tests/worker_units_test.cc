// In-process checks of the worker's pure pieces: the request-id window, the endpoint check,
// the fingerprint and store path, the model configuration reader, the reply frames and the
// line reader.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "worker_process.h"
#include "zavik/worker/frame_sender.h"
#include "zavik/worker/line_reader.h"
#include "zavik/worker/request_id_guard.h"
#include "zavik/worker/rpc_request.h"
#include "zavik/worker/worker_binding.h"
#include "zavik/worker/worker_config.h"
#include "zavik/worker/worker_error.h"

namespace zavik::worker {
namespace {

// The first sighting at t is accepted and each repeat up to t + 900000 is refused, so the window
// is inclusive at its end. The repeat at t + 600000 does not restart it: had it done so, t +
// 900001 would still be refused. The accept at t + 900001 records the id afresh, so t + 900002 is
// refused again.
TEST(RequestIdWindow, ExpiryIsInclusiveAndRepeatsDoNotExtendIt) {
  RequestIdGuard g;
  const std::uint64_t t = 1'000'000;
  EXPECT_TRUE(check_duplicate_request(g, "a", t));
  EXPECT_FALSE(check_duplicate_request(g, "a", t + 600000));
  EXPECT_FALSE(check_duplicate_request(g, "a", t + 900000));
  EXPECT_TRUE(check_duplicate_request(g, "a", t + 900001));
  EXPECT_FALSE(check_duplicate_request(g, "a", t + 900002));
}

TEST(RequestIdWindow, KeepsTheLast4096Ids) {
  RequestIdGuard g;
  // 4097 distinct ids at one time: every one is new, and the window holds one fewer than was sent,
  // so "0", the oldest, is dropped.
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(check_duplicate_request(g, std::to_string(i), 5));
  EXPECT_EQ(g.seen.size(), 4096u);
  EXPECT_TRUE(check_duplicate_request(g, "0", 6));   // pushed out, accepted again
  EXPECT_TRUE(check_duplicate_request(g, "1", 6));   // recording "0" pushed out "1"
  // "4096" came last and is still held, so it is refused.
  EXPECT_FALSE(check_duplicate_request(g, "4096", 6));
}

// Recorded at t, "a" is refused an hour before t and is not re-stamped by that check, so its
// expiry is still counted from t: refused at t + 900000, accepted at t + 900001.
TEST(RequestIdWindow, ABackwardClockNeverAgesAnEntry) {
  RequestIdGuard g;
  const std::uint64_t t = 10'000'000;
  EXPECT_TRUE(check_duplicate_request(g, "a", t));
  EXPECT_FALSE(check_duplicate_request(g, "a", t - 3600000));
  EXPECT_FALSE(check_duplicate_request(g, "a", t + 900000));
  EXPECT_TRUE(check_duplicate_request(g, "a", t + 900001));
  // A time earlier than every recorded entry still admits a new id.
  EXPECT_TRUE(check_duplicate_request(g, "b", 0));
}

// Going by the rows below, "local" takes http or https on loopback hosts only; "openai" takes
// https to a named public host, with no IP literal, no localhost name, no user info and no query
// or fragment, even an empty "?"; "custom" takes the named https host; "enterprise" also needs the
// URL's origin among allowed_origins.
TEST(ModelEndpoint, TableOfProvidersAndUrls) {
  struct Case {
    const char* provider;
    const char* url;
    bool ok;
    // Only the "enterprise" rows fill this. Entries that do not parse are passed over, case and
    // the default port 443 are normalised, and a path after the origin is disregarded, so
    // ":8443/x" allows port 8443.
    std::vector<std::string> origins = {};
  } cases[] = {
      {"local", "http://127.0.0.1:11434/v1", true},
      {"local", "https://localhost/v1", true},
      {"local", "http://[::1]:8080", true},
      {"local", "http://LOCALHOST:1/", true},
      {"local", "http://127.1/", true},  // serialises as 127.0.0.1
      {"local", "http://10.0.0.5/", false},
      {"local", "http://example.com/", false},
      {"openai", "https://api.openai.com/v1", true},
      {"openai", "http://api.openai.com/v1", false},
      {"openai", "https://10.0.0.5/v1", false},
      {"openai", "https://[2001:db8::1]/v1", false},
      {"openai", "https://0x7f000001/", false},
      {"openai", "https://localhost/", false},
      {"openai", "https://api.localhost/", false},
      {"openai", "https://user@api.example.com/", false},
      {"openai", "https://:pw@api.example.com/", false},
      {"openai", "https://api.example.com/?", false},
      {"openai", "https://api.example.com/#x", false},
      {"local", "http://127.0.0.1/?q=1", false},
      {"openai", "not a url", false},
      // Internationalised hosts are checked in their ASCII form.
      {"openai", "https://xn--mnchen-3ya.de/v1", true},
      {"openai", "https://m\xc3\xbcnchen.de/v1", true},
      {"openai", "https://xn--a.de/v1", false},
      {"openai", "https://xn--mnchen-.de/v1", false},
      {"openai", "https://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/", false},
      {"local", "http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94:1/", true},
      {"enterprise", "https://m\xc3\xbcnchen.de/v1", true, {"https://xn--mnchen-3ya.de"}},
      {"custom", "https://llm.corp.example/v1", true},
      {"enterprise", "https://llm.corp.example/v1", false},
      {"enterprise", "https://llm.corp.example/v1", true, {"nonsense", "https://LLM.corp.example:443"}},
      {"enterprise", "https://llm.corp.example/v1", false, {"https://llm.corp.example:8443"}},
      {"enterprise", "https://llm.corp.example:8443/v1", true, {"https://llm.corp.example:8443/x"}},
  };
  for (const auto& c : cases) {
    ModelConfig m;
    m.provider = c.provider;
    m.base_url = c.url;
    m.allowed_origins = c.origins;
    // The provider and URL are printed so a failing row can be found in the table.
    EXPECT_EQ(check_model_endpoint(m), c.ok) << c.provider << " " << c.url;
  }
}

// project_root_fingerprint lower-cases the root and hashes it; each row gives the input and the
// lowered text it must hash the same as.
TEST(WorkerBinding, FingerprintLowercasesAndDropsTheExtendedPrefix) {
  // Full Unicode lower-casing, final sigma by the Cased and Case_Ignorable properties.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\\\\?\\C:\\Work\\Alpha", "c:\\work\\alpha"},
      {"/srv/\xc3\x84pfel/\xce\xa3\xce\x9f\xce\xa3", "/srv/\xc3\xa4pfel/\xcf\x83\xce\xbf\xcf\x82"},
      {"/x/\xc4\xb0", "/x/i\xcc\x87"},
      // A soft hyphen is case-ignorable: the sigma before it is inside the word.
      {"/x/\xce\x91\xce\xa3\xc2\xad\xce\x91", "/x/\xce\xb1\xcf\x83\xc2\xad\xce\xb1"},
      // ...and at the end of a word it is skipped over: the sigma is final.
      {"/x/\xce\x91\xce\xa3\xc2\xad", "/x/\xce\xb1\xcf\x82\xc2\xad"},
      // Modifier letter small h is both cased and case-ignorable; like other lower-casing
      // implementations, the word boundary test skips it as ignorable and finds "/" before it.
      {"/x/\xca\xb0\xce\xa3", "/x/\xca\xb0\xcf\x83"},
      {"/x/a\xca\xb0\xce\xa3", "/x/a\xca\xb0\xcf\x82"},
      // Nothing cased before it: not final.
      {"/x/\xce\xa3", "/x/\xcf\x83"},
      // Invalid UTF-8 is replaced first.
      {"/x/A\xff", "/x/a\xef\xbf\xbd"},
  };
  for (const auto& [root, lowered] : cases) {
    // Digests are compared, not texts, so any slip in the lowering shows only as a hash mismatch;
    // the message prints the input root.
    EXPECT_EQ(project_root_fingerprint(std::string(root)), base::sha256_hex(lowered)) << root;
  }
}

// A relative store path is resolved against the working folder: its parent folder is canonicalised
// and the file name appended, so the file itself need not exist.
TEST(WorkerBinding, StorePathResolution) {
  testing::WorkerSandbox sb;
  std::filesystem::create_directories(sb.dir / "data");
  auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so every resolve runs before any ASSERT; an
  // early return from a failed assertion can then never leave later tests in the sandbox folder.
  std::filesystem::current_path(sb.dir);
  auto rel = resolve_store_path("data/sessions.db");
  // "." parts and a trailing slash fall away, giving the same path as `rel`.
  auto dotted = resolve_store_path("./data/./sessions.db/");
  auto missing = resolve_store_path("nowhere/sessions.db");
  // A path ending in ".." has no file name, and is refused with the same kind as a missing folder.
  auto up = resolve_store_path("data/..");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, std::filesystem::canonical(sb.dir / "data") / "sessions.db");
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(*dotted, *rel);
  EXPECT_EQ(missing.error().kind, WorkerErrorKind::ProjectRootInvalid);
  EXPECT_EQ(up.error().kind, WorkerErrorKind::ProjectRootInvalid);
}

TEST(ModelConfigDocument, ValuesDefaultsAndLastDuplicate) {
  const std::string grant(testing::kGrantJson);
  // Later duplicate keys win, unknown keys are skipped, and fields with the wrong shape read as
  // absent rather than failing: 200000.5 and -1 where whole non-negative numbers are expected, and
  // the number 5 inside allowedOrigins.
  auto m = read_model_config(R"({"provider":"x","provider":"openai","baseUrl":"https://a.example","modelId":"m",
    "inputUsdPerMillionTokens":3,"outputUsdPerMillionTokens":-0.5,"contextWindowTokens":200000,
    "maxOutputTokens":200000.5,"timeoutMs":-1,"allowedOrigins":["https://a",5,"https://b"],
    "permissionGrant":{"grantId":"lost"},"unknown":[1,{"x":2}],"permissionGrant":)" + grant + "}");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->provider, "openai");
  EXPECT_EQ(m->input_usd_per_million_tokens, 3.0);
  // A negative price is kept here; the startup tests show such values are refused only when the
  // worker's state is built.
  EXPECT_EQ(m->output_usd_per_million_tokens, -0.5);
  EXPECT_EQ(m->context_window_tokens, 200000u);
  EXPECT_FALSE(m->max_output_tokens.has_value());
  EXPECT_FALSE(m->timeout_ms.has_value());
  EXPECT_EQ(m->allowed_origins, (std::vector<std::string>{"https://a", "https://b"}));
  // With no capabilities key, the list defaults to just Text.
  EXPECT_EQ(m->capabilities, std::vector<runtime::ModelCapability>{runtime::ModelCapability::Text});
  EXPECT_TRUE(m->tools.empty());
  // These values come from kGrantJson, the second permissionGrant; the first, with only a grantId,
  // is wholly replaced.
  EXPECT_EQ(m->permission_grant.grant_id, "g-1");
  EXPECT_EQ(m->permission_grant.role, "legacy");
  EXPECT_EQ(m->permission_grant.source, runtime::GrantSource::ControlPlane);
  EXPECT_EQ(m->permission_grant.allow, std::vector<std::string>{"read_file"});

  auto doc = [&](std::string_view members) {
    return R"({"provider":"openai","baseUrl":"https://a","modelId":"m",)" + std::string(members) +
           R"(,"permissionGrant":)" + grant + "}";
  };
  auto none = read_model_config(doc(R"("capabilities":[])"));
  ASSERT_TRUE(none.has_value()) << none.error();
  // An explicit empty list stays empty; the Text default is not applied.
  EXPECT_TRUE(none->capabilities.empty());
  // The one-key object form reads as its key, and repeats are kept in document order.
  auto words = read_model_config(doc(R"("capabilities":[{"tools":null},"text","tools"])"));
  ASSERT_TRUE(words.has_value()) << words.error();
  EXPECT_EQ(words->capabilities,
            (std::vector<runtime::ModelCapability>{runtime::ModelCapability::Tools,
                                                   runtime::ModelCapability::Text,
                                                   runtime::ModelCapability::Tools}));

  // Tools keep document order; the object and the array form both read.
  auto tools = read_model_config(doc(
      R"("tools":[{"toolId":"write","version":"2","inputSchema":{"type":"object"},"outputSchema":5,)"
      R"("sideEffect":"project_mutation","idempotency":"keyed","recovery":"inspect_then_decide",)"
      R"("cancellation":"process_tree","approvalClass":"high_impact","timeoutMs":0,"extra":true},)"
      R"(["read","1",null,null,"read_only","intrinsic","retry_same_key","cooperative","grp",null,)"
      R"("routine",18446744073709551615]])"));
  ASSERT_TRUE(tools.has_value()) << tools.error();
  ASSERT_EQ(tools->tools.size(), 2u);
  EXPECT_EQ(tools->tools[0].tool_id, "write");
  EXPECT_EQ(tools->tools[0].side_effect, runtime::ToolSideEffect::ProjectMutation);
  EXPECT_EQ(tools->tools[0].approval_class, runtime::ToolApprovalClass::HighImpact);
  EXPECT_EQ(tools->tools[0].timeout_ms, 0u);
  EXPECT_EQ(tools->tools[1].tool_id, "read");
  EXPECT_EQ(tools->tools[1].concurrency_group, "grp");
  EXPECT_FALSE(tools->tools[1].compensation.has_value());
  // 18446744073709551615 is the largest u64, 2^64 - 1, and is read exactly.
  EXPECT_EQ(tools->tools[1].timeout_ms, 18446744073709551615u);

  // A map where a list is wanted is a hard error, unlike the wrong-typed scalar fields above.
  EXPECT_EQ(read_model_config(doc(R"("tools":{})")).error(),
            "invalid type: map, expected a sequence");
}

TEST(ReplyFrames, ErrorTextsAndRawIds) {
  // With no id the frame carries "id":null; keys come out in sorted order, as error, id, jsonrpc.
  EXPECT_EQ(error_response_frame(std::nullopt, WorkerError::store("store said no")),
            R"({"error":{"class":"session_store_error","code":-32000,"message":"store said no","retryable":false},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(worker_error_message(WorkerError::invalid_request("unknown method")),
            "request was malformed: unknown method");
  EXPECT_EQ(worker_error_class(WorkerErrorKind::StoreInsideProjectRoot), "invalid_binding");
  EXPECT_EQ(worker_error_class(WorkerErrorKind::SessionBudgetExceeded), "session_budget");
  EXPECT_EQ(worker_error_message(WorkerErrorKind::ModelConfiguration),
            "worker model configuration is invalid");
  // The id is escaped as a JSON string, so its quote becomes \".
  EXPECT_EQ(json_response_frame("r\"1", json::Value(json::Object{})),
            R"({"id":"r\"1","jsonrpc":"2.0","result":{}})");
  // raw_request_id yields an id only from a well-formed object whose "id" is a string: broken
  // JSON, a numeric id and an array all give nothing. The last duplicate wins, escapes are decoded
  // and surrounding spaces are allowed.
  EXPECT_EQ(raw_request_id(R"({"id":"7","x":[}")"), std::nullopt);
  EXPECT_EQ(raw_request_id(R"({"id":7})"), std::nullopt);
  EXPECT_EQ(raw_request_id(R"(["id"])"), std::nullopt);
  EXPECT_EQ(raw_request_id(R"({"id":"a","id":"b"})"), "b");
  EXPECT_EQ(raw_request_id(R"( {"id":"\u0041"} )"), "A");
}

TEST(RequestFrames, ShapesTheReaderAccepts) {
  // Key names are matched after escapes are decoded, a missing params reads as null, a null
  // idempotencyKey as absent, and unknown keys are skipped.
  auto r = parse_rpc_request(R"({"jsonrpc":"2.0","id":"1","m\u0065thod":"health","meta":{"protocolVersion":"p","authToken":"t","workerId":"w","requestId":"q","idempotencyKey":null},"foo":[[{"a":1}]]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->method, "health");
  EXPECT_TRUE(r->params.is_null());
  EXPECT_FALSE(r->meta.idempotency_key.has_value());
  // The array form is positional, with meta as a nested array whose fifth item is the idempotency
  // key.
  auto arr = parse_rpc_request(R"(["2.0","1","health",["p","t","w","q","k"],{"a":1}])");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(arr->meta.idempotency_key, "k");
  EXPECT_TRUE(arr->params.is_object());
  // A sixth element is refused as trailing characters.
  EXPECT_EQ(parse_rpc_request(R"(["2.0","1","health",["p","t","w","q"],null,1])").error().substr(0, 19),
            "trailing characters");
}

TEST(LineReader, SplitsLinesAndKeepsStrayCarriageReturns) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string big(100000, 'b');
  std::string input = "one\r\ntwo\rx\n\n" + big + "\nlast\r";
  // A pipe holds only a limited amount, so writing over 100000 bytes from this thread before
  // reading could block for good; a second thread writes while the reader reads.
  std::thread writer([&] {
    (void)!write(fds[1], input.data(), input.size());
    close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  for (;;) {
    // An error fails the test, an empty optional marks end of input, and otherwise the variant
    // holds the line.
    auto l = reader.next_line();
    ASSERT_TRUE(l.has_value());
    if (!*l) break;
    lines.push_back(std::get<std::string>(**l));
  }
  writer.join();
  close(fds[0]);
  // Only a "\r" directly before "\n" is stripped: a lone "\r" stays inside its line, an empty line
  // is kept, and the final line with no "\n" is still returned, "\r" and all.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\rx", "", big, "last\r"}));
}

TEST(FrameQueue, LastSenderClosesAndTheWriterDrainsFirst) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string out;
  // Draining keeps the pipe from filling, so run_writer never blocks on a full pipe.
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  std::thread writer;
  {
    auto ch = FrameChannel::make(2);
    // The receiver moves into the writer thread; the writer is given the pipe's write end and
    // appends "\n" to each frame, as `expected` shows.
    writer = std::thread([rx = std::move(ch.receiver), fd = fds[1]]() mutable { rx.run_writer(fd); });
    FrameSender a = ch.sender;  // a clone: the same queue
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(a.send("f" + std::to_string(i)));
    // wait_written returns true once the 50 frames queued so far are written.
    EXPECT_TRUE(a.wait_written(base::kNoDeadline));
    for (int i = 50; i < 60; ++i) ASSERT_TRUE(ch.sender.send("f" + std::to_string(i)));
  }  // the last sender goes: the writer writes what is queued, then ends
  writer.join();
  // The write end is closed only after the writer has finished, so the drain thread sees end of
  // input only once all 60 frames are in the pipe.
  close(fds[1]);
  drain.join();
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += "f" + std::to_string(i) + "\n";
  EXPECT_EQ(out, expected);
}

TEST(FrameQueue, SendsFailOnceTheWriterStopped) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of killing the
  // test process.
  close(fds[0]);  // nobody reads: the first write fails with EPIPE
  ::signal(SIGPIPE, SIG_IGN);
  auto ch = FrameChannel::make(4);
  std::thread writer([rx = std::move(ch.receiver), fd = fds[1]]() mutable { rx.run_writer(fd); });
  (void)ch.sender.send("lost");
  writer.join();
  // The writer stopped when its write failed; a later send fails and hands the unsent frame back
  // as its error.
  auto r = ch.sender.send("refused");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "refused");
  close(fds[1]);
}

}  // namespace
}  // namespace zavik::worker
