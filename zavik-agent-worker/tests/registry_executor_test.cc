// The registry tool executor with in-process handlers over a real session store: start-up
// refusals, the replay file beside the store, child grants per call and the permission modes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "json/parse.h"
#include "bridge_fixture.h"
#include "test_host.h"
#include "worker_process.h"
#include "zavik/runtime/session_store.h"
#include "zavik/tools/approval_replay.h"
#include "zavik/worker/registry_tool_executor.h"

namespace zavik::worker {
namespace {

using runtime::PermissionMode;
using runtime::ToolApprovalClass;
using testing::tool;
using testing::worker_grant;

// Every tool descriptor in a Harness resolves to this handler. It counts its runs and answers "ran
// <tool_name>", so a case can tell a run from a refusal both by the output text and by the count.
class CountingHandler final : public tools::ToolHandler {
 public:
  std::expected<tools::ToolHandlerResult, runtime::ToolError> invoke(const runtime::ToolCall& call,
                                                                     const base::CancellationToken&,
                                                                     base::Deadline) const override {
    calls.fetch_add(1);
    tools::ToolHandlerResult r;
    r.result.model_content = "ran " + call.tool_name;
    return r;
  }
  // Mutable so the const invoke can count. Harness keeps one handler per instance, so each case
  // starts from zero.
  mutable std::atomic<int> calls{0};
};

// One real session store for the whole file (the executor only holds it for the approval
// round trip); each harness has a folder of its own for the store path and the replay file.
std::shared_ptr<runtime::SessionStore> shared_store() {
  // Static locals are built on the first call and shared by every Harness. The sandbox is a static
  // as well, so the store's folder stays for as long as the store is open.
  static testing::WorkerSandbox sandbox;
  static std::shared_ptr<runtime::SessionStore> store = [] {
    // Opened for "project_x" and "worker_1", the same project and worker that Harness puts in its
    // config. A failed open fails the test and leaves every Harness with a null store.
    auto opened = runtime::open_session_store(sandbox.store, "project_x", sandbox.fingerprint, "worker_1");
    EXPECT_TRUE(opened.has_value());
    return opened ? *opened : nullptr;
  }();
  return store;
}

// One Harness per case. Members are initialized in declaration order, so `handler` exists before
// `factory` captures `this`. Every descriptor's handler is therefore this instance's counter,
// never one shared across cases.
struct Harness {
  testing::TestHost host;  // rejects every approval it is asked for
  testing::WorkerSandbox sandbox;
  WorkerConfig config;
  std::shared_ptr<runtime::SessionStore> store = shared_store();
  std::shared_ptr<CountingHandler> handler = std::make_shared<CountingHandler>();
  ToolHandlerFactory factory = [this](const runtime::ToolDescriptor&) { return handler; };

  Harness() {
    config.worker_id = "worker_1";
    config.tenant_id = "tenant_a";
    config.user_id = "user_7";
    config.role = "editor";
    config.membership_version = "mv_3";
    config.project_id = "project_x";
    config.session_store = sandbox.dir / "sessions.sqlite";
    config.auth_token = sandbox.token;
    // Approval requests are answered with Reject through the bridge. The high-impact case below
    // therefore ends with "approval was rejected", and the handler never runs.
    host.answer_with([](const json::Value& frame, HostBridge& bridge) {
      if (frame.get("kind")->as_string() == "approval.request") {
        bridge.resolve_approval(frame.get("approvalId")->as_string(), ApprovalDecision::Reject);
      }
    });
    // Both sessions the call tests use need a row in the shared store. ensure_session_row runs in
    // every Harness, so repeating it for an existing row is expected to succeed.
    for (const char* session : {"session_1", "session_2"}) EXPECT_TRUE(store->ensure_session_row(session));
  }

  // Signs `grant` with this sandbox's token-derived key.
  runtime::PermissionGrant sign(runtime::PermissionGrant grant) const {
    // The same digest is passed as both keys of the verifier. The executor is built from
    // config.auth_token, so a grant signed here only verifies while that token matches
    // sandbox.token.
    const base::Digest key = base::sha256(sandbox.token);
    return tools::sign_permission_grant(tools::new_grant_verifier(key, key), std::move(grant));
  }

