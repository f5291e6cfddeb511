/*
 * Checks how tool outputs and their nested records are read from JSON, and how lifecycle events
 * are written back. Each reader takes an object form with exact, case-sensitive keys or a
 * positional array form whose trailing optional elements may be left out. A failure deep in the
 * tree returns the innermost reader's error text unchanged. The cases cover required keys, null
 * versus absent members, array length limits, u64 limits, the defaults of a minimal output, and a
 * full tree that mixes both forms.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wire_support.h"
#include "zavik/runtime/tool_lifecycle_event.h"
#include "zavik/runtime/tool_output.h"

namespace zavik::runtime {
namespace {

using testing::error_of;
using testing::parse;
using testing::text_of;

// One complete resource reference, spliced in by with_resource wherever a pattern holds the
// marker.
constexpr std::string_view kResource =
    R"({"resourceId":"r1","storageUri":"file:///a","sha256":"ab","mimeType":"text/plain","byteLength":3})";

std::string with_resource(std::string_view pattern) {
  std::string s(pattern);
  const std::string marker = "$R";
  // Each pass searches from the start again. The loop ends because kResource holds no marker of
  // its own.
  for (auto at = s.find(marker); at != std::string::npos; at = s.find(marker)) {
    s.replace(at, marker.size(), kResource);
  }
  return s;
}

TEST(ToolOutputRead, Outcomes) {
  struct Case {
    const char* output;
    const char* error;  // "<ok>" when it reads
  };
  // Worked outcomes. A null structured reads, but a null lifecycle fails because lifecycle must be
  // a sequence. isError must be present, spelled exactly and a boolean. The array form needs its
  // first two elements and allows at most four. Nested errors carry no path, so a null usage
  // inside structured reports only the ToolUsage reader's message.
  const Case cases[] = {
      {R"({"content":"x","isError":false})", "<ok>"},
      {R"({"content":"x","isError":false,"structured":null,"IsError":1})", "<ok>"},
      {R"({"content":"x"})", "missing field `isError`"},
      {R"({})", "missing field `content`"},
      {R"({"content":"x","iserror":true})", "missing field `isError`"},
      {R"({"content":"x","isError":false,"lifecycle":null})", "invalid type: null, expected a sequence"},
      {R"({"content":"x","isError":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"content":5,"isError":"no"})", "invalid type: integer `5`, expected a string"},
      {R"(["x",true])", "<ok>"},
      {R"(["x"])", "invalid length 1, expected struct ToolOutput with 4 elements"},
      {R"([])", "invalid length 0, expected struct ToolOutput with 4 elements"},
      {R"(["x",true,null,[],1])", "invalid length 5, expected fewer elements in array"},
      {R"(["x",true,null,null])", "invalid type: null, expected a sequence"},
      {"null", "invalid type: null, expected struct ToolOutput"},
      {R"("x")", R"(invalid type: string "x", expected struct ToolOutput)"},
      // Nested records, through `structured`.
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","usage":null}})",
       "invalid type: null, expected struct ToolUsage"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","error":null}})", "<ok>"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","resources":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"content":"x","isError":false,"structured":{"display":1}})",
       "missing field `modelContent`"},
      {R"({"content":"x","isError":false,"structured":5})",
       "invalid type: integer `5`, expected struct StructuredToolResult"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","artifacts":[{"artifactId":"a","name":"n"}]}})",
       "missing field `resource`"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","artifacts":[["a","n"]]}})",
       "invalid length 2, expected struct ArtifactRef with 3 elements"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","evidence":[["e","k","h",null]]}})",
       "<ok>"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","evidence":[["e","k"]]}})",
       "invalid length 2, expected struct EvidenceRef with 4 elements"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","usage":{"wallMs":-1,"bytesRead":0,"bytesWritten":0}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","usage":{"wallMs":1.5,"bytesRead":0,"bytesWritten":0}}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","usage":[1,2]}})",
       "invalid length 2, expected struct ToolUsage with 3 elements"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","error":{"class":"io","message":"m"}}})",
       "missing field `retryable`"},
      {R"({"content":"x","isError":false,"structured":{"modelContent":"m","error":["io","m",0]}})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"content":"x","isError":false,"lifecycle":[{"sequence":1,"eventType":"tool.started","toolCallId":"c"}]})",
       "missing field `payload`"},
      {R"({"content":"x","isError":false,"lifecycle":[[1,"tool.started","c"]]})",
       "invalid length 3, expected struct ToolLifecycleEvent with 4 elements"},
      {R"({"content":"x","isError":false,"lifecycle":[[1,"tool.started","c",null],[-2,"t","c",null]]})",
       "invalid value: integer `-2`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(error_of(read_tool_output(parse(c.output))), c.error);
  }
}

TEST(ToolOutputRead, MinimalObjectTakesItsDefaults) {
  // content and isError are the only required members, and the rest default to empty or absent.
  auto out = read_tool_output(parse(R"({"content":"done","isError":true})"));
  ASSERT_TRUE(out.has_value()) << error_of(out);
  EXPECT_EQ(out->content, "done");
  EXPECT_TRUE(out->is_error);
  EXPECT_FALSE(out->structured.has_value());
  EXPECT_TRUE(out->lifecycle.empty());

  // Object and array forms of a structured result holding only its model content read alike.
  for (const char* structured : {R"({"modelContent":"m"})", R"(["m"])"}) {
    SCOPED_TRACE(structured);
    auto s = read_structured_tool_result(parse(structured));
    ASSERT_TRUE(s.has_value()) << error_of(s);
    EXPECT_EQ(s->model_content, "m");
    EXPECT_TRUE(s->display.is_null());
    EXPECT_TRUE(s->resources.empty());
    EXPECT_TRUE(s->artifacts.empty());
    EXPECT_TRUE(s->evidence.empty());
    // A missing usage defaults to all-zero counters rather than failing.
    EXPECT_EQ(s->usage.wall_ms, 0u);
    EXPECT_EQ(s->usage.bytes_read, 0u);
    EXPECT_EQ(s->usage.bytes_written, 0u);
    EXPECT_FALSE(s->error.has_value());
  }
  // The structured array form needs at least modelContent and allows at most 7 elements, so both 0
  // and 8 fail.
  EXPECT_EQ(error_of(read_structured_tool_result(parse(R"([])"))),
            "invalid length 0, expected struct StructuredToolResult with 7 elements");
  EXPECT_EQ(error_of(read_structured_tool_result(parse(R"(["m",null,[],[],[],[0,0,0],null,1])"))),
            "invalid length 8, expected fewer elements in array");
}

TEST(ToolOutputRead, FullTree) {
  // The markers expand to one resource used in resources, in an artifact and in the array-form
  // evidence. Object and array forms mix within one list.
  auto out = read_tool_output(parse(with_resource(R"({
    "content": "ok", "isError": false,
    "structured": {
      "modelContent": "mc", "display": {"b": 2, "a": [null]},
      "resources": [$R],
      "artifacts": [{"artifactId": "a1", "name": "report", "resource": $R}],
      "evidence": [{"evidenceId": "e1", "kind": "log", "sha256": "not-hex"},
                   {"evidenceId": "e2", "kind": "diff", "sha256": "", "resource": null},
                   ["e3", "shot", "ff", $R]],
      "usage": {"wallMs": 18446744073709551615, "bytesRead": 1, "bytesWritten": 2},
      "error": {"class": "timeout", "message": "too slow", "retryable": true}
    },
    "lifecycle": [
      {"sequence": 0, "eventType": "tool.started", "toolCallId": "c1", "payload": null},
      [1, "tool.completed", "c1", {"x": 1}]
    ]
  })")));
  ASSERT_TRUE(out.has_value()) << error_of(out);
  ASSERT_TRUE(out->structured.has_value());
  const StructuredToolResult& s = *out->structured;
  // display is kept as raw JSON; text_of writes its keys in byte order, so b and a swap.
  EXPECT_EQ(text_of(s.display), R"({"a":[null],"b":2})");
  ASSERT_EQ(s.resources.size(), 1u);
  EXPECT_EQ(s.resources[0].resource_id, "r1");
  ASSERT_EQ(s.artifacts.size(), 1u);
  EXPECT_EQ(s.artifacts[0].name, "report");
  EXPECT_EQ(s.artifacts[0].resource.storage_uri, "file:///a");
  ASSERT_EQ(s.evidence.size(), 3u);
  // An absent resource and a null one both read as no resource.
  EXPECT_FALSE(s.evidence[0].resource.has_value());
  EXPECT_FALSE(s.evidence[1].resource.has_value());
  // sha256 is not checked: "not-hex" and the empty string both read.
  EXPECT_EQ(s.evidence[1].sha256, "");
  ASSERT_TRUE(s.evidence[2].resource.has_value());
  EXPECT_EQ(s.evidence[2].kind, "shot");
  // wallMs takes the full u64 range, up to 2^64 - 1.
  EXPECT_EQ(s.usage.wall_ms, 18446744073709551615u);
  EXPECT_EQ(s.usage.bytes_written, 2u);
  ASSERT_TRUE(s.error.has_value());
  EXPECT_EQ(s.error->error_class, "timeout");
  EXPECT_TRUE(s.error->retryable);
  ASSERT_EQ(out->lifecycle.size(), 2u);
  // A null payload stays a JSON null value.
  EXPECT_TRUE(out->lifecycle[0].payload.is_null());
  EXPECT_EQ(out->lifecycle[1].sequence, 1u);
  EXPECT_EQ(text_of(out->lifecycle[1].payload), R"({"x":1})");
}

TEST(ToolOutputRead, ResourceErrorsComeFromTheResourceReader) {
  // Each nested reader can be called on its own, and it gives the same error text a containing
  // record reports.
  EXPECT_EQ(error_of(read_artifact_ref(parse(R"({"artifactId":"a","name":"n","resource":null})"))),
            "invalid type: null, expected struct ResourceRef");
  EXPECT_EQ(error_of(read_evidence_ref(parse(R"({"evidenceId":"e","kind":"k","sha256":"h","resource":{}})"))),
            "missing field `resourceId`");
  // Keys match exactly, so "Class" does not stand in for "class".
  EXPECT_EQ(error_of(read_tool_terminal_error(parse(R"({"Class":"x","message":"m","retryable":false})"))),
            "missing field `class`");
  EXPECT_EQ(error_of(read_tool_usage(parse(R"([0,0,"0"])"))),
            R"(invalid type: string "0", expected u64)");
}

TEST(ToolLifecycleEventValue, WritesAllFourMembersInByteOrder) {
  // The payload's number keeps its written form, 0.5, when written back.
  ToolLifecycleEvent e{.sequence = 3,
                       .event_type = "tool.updated",
                       .tool_call_id = "call-7",
                       .payload = parse(R"({"progress":0.5,"note":"half"})")};
  // All four members are written, and a null payload is written as null too, as the next check
  // shows. Key order in the text follows text_of.
  EXPECT_EQ(text_of(tool_lifecycle_event_value(e)),
            R"({"eventType":"tool.updated","payload":{"note":"half","progress":0.5},"sequence":3,"toolCallId":"call-7"})");

  auto read = read_tool_lifecycle_event(parse(R"({"sequence":1,"eventType":"t","toolCallId":"c","payload":null})"));
  ASSERT_TRUE(read.has_value()) << error_of(read);
  EXPECT_EQ(text_of(tool_lifecycle_event_value(*read)),
            R"({"eventType":"t","payload":null,"sequence":1,"toolCallId":"c"})");

  // An empty list writes as "[]". A list writes each event as the single-event writer does, in
  // list order.
  EXPECT_EQ(text_of(tool_lifecycle_event_list_value({})), "[]");
  const std::vector<ToolLifecycleEvent> list{e, *read};
  EXPECT_EQ(text_of(tool_lifecycle_event_list_value(list)),
            "[" + text_of(tool_lifecycle_event_value(e)) + "," +
                text_of(tool_lifecycle_event_value(*read)) + "]");
}

}  // namespace
}  // namespace zavik::runtime
