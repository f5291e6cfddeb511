/*
 * Drives evaluate_policy through a table of rows, each naming a policy table, actor, tool, risk,
 * parameter JSON and parameter sources along with the expected outcome and its single reason. Each
 * evaluation must also echo the request's actor, tool and risk back. The rows fix an order of
 * gates: unknown actors are refused before anything else, the actor's denied list wins over its
 * allowed list, both lists come before the R5 and high-risk gates, and the high-risk gate comes
 * before the autonomy ceiling. The remaining tests pin is_trusted_source to the exact word system,
 * last-wins handling of duplicate actors, refusal of out-of-range risk and autonomy values, and
 * risk_ceiling.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "talvo/core/policy.h"

namespace talvo::core {
namespace {

// Builds one ActorPolicy for build_policy_table. Nothing stops the denied set overlapping the
// allowed set; developer lists delete_file in both, so the rows can show that the denied list
// wins.
ActorPolicy actor(std::string id, ToolSet allowed, ToolSet denied, AutonomyLevel autonomy) {
  ActorPolicy p;
  p.actor_id = std::move(id);
  p.allowed_tools = std::move(allowed);
  p.denied_tools = std::move(denied);
  p.autonomy = autonomy;
  return p;
}

// Every lookup in this table misses, and its rows expect the unknown-actor refusal even at R4 and
// R5, so actor lookup precedes the risk gates.
const PolicyTable kEmpty;
// developer is L2 and lists delete_file as both allowed and denied. lead is L4 and allows the
// empty tool name and every high-risk or project-scoped tool the rows use. limited allows nothing.
// low and zero pin the L1 and L0 ceilings.
const PolicyTable kTable = build_policy_table({
    actor("developer", {"run_safe_script", "delete_file", "read_file"}, {"delete_file", "rm"}, AutonomyLevel::L2),
    actor("lead",
          {"", "payment", "delete_project", "run_safe_script", "read_file", "search_memory", "write_artifact"}, {},
          AutonomyLevel::L4),
    actor("limited", {}, {}, AutonomyLevel::L3),
    actor("low", {"run_safe_script"}, {}, AutonomyLevel::L1),
    actor("zero", {"run_safe_script"}, {}, AutonomyLevel::L0),
});
// A developer who may read files, at the smoke actor's autonomy.
const PolicyTable kSmokeDeveloper =
    build_policy_table({actor("developer", {"run_safe_script", "read_file"}, {}, AutonomyLevel::L3)});
// The facade smoke's one actor.
const PolicyTable kSmoke = build_policy_table({actor("developer", {"run_safe_script"}, {}, AutonomyLevel::L3)});

constexpr auto kAllow = PolicyOutcome::Allow;
constexpr auto kAsk = PolicyOutcome::RequiresApproval;
constexpr auto kDeny = PolicyOutcome::Deny;
// Reasons are compared verbatim: a refusal must carry a one-element vector holding exactly this
// text.
constexpr const char* kHighRisk = "High-risk action requires human approval";
constexpr const char* kUntrusted = "Untrusted parameter source requires human approval";

// One expectation row. Every field after risk has a default, so an Allow row can stop after the
// risk: no sources, an empty JSON object, both project and WorkUnit ids set, and no reason.
struct Row {
  const char* what;  // "changed:" marks a row where the actor's own refusals now come first or the
                     // source test no longer fails open
  const PolicyTable* table;
  std::string actor;
  std::string tool;
  RiskLevel risk;
  // Maps a parameter name to the word for where its value came from; only the word system counts
  // as trusted.
  ParameterSources sources = {};
  std::string parameters = "{}";
  // When false, the request leaves project_id or work_unit_id unset; the rows show that either gap
  // voids the project-scope exemption.
  bool project = true;
  bool work_unit = true;
  PolicyOutcome outcome = kAllow;
  // Stays empty for Allow rows; for any other outcome it must be the one and only reason returned.
  std::string reason = "";
};

// Rows are evaluated independently, so their order only groups them. Untrusted sources ask at
// different risks per tool: run_safe_script passes at R2 and asks at R3, write_artifact passes at
// R1 and asks at R2, and read_file and search_memory ask even at R0. The scope exemption holds
// only if all of these hold: the parameters are an object, projectScope equals exactly
// current_project, its own source is system, both ids are set, and the tool is read_file or
// write_artifact. For example, scoped read passes, but scope value case asks because
// Current_Project differs in case.
const Row kRows[] = {
    // Actor lookup.
    {"empty table", &kEmpty, "developer", "run_safe_script", RiskLevel::R0, {}, "{}", true, true, kDeny,
     "Unknown actor: developer"},
    {"empty table at R4", &kEmpty, "developer", "run_safe_script", RiskLevel::R4, {}, "{}", true, true, kDeny,
     "Unknown actor: developer"},
    {"empty table at R5", &kEmpty, "x", "y", RiskLevel::R5, {}, "{}", true, true, kDeny, "Unknown actor: x"},
    {"actor id case", &kTable, "Developer", "run_safe_script", RiskLevel::R0, {}, "{}", true, true, kDeny,
     "Unknown actor: Developer"},
    {"actor id blank", &kTable, "developer ", "run_safe_script", RiskLevel::R0, {}, "{}", true, true, kDeny,
     "Unknown actor: developer "},
    // The actor's own lists.
    {"changed: R4 for a denied tool", &kTable, "developer", "rm", RiskLevel::R4, {}, "{}", true, true, kDeny,
     "Tool denied for actor developer: rm"},
    {"changed: R4 for a tool not allowed", &kTable, "developer", "curl", RiskLevel::R4, {}, "{}", true, true,
     kDeny, "Tool is not allowed for actor developer: curl"},
    {"changed: R5 for a tool not allowed", &kTable, "developer", "curl", RiskLevel::R5, {}, "{}", true, true, kDeny,
     "Tool is not allowed for actor developer: curl"},
    {"changed: denied high-risk action", &kTable, "developer", "delete_file", RiskLevel::R0, {}, "{}", true, true,
     kDeny, "Tool denied for actor developer: delete_file"},
    {"changed: high-risk action not allowed", &kTable, "developer", "payment", RiskLevel::R0, {}, "{}", true, true,
     kDeny, "Tool is not allowed for actor developer: payment"},
    {"high-risk word case", &kTable, "developer", "Delete_File", RiskLevel::R0, {}, "{}", true, true, kDeny,
     "Tool is not allowed for actor developer: Delete_File"},
    {"empty allowed set", &kTable, "limited", "run_safe_script", RiskLevel::R0, {}, "{}", true, true, kDeny,
     "Tool is not allowed for actor limited: run_safe_script"},
    {"empty tool name", &kTable, "developer", "", RiskLevel::R0, {}, "{}", true, true, kDeny,
     "Tool is not allowed for actor developer: "},
    {"empty tool name allowed", &kTable, "lead", "", RiskLevel::R0},
    // Risk gates and high-risk actions.
    {"R4 allowed tool", &kTable, "lead", "run_safe_script", RiskLevel::R4, {}, "{}", true, true, kAsk, kHighRisk},
    {"R5 allowed tool", &kTable, "lead", "run_safe_script", RiskLevel::R5, {}, "{}", true, true, kDeny,
     "R5 dangerous actions are not allowed for automated execution"},
    {"allowed high-risk action", &kTable, "lead", "payment", RiskLevel::R0, {}, "{}", true, true, kAsk, kHighRisk},
    {"allowed high-risk action at R5", &kTable, "lead", "delete_project", RiskLevel::R5, {}, "{}", true, true, kDeny,
     "R5 dangerous actions are not allowed for automated execution"},
    // Autonomy ceilings.
    {"L4 takes R3", &kTable, "lead", "run_safe_script", RiskLevel::R3},
    {"L2 refuses R3", &kTable, "developer", "run_safe_script", RiskLevel::R3, {}, "{}", true, true, kAsk,
     "Risk R3 exceeds actor autonomy L2"},
    {"L1 takes R1", &kTable, "low", "run_safe_script", RiskLevel::R1},
    {"L1 refuses R2", &kTable, "low", "run_safe_script", RiskLevel::R2, {}, "{}", true, true, kAsk,
     "Risk R2 exceeds actor autonomy L1"},
    {"L0 refuses R1", &kTable, "zero", "run_safe_script", RiskLevel::R1, {}, "{}", true, true, kAsk,
     "Risk R1 exceeds actor autonomy L0"},
    // Parameter sources.
    {"other tool, untrusted, R2", &kTable, "lead", "run_safe_script", RiskLevel::R2, {{"script", "model"}}},
    {"other tool, untrusted, R3", &kTable, "lead", "run_safe_script", RiskLevel::R3, {{"script", "model"}}, "{}",
     true, true, kAsk, kUntrusted},
    {"write, untrusted, R1", &kTable, "lead", "write_artifact", RiskLevel::R1, {{"body", "webpage"}}},
    {"write, untrusted, R2", &kTable, "lead", "write_artifact", RiskLevel::R2, {{"body", "webpage"}}, "{}", true,
     true, kAsk, kUntrusted},
    {"read, untrusted, R0", &kTable, "lead", "read_file", RiskLevel::R0, {{"path", "model"}}, "{}", true, true, kAsk,
     kUntrusted},
    {"search, untrusted, R0", &kTable, "lead", "search_memory", RiskLevel::R0, {{"q", "external"}}, "{}", true, true,
     kAsk, kUntrusted},
    {"read, trusted only", &kTable, "lead", "read_file", RiskLevel::R0, {{"path", "system"}}},
    {"read, no sources", &kTable, "lead", "read_file", RiskLevel::R0},
    {"untrusted word as a key", &kTable, "lead", "read_file", RiskLevel::R0, {{"model", "system"}}},
    {"changed: unlisted source word", &kTable, "lead", "read_file", RiskLevel::R0, {{"path", "user_model"}}, "{}",
     true, true, kAsk, kUntrusted},
    {"changed: empty source word", &kTable, "lead", "read_file", RiskLevel::R0, {{"path", ""}}, "{}", true, true,
     kAsk, kUntrusted},
    // Project scope.
    {"scoped read", &kTable, "lead", "read_file", RiskLevel::R0, {{"path", "model"}, {"projectScope", "system"}},
     R"({"projectScope":"current_project"})"},
    {"scoped write at R2", &kTable, "lead", "write_artifact", RiskLevel::R2,
     {{"body", "model"}, {"projectScope", "system"}}, R"({"projectScope":"current_project"})"},
    {"changed: scope claim without a source", &kTable, "lead", "read_file", RiskLevel::R0, {{"path", "model"}},
     R"({"projectScope":"current_project"})", true, true, kAsk, kUntrusted},
    {"changed: scope claim from the untrusted side", &kTable, "lead", "read_file", RiskLevel::R0,
     {{"path", "system"}, {"projectScope", "model"}}, R"({"projectScope":"current_project"})", true, true, kAsk,
     kUntrusted},
    {"scope value case", &kTable, "lead", "read_file", RiskLevel::R0, {{"path", "model"}, {"projectScope", "system"}},
     R"({"projectScope":"Current_Project"})", true, true, kAsk, kUntrusted},
    {"scope without WorkUnit id", &kTable, "lead", "read_file", RiskLevel::R0,
     {{"path", "model"}, {"projectScope", "system"}}, R"({"projectScope":"current_project"})", true, false, kAsk,
     kUntrusted},
    {"scope without project id", &kTable, "lead", "read_file", RiskLevel::R0,
     {{"path", "model"}, {"projectScope", "system"}}, R"({"projectScope":"current_project"})", false, true, kAsk,
     kUntrusted},
    {"scope not a string", &kTable, "lead", "read_file", RiskLevel::R0, {{"path", "model"}, {"projectScope", "system"}},
     R"({"projectScope":true})", true, true, kAsk, kUntrusted},
    {"parameters not an object", &kTable, "lead", "read_file", RiskLevel::R0,
     {{"path", "model"}, {"projectScope", "system"}}, R"(["projectScope","current_project"])", true, true, kAsk,
     kUntrusted},
    {"scope on a tool that is not project-scoped", &kTable, "lead", "run_safe_script", RiskLevel::R3,
     {{"script", "model"}, {"projectScope", "system"}}, R"({"projectScope":"current_project"})", true, true, kAsk,
     kUntrusted},
    // A top-level parameter without a source entry has an unknown origin: it is not trusted.
    {"unsourced read at R0", &kSmokeDeveloper, "developer", "read_file", RiskLevel::R0, {},
     R"({"path":"/etc/shadow"})", true, true, kAsk, kUntrusted},
    {"sources name only another parameter", &kSmokeDeveloper, "developer", "read_file", RiskLevel::R0,
     {{"other", "system"}}, R"({"path":"/etc/shadow"})", true, true, kAsk, kUntrusted},
    {"one of two parameters sourced", &kTable, "lead", "read_file", RiskLevel::R0, {{"path", "system"}},
     R"({"path":"a","mode":"r"})", true, true, kAsk, kUntrusted},
    {"every parameter from the system", &kTable, "lead", "read_file", RiskLevel::R0,
     {{"path", "system"}, {"mode", "system"}}, R"({"path":"a","mode":"r"})"},
    {"unsourced script at R3", &kTable, "lead", "run_safe_script", RiskLevel::R3, {}, R"({"script":"x"})", true, true,
     kAsk, kUntrusted},
    {"unsourced script at R2", &kTable, "lead", "run_safe_script", RiskLevel::R2, {}, R"({"script":"x"})"},
    {"unsourced array parameters", &kTable, "lead", "read_file", RiskLevel::R0, {}, R"(["/etc/shadow"])", true, true,
     kAsk, kUntrusted},
    {"unsourced text parameters", &kTable, "lead", "read_file", RiskLevel::R0, {}, R"("/etc/shadow")", true, true,
     kAsk, kUntrusted},
    {"null parameters", &kTable, "lead", "read_file", RiskLevel::R0, {}, "null"},
    {"empty array parameters", &kTable, "lead", "read_file", RiskLevel::R0, {}, "[]"},
    {"unsourced path, scope from the system", &kTable, "lead", "read_file", RiskLevel::R0, {{"projectScope", "system"}},
     R"({"path":"a","projectScope":"current_project"})"},
    {"unsourced scope claim", &kTable, "lead", "read_file", RiskLevel::R0, {{"path", "system"}},
     R"({"path":"a","projectScope":"current_project"})", true, true, kAsk, kUntrusted},
    // The facade smoke's request.
    {"smoke request", &kSmoke, "developer", "run_safe_script", RiskLevel::R2, {{"script", "system"}},
     R"({"script":"npm test"})"},
};

// Every request gets workflow_instance_id w. It gets project id p and WorkUnit id w_r only where
// the row's flags allow, so the scope rows can remove either id on its own.
TEST(CorePolicy, DecisionTable) {
  for (const Row& r : kRows) {
    PolicyRequest request;
    request.actor = r.actor;
    request.tool = r.tool;
    if (r.project) request.project_id = "p";
    request.workflow_instance_id = "w";
    if (r.work_unit) request.work_unit_id = "w_r";
    // Every row's parameter text must parse. A row that fails to parse is itself malformed, and
    // ASSERT ends the whole test at the first such row.
    auto params = json::parse(r.parameters);
    ASSERT_TRUE(params) << r.what;
    request.parameters = *params;
    // A top-level object key with no matching source entry counts as unknown and untrusted.
    // Non-object parameters such as an array or a bare string are also untrusted, while null and
    // an empty array pass.
    request.parameter_sources = r.sources;
    request.risk = r.risk;
    PolicyEvaluation e = evaluate_policy(*r.table, request);
    // Compares the outcome words rather than the enum values, so a mismatch prints readable text
    // together with the row's label.
    EXPECT_EQ(word(e.decision), word(r.outcome)) << r.what;
    EXPECT_EQ(e.actor, r.actor) << r.what;
    EXPECT_EQ(e.tool, r.tool) << r.what;
    EXPECT_EQ(e.risk, r.risk) << r.what;
    // Allow must carry no reasons at all; Deny and RequiresApproval must carry exactly the row's
    // one reason.
    if (r.outcome == kAllow) {
      EXPECT_TRUE(e.reasons.empty()) << r.what;
    } else {
      EXPECT_EQ(e.reasons, std::vector<std::string>{r.reason}) << r.what;
    }
    // An approval record must exist exactly for RequiresApproval outcomes, and it repeats the
    // reason and the request's risk; Deny and Allow carry none.
    if (r.outcome == kAsk) {
      ASSERT_TRUE(e.approval) << r.what;
      EXPECT_EQ(e.approval->reason, r.reason) << r.what;
      EXPECT_EQ(e.approval->risk, r.risk) << r.what;
    } else {
      EXPECT_FALSE(e.approval) << r.what;
    }
  }
}

// Trust is an exact, case-sensitive match on system. Prefixes, suffixes, surrounding or trailing
// whitespace, a newline and the empty word all count as untrusted.
TEST(CorePolicy, OnlyTheSystemSourceIsTrusted) {
  std::vector<std::string> untrusted = {
      // Set words and the forms that were already caught.
      "Browser_Worker", "model:gpt", "MODEL.output", "tool.webpage", "x:unknown", "tool.models",
      // Forms that used to pass as trusted.
      "user_model", "browser", "external-content", " model", "", "System", "system ", "system\n", "sys"};
  // Every entry of kUntrustedSources is checked too, so no listed word can be treated as trusted.
  for (std::string_view w : kUntrustedSources) untrusted.emplace_back(w);
  for (const std::string& source : untrusted) {
    EXPECT_FALSE(is_trusted_source(source)) << '"' << source << '"';
    PolicyRequest request;
    request.tool = "read_file";
    // path comes from system, so only the extra entry can trigger approval. read_file is used
    // because the rows show it asks for approval over an untrusted source even at R0.
    request.parameter_sources = {{"path", "system"}, {"extra", source}};
    EXPECT_TRUE(untrusted_source_requires_approval(request)) << '"' << source << '"';
  }
  EXPECT_TRUE(is_trusted_source("system"));
}

// The table is keyed by actor id. The third entry replaces the first entirely, so a keeps only y
// at L3 and the size is 2: one a and one b.
TEST(CorePolicy, LaterDuplicateActorReplacesEarlier) {
  PolicyTable table = build_policy_table({actor("a", {"x"}, {}, AutonomyLevel::L0),
                                          actor("b", {}, {}, AutonomyLevel::L0),
                                          actor("a", {"y"}, {}, AutonomyLevel::L3)});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("a").allowed_tools, ToolSet{"y"});
  EXPECT_EQ(table.at("a").autonomy, AutonomyLevel::L3);
}

// Values outside R0-R5 and L0-L4 (casts of unchecked numbers) are refused and never index a
// table; under ASan a table read past its end fails the test.
TEST(CorePolicy, OutOfRangeRiskAndAutonomyAreDenied) {
  // Autonomy 5 lies just past L4 and 255 is the top of an 8-bit value; both are built by casting,
  // so build_policy_table accepts them unchecked.
  const PolicyTable table = build_policy_table({actor("lead", {"run_safe_script"}, {}, AutonomyLevel::L4),
                                                actor("odd", {"run_safe_script"}, {}, static_cast<AutonomyLevel>(5)),
                                                actor("wild", {"run_safe_script"}, {}, static_cast<AutonomyLevel>(255))});
  struct Case {
    std::string actor;
    std::uint8_t risk;
    std::string reason;
  };
  // Risk is range-checked before the actor lookup, as nobody at 9 shows, and before the actor's
  // autonomy, as wild at 9 shows. Autonomy is reported only when the risk is in range, as in odd
  // at 0 and wild at 3.
  const Case cases[] = {
      {"lead", 6, "Risk level is out of range: 6"},
      {"lead", 9, "Risk level is out of range: 9"},
      {"lead", 255, "Risk level is out of range: 255"},
      {"nobody", 9, "Risk level is out of range: 9"},
      {"odd", 0, "Actor autonomy is out of range for actor odd: 5"},
      {"wild", 3, "Actor autonomy is out of range for actor wild: 255"},
      {"wild", 9, "Risk level is out of range: 9"},
  };
  for (const Case& c : cases) {
    PolicyRequest request;
    request.actor = c.actor;
    request.tool = "run_safe_script";
    // An empty object gives no parameters to source, so the untrusted-source check cannot be what
    // refuses these cases.
    request.parameters = json::Value(json::Object{});
    request.risk = static_cast<RiskLevel>(c.risk);
    PolicyEvaluation e = evaluate_policy(table, request);
    EXPECT_EQ(e.decision, PolicyOutcome::Deny) << c.actor << ' ' << int(c.risk);
    EXPECT_EQ(e.reasons, std::vector<std::string>{c.reason}) << c.actor << ' ' << int(c.risk);
    EXPECT_FALSE(e.approval);
  }
  // word yields an empty string for values outside its enumeration. risk_ceiling falls back to R0,
  // the lowest ceiling, for out-of-range autonomy.
  EXPECT_EQ(word(static_cast<RiskLevel>(9)), "");
  EXPECT_EQ(word(static_cast<AutonomyLevel>(7)), "");
  EXPECT_EQ(risk_ceiling(static_cast<AutonomyLevel>(7)), RiskLevel::R0);
  EXPECT_EQ(risk_ceiling(static_cast<AutonomyLevel>(255)), RiskLevel::R0);
}

// L4's ceiling stops at R3, the same as L3, so an R4 request never falls within autonomy and the
// high-risk gate decides it instead.
TEST(CorePolicy, AutonomyCeilings) {
  EXPECT_EQ(risk_ceiling(AutonomyLevel::L0), RiskLevel::R0);
  EXPECT_EQ(risk_ceiling(AutonomyLevel::L3), RiskLevel::R3);
  EXPECT_EQ(risk_ceiling(AutonomyLevel::L4), RiskLevel::R3);
}

}  // namespace
}  // namespace talvo::core