  std::expected<std::shared_ptr<RegistryToolExecutor>, WorkerError> build(
      const runtime::PermissionGrant& grant, std::vector<runtime::ToolDescriptor> tools = {tool("fs.read")}) {
    // Builds with this Harness's config, host bridge, shared store and factory. Only the grant and
    // the tool list vary per call.
    return build_registry_executor(config, tools, grant, host.bridge, store, factory);
  }
};

// Collapses success and failure into one string, so one expected text covers the handler's content
// and the executor's error message alike.
std::string text(const std::expected<runtime::ToolOutput, runtime::ToolError>& r) {
  return r ? r->content : runtime::format_tool_error(r.error());
}

TEST(RegistryExecutorStartTest, RefusesWhatIsNotThisWorkersGrant) {
  // `change` edits the fresh Harness, grant and tool list before build. `builds` is whether
  // start-up must succeed.
  struct Case {
    const char* name;
    std::function<void(Harness&, runtime::PermissionGrant&, std::vector<runtime::ToolDescriptor>&)> change;
    bool builds;
  };
  using Grant = runtime::PermissionGrant;
  using Tools = std::vector<runtime::ToolDescriptor>;
  // Cases that edit the grant re-sign it with s.sign, so the refusal comes from the named field
  // and not from the signature. "tampered" deliberately skips re-signing.
  const std::vector<Case> cases = {
      {"the worker's grant", [](Harness&, Grant&, Tools&) {}, true},
      {"token with surrounding white space",
       [](Harness& s, Grant&, Tools&) { s.config.auth_token = "  " + s.sandbox.token + "\n"; }, true},
      {"expired, bound to a session and a worker",
       [](Harness& s, Grant& g, Tools&) {
         // Expiry and a binding to a session and another worker do not stop start-up: this case
         // builds. The call tests show such a grant is refused only when a tool runs.
         g.expires_at_ms = 1;
         g.session_id = "session_1";
         g.worker_id = "worker_9";
         g = s.sign(g);
       },
       true},
      {"no tools", [](Harness&, Grant&, Tools& t) { t.clear(); }, true},
      {"another token's key", [](Harness& s, Grant&, Tools&) { s.config.auth_token = "tok-secret-2"; }, false},
      {"tampered", [](Harness&, Grant& g, Tools&) { g.allow.push_back("shell.exec"); }, false},
      {"team without a configured team",
       [](Harness& s, Grant& g, Tools&) {
         // A signed team in the grant while the config has none is refused. The next cases refuse
         // the reverse and a mismatch, and accept only equal teams.
         g.team_id = "team_1";
         g = s.sign(g);
       },
       false},
      {"configured team, none in the grant", [](Harness& s, Grant&, Tools&) { s.config.team_id = "team_1"; }, false},
      {"other team",
       [](Harness& s, Grant& g, Tools&) {
         s.config.team_id = "team_1";
         g.team_id = "team_2";
         g = s.sign(g);
       },
       false},
      {"same team",
       [](Harness& s, Grant& g, Tools&) {
         s.config.team_id = "team_1";
         g.team_id = "team_1";
         g = s.sign(g);
       },
       true},
      {"other tenant", [](Harness& s, Grant&, Tools&) { s.config.tenant_id = "tenant_b"; }, false},
      {"other user", [](Harness& s, Grant&, Tools&) { s.config.user_id = "user_8"; }, false},
      {"other project", [](Harness& s, Grant&, Tools&) { s.config.project_id = "project_y"; }, false},
      {"other role", [](Harness& s, Grant&, Tools&) { s.config.role = "owner"; }, false},
      {"other membership version", [](Harness& s, Grant&, Tools&) { s.config.membership_version = "mv_4"; }, false},
      {"repeated tool id", [](Harness&, Grant&, Tools& t) { t = {tool("fs.read"), tool("fs.write"), tool("fs.read")}; },
       false},
      {"replay file not UTF-8",
       [](Harness& s, Grant&, Tools&) { s.sandbox.write_file("sessions.approvals.used", "nonce_1\n\xc3\x28\n"); },
       false},
      {"replay path is a folder",
       [](Harness& s, Grant&, Tools&) { std::filesystem::create_directory(s.sandbox.dir / "sessions.approvals.used"); },
       false},
  };
  // Each case gets its own Harness, so config edits, sandbox files and handler counts never leak
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness s;
    runtime::PermissionGrant grant = worker_grant();
    // Two distinct tools by default, so only the "repeated tool id" case has duplicates.
    std::vector<runtime::ToolDescriptor> tools = {tool("fs.read"), tool("fs.write")};
    c.change(s, grant, tools);
    auto built = s.build(grant, tools);
    EXPECT_EQ(built.has_value(), c.builds);
    if (!built) {
      // Every start-up refusal, whatever its cause, reports this one message.
      EXPECT_EQ(worker_error_message(built.error()), "worker model configuration is invalid");
    }
  }
}

TEST(RegistryExecutorStartTest, SpentNoncesLiveBesideTheStore) {
  // The last extension is replaced by ".approvals.used". A name that only starts with a dot
  // (".store") or has no dot counts as having no extension and just gets the suffix; "a.b.db"
  // loses only ".db".
  EXPECT_EQ(approval_replay_path("/data/sessions.sqlite"), "/data/sessions.approvals.used");
  EXPECT_EQ(approval_replay_path("/data/.store"), "/data/.store.approvals.used");
  EXPECT_EQ(approval_replay_path("/data/a.b.db"), "/data/a.b.approvals.used");
  EXPECT_EQ(approval_replay_path("/data/store"), "/data/store.approvals.used");

  Harness s;
  // The replay file is written before build, so build must load nonces already on disk.
  s.sandbox.write_file("sessions.approvals.used", "nonce_spent\n");
  auto built = s.build(worker_grant());
  ASSERT_TRUE(built.has_value());
  const auto& replay = (*built)->registry().approval_replay_state();
  // config.session_store is sandbox.dir/"sessions.sqlite", so the replay file sits beside it.
  EXPECT_EQ(replay.path(), s.sandbox.dir / "sessions.approvals.used");
  // check_approval_replay gives no value for a nonce already in the file and a value for an unseen
  // one.
  EXPECT_FALSE(tools::check_approval_replay(replay, "nonce_spent").has_value());
  EXPECT_TRUE(tools::check_approval_replay(replay, "nonce_new").has_value());
}

TEST(RegistryExecutorCallTest, EachCallRunsUnderItsOwnChildGrant) {
  Harness s;
  auto built = s.build(worker_grant(), {tool("fs.read"), tool("fs.write")});
  ASSERT_TRUE(built.has_value());
  const RegistryToolExecutor& executor = **built;
  const runtime::ToolCallContext context{"session_1", "run_1", PermissionMode::Manual};

  const runtime::PermissionGrant a = executor.new_child_grant(context);
  const runtime::PermissionGrant b = executor.new_child_grant(context);
  // Each new_child_grant call mints a fresh id, even with the same context.
  EXPECT_NE(a.grant_id, b.grant_id);
  for (const auto& child : {a, b}) {
    // 38 = "grant_" (6 characters) + 32 characters. The find_first_not_of from offset 6 checks
    // that the tail is lowercase hex only.
    ASSERT_EQ(child.grant_id.size(), 38u);
    EXPECT_TRUE(child.grant_id.starts_with("grant_"));
    EXPECT_EQ(child.grant_id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << child.grant_id;
  }
  // The session and mode come from the call context and the worker from config. The allow list and
  // expiry are inherited from the worker grant, so a child never outlives its parent.
  EXPECT_EQ(a.session_id, "session_1");
  EXPECT_EQ(a.worker_id, "worker_1");
  EXPECT_EQ(a.mode, PermissionMode::Manual);
  EXPECT_EQ(a.allow, worker_grant().allow);
  EXPECT_EQ(a.expires_at_ms, worker_grant().expires_at_ms);
  EXPECT_GT(a.issued_at_ms, 1700000000000u);
  // The child must verify as a derivation of the executor's own worker grant under the executor's
  // verifier.
  ASSERT_TRUE(tools::derive_child_grant(executor.verifier(), executor.worker_grant(), a).has_value());

  // The classes come from the tool's descriptor. A tool id not given to build has none.
  EXPECT_EQ(executor.tool_classes("fs.write"),
            (runtime::ToolClasses{runtime::ToolSideEffect::ProjectMutation, runtime::ToolIdempotency::Keyed,
                                  runtime::ToolRecovery::InspectThenDecide}));
  EXPECT_EQ(executor.tool_classes("fs.delete"), std::nullopt);
  // An unlisted tool is refused as unavailable without reaching the handler.
  EXPECT_EQ(text(executor.execute({"call_1", "fs.delete", json::Value(json::Object())}, context,
                                  base::CancellationToken())),
            "tool is unavailable: fs.delete");
}

// Under a "full" worker grant listing only fs.read: the run's mode picks the policy's column.
TEST(RegistryExecutorCallTest, TheRunsModeNarrowsTheWorkerGrant) {
  // `grant` takes the Harness so a case can sign with that Harness's key. `session` is the call
  // context's session, not the grant's.
  struct Case {
    const char* name;
    std::function<runtime::PermissionGrant(Harness&)> grant;
    runtime::ToolDescriptor tool;
    PermissionMode mode;
    std::string session;
    std::string expected;  // content or error text
  };
  // The unchanged worker grant, which these cases treat as the "full" grant listing only fs.read.
  const auto plain = [](Harness&) { return worker_grant(); };
  // Shared by the three cases whose per-call child grant would exceed the worker grant.
  const std::string widens = "tool authorization failed: child permission grant would widen its parent";
  const std::vector<Case> cases = {
      {"manual runs an unlisted routine tool", plain, tool("fs.write"), PermissionMode::Manual, "session_1",
       "ran fs.write"},
      {"full refuses it", plain, tool("fs.write"), PermissionMode::Full, "session_1",
       "tool authorization failed: permission grant denies the tool"},
      {"full bypasses for a listed tool", plain, tool("fs.read"), PermissionMode::Full, "session_1", "ran fs.read"},
      {"high impact waits for an approval", plain, tool("fs.read", ToolApprovalClass::HighImpact),
       PermissionMode::Manual, "session_1", "tool authorization failed: approval was rejected"},
      {"full under delegated widens",
       [](Harness& s) {
         auto g = worker_grant();
         // A Delegated worker grant cannot parent a child in Full mode, so the call is refused as
         // widening, even though fs.read is listed.
         g.mode = PermissionMode::Delegated;
         return s.sign(g);
       },
       tool("fs.read"), PermissionMode::Full, "session_1", widens},
      {"expired worker grant",
       [](Harness& s) {
         auto g = worker_grant();
         // Start-up still builds with this expiry (the ASSERT below). The call itself is refused
         // as invalid or expired.
         g.expires_at_ms = 1700000000001;
         return s.sign(g);
       },
       tool("fs.read"), PermissionMode::Manual, "session_1",
       "tool authorization failed: permission grant is invalid or expired"},
      {"worker grant for this session and worker",
       [](Harness& s) {
         auto g = worker_grant();
         // Bound to session_1 and worker_1, matching config.worker_id, so a call in session_1
         // runs.
         g.session_id = "session_1";
         g.worker_id = "worker_1";
         return s.sign(g);
       },
       tool("fs.read"), PermissionMode::Manual, "session_1", "ran fs.read"},
      {"worker grant for another session",
       [](Harness& s) {
         auto g = worker_grant();
         // The same binding, but the call runs in session_2. Its child would carry session_2 and
         // so widen a grant bound to session_1.
         g.session_id = "session_1";
         g.worker_id = "worker_1";
         return s.sign(g);
       },
       tool("fs.read"), PermissionMode::Manual, "session_2", widens},
      {"worker grant for another worker",
       [](Harness& s) {
         auto g = worker_grant();
         // config.worker_id is worker_1, so a child for this worker cannot derive from a grant
         // bound to worker_2.
         g.worker_id = "worker_2";
         return s.sign(g);
       },
       tool("fs.read"), PermissionMode::Manual, "session_1", widens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness s;
    // Only the case's one tool is registered, so every case has exactly one descriptor.
    auto built = s.build(c.grant(s), {c.tool});
    ASSERT_TRUE(built.has_value());
    auto out = (*built)->execute({"call_1", c.tool.tool_id, json::Value(json::Object())},
                                 {c.session, "run_1", c.mode}, base::CancellationToken());
    EXPECT_EQ(text(out), c.expected);
    // The handler runs exactly once when the output starts with "ran ", and never otherwise. So
    // every refusal, including a rejected approval, happens before the handler.
    EXPECT_EQ(s.handler->calls.load(), c.expected.starts_with("ran ") ? 1 : 0);
  }
}

}  // namespace
}  // namespace zavik::worker
