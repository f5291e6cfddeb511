// The real worker binary over pipes: the host's answers to the worker's own requests
// (approval.resolve, leaf.result, leaf.cancelled, credential.result) are checked and answered
// {"accepted": ...}; a model configuration starts the worker only with a grant signed under
// its own key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "json/codec.h"
#include "worker_process.h"
#include "zavik/runtime/permission_grant.h"
#include "zavik/tools/grant_verifier.h"

namespace zavik::worker::testing {
namespace {

// Builds the exact invalid_request reply the worker sends for a failed parameter check, with
// "request was malformed: " put before the message; the id is pasted in unquoted by json_quote, so
// it only fits plain ids like the "h1", "h2" this file uses.
std::string error_frame(std::string_view id, std::string_view message) {
  return R"({"error":{"class":"invalid_request","code":-32000,"message":"request was malformed: )" +
         std::string(message) + R"(","retryable":false},"id":")" + std::string(id) + R"(","jsonrpc":"2.0"})";
}

// The reply to an answer whose params pass every check; member order matters because replies are
// compared as whole strings.
std::string accepted_frame(std::string_view id, bool accepted) {
  return R"({"id":")" + std::string(id) + R"(","jsonrpc":"2.0","result":{"accepted":)" +
         (accepted ? "true" : "false") + "}}";
}

// A binding that names this sandbox's worker, for answers that pass every parameter check.
constexpr std::string_view kBinding =
    R"("tenantId":"tenant-1","projectId":"proj-1","workerGeneration":"worker-1","sessionId":"s","runId":"r",)"
    R"("toolCallId":"c")";

// Each answer either fails a named check with its exact message, or passes them all and, because
// the worker never issued that approval or request id, gets {"accepted":false}.
TEST(WorkerHostReplies, ParamsAreCheckedAndUnknownIdsAnswerFalse) {
  WorkerSandbox sb;
  WorkerProcess w({}, sb.env);
  // Initialize has to succeed first; every case below is sent on this same running worker.
  ASSERT_NE(w.request(sb.initialize_line())->find("\"result\""), std::string::npos);

  struct Case {
    const char* method;
    std::string params;
    std::string expected;  // the error text, or "" for {"accepted":false}
  };
  const std::string output = R"("output":{"content":"ok","isError":false})";
  // Checks run in order: approvalId before decision, so {"approvalId":7,"decision":"Approve"}
  // reports approvalId. A decision is matched case-sensitively and without trimming, and a
  // non-string decision counts as missing. Array params fail at the first member looked up.
  const std::vector<Case> cases = {
      {"approval.resolve", R"({"approvalId":"approval_unknown","decision":"approve"})", ""},
      {"approval.resolve", R"({"approvalId":"approval_unknown","decision":"reject"})", ""},
      {"approval.resolve", R"({"approvalId":"approval_1","decision":"Approve"})", "decision must be approve or reject"},
      {"approval.resolve", R"({"approvalId":"approval_1","decision":"approve "})", "decision must be approve or reject"},
      {"approval.resolve", R"({"approvalId":"approval_1","decision":1})", "decision is required"},
      {"approval.resolve", R"({"approvalId":"approval_1"})", "decision is required"},
      {"approval.resolve", R"({"approvalId":7,"decision":"Approve"})", "approvalId is required"},
      {"approval.resolve", R"(["approval_1","approve"])", "approvalId is required"},
      {"leaf.result", "{\"requestId\":\"leaf_unknown\"," + std::string(kBinding) + "," + output + "}", ""},
      {"leaf.result", "{" + output + "}", "requestId is required"},
      {"leaf.result", R"({"requestId":"leaf_1"})", "output is required"},
      {"leaf.result", R"({"requestId":"leaf_1","output":null})",
       "invalid type: null, expected struct ToolOutput"},
      {"leaf.result", R"({"requestId":"leaf_1","output":{"content":"x"}})", "missing field `isError`"},
      {"leaf.cancelled", "{\"requestId\":\"leaf_unknown\"," + std::string(kBinding) + ",\"settled\":true}", ""},
      {"leaf.cancelled", R"({"requestId":null})", "requestId is required"},
      {"credential.result", R"({"requestId":"credential_unknown","token":"t","expiresAtMs":1})", ""},
      {"credential.result", R"({"token":"t"})", "requestId is required"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const std::string id = "h" + std::to_string(++n);
    // Each case gets its own id, so a reply that drifts out of step with its request shows up as a
    // mismatch.
    auto reply = w.request(sb.line(id, c.method, "req-" + id, c.params));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, c.expected.empty() ? accepted_frame(id, false) : error_frame(id, c.expected));
  }
  // Closing stdin is what ends the worker; none of the answers above may make it fail or print to
  // stderr.
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_EQ(w.stderr_text(), "");
}

// A grant for this sandbox's tenant, user, project, role and membership version.
runtime::PermissionGrant sandbox_grant() {
  runtime::PermissionGrant grant;
  grant.grant_id = "grant_test";
  grant.user_id = "user-1";
  grant.tenant_id = "tenant-1";
  grant.project_id = "proj-1";
  grant.role = "owner";
  grant.membership_version = "mv-1";
  grant.mode = runtime::PermissionMode::Delegated;
  grant.allow = {"deploy"};
  grant.issued_at_ms = 1700000000000;
  grant.expires_at_ms = 4102444800000;
  grant.source = runtime::GrantSource::AuthenticatedUser;
  return grant;
}

// The verifier key is the SHA-256 of the token, used for both of its keys, so only a token equal
// to the sandbox's yields a grant this worker accepts.
std::string signed_with(std::string_view token, runtime::PermissionGrant grant) {
  const base::Digest key = base::sha256(token);
  return json::to_text(tools::sign_permission_grant(tools::new_grant_verifier(key, key), std::move(grant)));
}

TEST(WorkerHostReplies, AModelConfigurationNeedsThisWorkersGrant) {
  WorkerSandbox sb;
  // Same signing token, different user: a valid signature alone does not start the worker, the
  // grant must also match the sandbox.
  runtime::PermissionGrant other_user = sandbox_grant();
  other_user.user_id = "user-2";
  struct Case {
    const char* name;
    std::string grant;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"signed with this worker's token", signed_with(sb.token, sandbox_grant()), true},
      {"signed with another token", signed_with("tok-secret-2", sandbox_grant()), false},
      {"another user's", signed_with(sb.token, other_user), false},
      {"signature not valid", std::string(kGrantJson), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy per case keeps each case's config file path out of the others and out of sb.env.
    auto env = sb.env;
    env["ZAVIK_WORKER_MODEL_CONFIG"] =
        sb.write_file("model.json", R"({"provider":"local","baseUrl":"http://127.0.0.1:9","modelId":"m",)"
                                    R"("permissionGrant":)" + c.grant + "}")
            .string();
    WorkerProcess w({}, env);
    // The grant is judged at start-up, so a rejected one shows as no result to initialize rather
    // than as an error reply.
    auto reply = w.request(sb.initialize_line());
    EXPECT_EQ(reply.has_value() && reply->find("\"result\"") != std::string::npos, c.starts);
    w.close_stdin();
    // Every refusal exits with 64 and the same single stderr line, whichever check failed.
    EXPECT_EQ(w.wait_exit(), c.starts ? 0 : 64);
    EXPECT_EQ(w.stderr_text(), c.starts ? "" : "worker startup failed: worker model configuration is invalid\n");
  }
}

}  // namespace
}  // namespace zavik::worker::testing
