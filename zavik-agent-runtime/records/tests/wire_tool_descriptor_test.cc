/*
 * Checks how tool descriptors and the tool enum words are read from JSON: the object form with its
 * required, nullable and omittable keys, the positional array form with optional trailing
 * elements, list reads that fail as a whole on one bad element, and the exact error text of each
 * rejected value. Most tests start from the complete descriptor kFull, change one key through
 * full_with, and compare the rendered error, or "<ok>", with the expected string. Word tables
 * check writers against readers, and the lenient class reader is checked to turn each missing or
 * unreadable field into an unknown rather than an error.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire_support.h"
#include "zavik/runtime/tool_descriptor.h"
#include "zavik/runtime/tool_enums.h"

namespace zavik::runtime {
namespace {

using testing::error_of;
using testing::parse;
using testing::text_of;

// A descriptor that reads. outputSchema and credentialScope are present but null, which
// FullObjectWithUnknownKeys shows to be accepted values.
constexpr std::string_view kFull = R"({
  "toolId": "fs.read", "version": "1.2.0",
  "inputSchema": {"type": "object"}, "outputSchema": null,
  "sideEffect": "read_only", "idempotency": "intrinsic", "recovery": "retry_same_key",
  "cancellation": "cooperative", "concurrencyGroup": "fs", "credentialScope": null,
  "approvalClass": "routine", "timeoutMs": 30000, "compensation": "fs.restore"
})";

// kFull with `key` set to `value` (or removed when value is absent).
json::Value full_with(std::string_view key, std::optional<std::string_view> value) {
  json::Value v = parse(kFull);
  if (value) {
    // insert replaces the key already in kFull, and every key used with full_with is one of
    // kFull's. The value is parsed as JSON, so "null" is a JSON null while R"("")" is the empty
    // string.
    v.as_object().insert(std::string(key), parse(*value));
  } else {
    // Removing a key tests absence, which some keys treat differently from null: concurrencyGroup
    // takes both, while outputSchema takes null but not absence.
    v.as_object().erase(key);
  }
  return v;
}

TEST(ToolDescriptorRead, FullObjectWithUnknownKeys) {
  json::Value v = parse(kFull);
  // An unknown key is skipped whatever it holds, nested values included.
  v.as_object().insert("vendorExtra", parse(R"([1,{"deep":[null]}])"));
  // Keys match case-sensitively, so TOOLID is one more unknown key and its integer does not touch
  // toolId.
  v.as_object().insert("TOOLID", parse("5"));
  auto d = read_tool_descriptor(std::move(v));
  ASSERT_TRUE(d.has_value()) << error_of(d);
  EXPECT_EQ(d->tool_id, "fs.read");
  EXPECT_EQ(d->version, "1.2.0");
  // inputSchema is kept as a raw JSON value, and text_of gives it back compact.
  EXPECT_EQ(text_of(d->input_schema), R"({"type":"object"})");
  // A null outputSchema stays a JSON null value, while a null credentialScope reads as an empty
  // optional.
  EXPECT_TRUE(d->output_schema.is_null());
  EXPECT_EQ(d->side_effect, ToolSideEffect::ReadOnly);
  EXPECT_EQ(d->idempotency, ToolIdempotency::Intrinsic);
  EXPECT_EQ(d->recovery, ToolRecovery::RetrySameKey);
  EXPECT_EQ(d->cancellation, ToolCancellation::Cooperative);
  EXPECT_EQ(d->concurrency_group, "fs");
  EXPECT_EQ(d->credential_scope, std::nullopt);
  EXPECT_EQ(d->approval_class, ToolApprovalClass::Routine);
  EXPECT_EQ(d->timeout_ms, 30000u);
  EXPECT_EQ(d->compensation, "fs.restore");
}

TEST(ToolDescriptorRead, FieldValues) {
  struct Case {
    const char* key;
    std::optional<std::string_view> value;  // nullopt: key removed
    const char* error;                      // "<ok>" when it reads
  };
  // timeoutMs limits, worked: 18446744073709551615 is 2^64 - 1 and reads, while the next number is
  // parsed as floating point and is reported that way. 30000.0 fails although its value is whole.
  // Enum keys take a bare string or a map of exactly one key whose value is null, and words match
  // exactly, with no case folding or trimming.
  const Case cases[] = {
      {"concurrencyGroup", "null", "<ok>"},
      {"concurrencyGroup", std::nullopt, "<ok>"},
      {"compensation", std::nullopt, "<ok>"},
      {"credentialScope", "7", "invalid type: integer `7`, expected a string"},
      {"toolId", "null", "invalid type: null, expected a string"},
      {"toolId", R"("")", "<ok>"},
      {"version", std::nullopt, "missing field `version`"},
      {"inputSchema", "null", "<ok>"},
      {"outputSchema", "5", "<ok>"},
      {"outputSchema", std::nullopt, "missing field `outputSchema`"},
      {"timeoutMs", "0", "<ok>"},
      {"timeoutMs", "18446744073709551615", "<ok>"},
      {"timeoutMs", "-1", "invalid value: integer `-1`, expected u64"},
      {"timeoutMs", "1.5", "invalid type: floating point `1.5`, expected u64"},
      {"timeoutMs", "30000.0", "invalid type: floating point `30000.0`, expected u64"},
      {"timeoutMs", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"timeoutMs", R"("30000")", R"(invalid type: string "30000", expected u64)"},
      {"timeoutMs", "null", "invalid type: null, expected u64"},
      {"sideEffect", R"({"destructive":null})", "<ok>"},
      {"sideEffect", R"({"destructive":true})", "invalid type: boolean `true`, expected unit"},
      {"sideEffect", "{}", "invalid value: map, expected map with a single key"},
      {"sideEffect", R"({"read_only":null,"destructive":null})",
       "invalid value: map, expected map with a single key"},
      {"sideEffect", R"({"wipe":5})",
       "unknown variant `wipe`, expected one of `read_only`, `project_mutation`, "
       "`external_mutation`, `destructive`"},
      {"sideEffect", R"("Destructive")",
       "unknown variant `Destructive`, expected one of `read_only`, `project_mutation`, "
       "`external_mutation`, `destructive`"},
      {"sideEffect", R"(" destructive")",
       "unknown variant ` destructive`, expected one of `read_only`, `project_mutation`, "
       "`external_mutation`, `destructive`"},
      {"sideEffect", "null", "invalid type: null, expected string or map"},
      {"sideEffect", "[]", "invalid type: sequence, expected string or map"},
      {"cancellation", R"("process_tree")", "<ok>"},
      {"cancellation", R"("kill")",
       "unknown variant `kill`, expected one of `cooperative`, `process_tree`, `not_guaranteed`"},
      {"approvalClass", R"("admin")",
       "unknown variant `admin`, expected one of `routine`, `high_impact`, `non_delegable`"},
      {"recovery", R"("retry")",
       "unknown variant `retry`, expected one of `retry_same_key`, `inspect_then_decide`, "
       "`needs_attention`, `compensate`"},
      {"idempotency", R"("keyed ")",
       "unknown variant `keyed `, expected one of `intrinsic`, `keyed`, `inspectable`, "
       "`non_idempotent`"},
  };
  for (const Case& c : cases) {
    // value_or labels a removed key "<absent>", so a failing case names its key and its edit.
    SCOPED_TRACE(std::string(c.key) + " = " + std::string(c.value.value_or("<absent>")));
    EXPECT_EQ(error_of(read_tool_descriptor(full_with(c.key, c.value))), c.error);
  }
}

TEST(ToolDescriptorRead, ErrorOrderFollowsKeysThenDeclaration) {
  // Missing keys are reported in declaration order, after every present value read.
  json::Value v = parse(kFull);
  v.as_object().erase("timeoutMs");
  v.as_object().erase("approvalClass");
  // v is passed as an lvalue, so it stays usable for the next step. Both keys are gone, and only
  // approvalClass is named because it is declared first.
  EXPECT_EQ(error_of(read_tool_descriptor(v)), "missing field `approvalClass`");
  // insert replaces the existing sideEffect, so its type error is now reported instead of the
  // still-missing approvalClass.
  v.as_object().insert("sideEffect", parse("1"));
  EXPECT_EQ(error_of(read_tool_descriptor(v)), "invalid type: integer `1`, expected string or map");

  // Of two bad values the key that sorts first wins: idempotency < sideEffect.
  json::Value w = parse(kFull);
  w.as_object().insert("sideEffect", parse("2"));
  w.as_object().insert("idempotency", parse("1"));
  EXPECT_EQ(error_of(read_tool_descriptor(std::move(w))),
            "invalid type: integer `1`, expected string or map");
}

TEST(ToolDescriptorRead, ArrayForm) {
  const std::vector<std::string> elements = {
      R"("t")",       R"("1")",           "{}",        "null",         R"("destructive")",
      R"("keyed")",   R"("compensate")",  R"("not_guaranteed")",       "null",
      R"("scope")",   R"("high_impact")", "0",         R"("undo")",
  };
  // Prefixes of the 13 positions. The filler "1" appears only in the n = 14 case, as the
  // fourteenth element.
  auto array_of = [&](std::size_t n) { return testing::array_prefix(elements, n, "1"); };
  const std::string too_few = ", expected struct ToolDescriptor with 13 elements";
  struct Case {
    std::size_t n;
    std::string error;
  };
  // The length in the error is the position of the first missing required element, not the array's
  // size. Worked: with n = 9, positions 0 to 8 are present, position 9 (credentialScope) may be
  // left out, and position 10 (approvalClass) is required, so the error says 10. n = 8 also leaves
  // out concurrencyGroup and gives 10 too. n = 12 leaves out only compensation and reads.
  const Case cases[] = {
      {13, "<ok>"},
      {12, "<ok>"},
      {11, "invalid length 11" + too_few},
      {10, "invalid length 10" + too_few},
      {9, "invalid length 10" + too_few},
      {8, "invalid length 10" + too_few},
      {7, "invalid length 7" + too_few},
      {3, "invalid length 3" + too_few},
      {0, "invalid length 0" + too_few},
      {14, "invalid length 14, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(error_of(read_tool_descriptor(array_of(c.n))), c.error);
  }
  // Position 8 is null, so concurrencyGroup is empty. compensation sits at position 12, past the
  // prefix, so it is empty too.
  auto d = read_tool_descriptor(array_of(12));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->side_effect, ToolSideEffect::Destructive);
  EXPECT_EQ(d->idempotency, ToolIdempotency::Keyed);
  EXPECT_EQ(d->recovery, ToolRecovery::Compensate);
  EXPECT_EQ(d->cancellation, ToolCancellation::NotGuaranteed);
  EXPECT_EQ(d->concurrency_group, std::nullopt);
  EXPECT_EQ(d->credential_scope, "scope");
  EXPECT_EQ(d->approval_class, ToolApprovalClass::HighImpact);
  EXPECT_EQ(d->compensation, std::nullopt);
}

// A value that is neither an object nor an array is rejected whole, and the message names its
// kind.
TEST(ToolDescriptorRead, NotARecord) {
  EXPECT_EQ(error_of(read_tool_descriptor(parse(R"("fs.read")"))),
            R"(invalid type: string "fs.read", expected struct ToolDescriptor)");
  EXPECT_EQ(error_of(read_tool_descriptor(parse("null"))),
            "invalid type: null, expected struct ToolDescriptor");
  EXPECT_EQ(error_of(read_tool_descriptor(parse("true"))),
            "invalid type: boolean `true`, expected struct ToolDescriptor");
}

TEST(ToolDescriptorList, ReadsInOrderAndFailsWhole) {
  // An empty array reads as a valid, empty list.
  auto empty = read_tool_descriptor_list(parse("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Only an array is a list; a map or null is rejected with a sequence error.
  EXPECT_EQ(error_of(read_tool_descriptor_list(parse("{}"))),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of(read_tool_descriptor_list(parse("null"))),
            "invalid type: null, expected a sequence");

  json::Array two{parse(kFull), full_with("toolId", R"("fs.write")")};
  // Elements come back in array order.
  auto list = read_tool_descriptor_list(json::Value(two));
  ASSERT_TRUE(list.has_value()) << error_of(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].tool_id, "fs.read");
  EXPECT_EQ((*list)[1].tool_id, "fs.write");

  // One bad element fails the whole list, and its own error is returned unchanged, with no index
  // added.
  two[1] = full_with("version", std::nullopt);
  EXPECT_EQ(error_of(read_tool_descriptor_list(json::Value(two))), "missing field `version`");
}

TEST(ModelCapabilityList, Reads) {
  // Duplicates and their order are kept, and the single-key map form reads like a bare word.
  auto caps = read_model_capability_list(parse(R"(["text","reasoning","text",{"image":null}])"));
  ASSERT_TRUE(caps.has_value()) << error_of(caps);
  EXPECT_EQ(*caps, (std::vector<ModelCapability>{ModelCapability::Text, ModelCapability::Reasoning,
                                                 ModelCapability::Text, ModelCapability::Image}));
  // One unknown word fails the whole list, and words match case-sensitively.
  EXPECT_EQ(error_of(read_model_capability_list(parse(R"(["text","Text"])"))),
            "unknown variant `Text`, expected one of `text`, `image`, `audio`, `tools`, "
            "`reasoning`");
  EXPECT_EQ(error_of(read_model_capability_list(parse(R"("text")"))),
            R"(invalid type: string "text", expected a sequence)");
}

// Every word written by a writer reads back as the same enumerator, and the writers give
// exactly the table's words.
TEST(ToolEnums, WordsRoundTrip) {
  // Each writer gives the bare string form, never the single-key map form.
  const std::vector<std::pair<ToolSideEffect, std::string>> side = {
      {ToolSideEffect::ReadOnly, "read_only"},
      {ToolSideEffect::ProjectMutation, "project_mutation"},
      {ToolSideEffect::ExternalMutation, "external_mutation"},
      {ToolSideEffect::Destructive, "destructive"}};
  for (const auto& [e, word] : side) {
    EXPECT_EQ(text_of(side_effect_value(e)), "\"" + word + "\"");
    EXPECT_EQ(read_tool_side_effect(side_effect_value(e)), e);
  }
  const std::vector<std::pair<ToolIdempotency, std::string>> idem = {
      {ToolIdempotency::Intrinsic, "intrinsic"},
      {ToolIdempotency::Keyed, "keyed"},
      {ToolIdempotency::Inspectable, "inspectable"},
      {ToolIdempotency::NonIdempotent, "non_idempotent"}};
  for (const auto& [e, word] : idem) {
    EXPECT_EQ(text_of(idempotency_value(e)), "\"" + word + "\"");
    EXPECT_EQ(read_tool_idempotency(idempotency_value(e)), e);
  }
  const std::vector<std::pair<ToolRecovery, std::string>> rec = {
      {ToolRecovery::RetrySameKey, "retry_same_key"},
      {ToolRecovery::InspectThenDecide, "inspect_then_decide"},
      {ToolRecovery::NeedsAttention, "needs_attention"},
      {ToolRecovery::Compensate, "compensate"}};
  for (const auto& [e, word] : rec) {
    EXPECT_EQ(text_of(tool_recovery_value(e)), "\"" + word + "\"");
    EXPECT_EQ(read_tool_recovery(tool_recovery_value(e)), e);
  }
  const std::vector<std::pair<ToolApprovalClass, std::string>> appr = {
      {ToolApprovalClass::Routine, "routine"},
      {ToolApprovalClass::HighImpact, "high_impact"},
      {ToolApprovalClass::NonDelegable, "non_delegable"}};
  for (const auto& [e, word] : appr) {
    EXPECT_EQ(text_of(approval_class_value(e)), "\"" + word + "\"");
    EXPECT_EQ(read_tool_approval_class(approval_class_value(e)), e);
  }
  // Cancellation and capability are checked only when read, cancellation here through its map
  // form.
  EXPECT_EQ(read_tool_cancellation(parse(R"({"process_tree":null})")),
            ToolCancellation::ProcessTree);
  EXPECT_EQ(read_model_capability(parse(R"("audio")")), ModelCapability::Audio);
}

TEST(ToolClassesLenient, MissingOrUnreadableCountsAsUnknown) {
  struct Case {
    const char* context;
    ToolClasses expected;
  };
  // Each field is read on its own, and an unreadable one becomes nullopt without affecting the
  // others. Worked: in the second case sideEffect reads from its map form, idempotency 5 has the
  // wrong type and "Compensate" the wrong case, so only the side effect is known. In the third
  // case the map value 1 and the two-key map are both unreadable. An array or null context gives
  // all three unknown.
  const Case cases[] = {
      {R"({"sideEffect":"destructive","idempotency":"keyed","recovery":"compensate","x":1})",
       {ToolSideEffect::Destructive, ToolIdempotency::Keyed, ToolRecovery::Compensate}},
      {R"({"sideEffect":{"external_mutation":null},"idempotency":5,"recovery":"Compensate"})",
       {ToolSideEffect::ExternalMutation, std::nullopt, std::nullopt}},
      {R"({"sideEffect":{"destructive":1},"recovery":{"a":null,"b":null}})", {}},
      {R"({"idempotency":"non_idempotent"})", {std::nullopt, ToolIdempotency::NonIdempotent, {}}},
      {R"({})", {}},
      {R"(["destructive","keyed","compensate"])", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    EXPECT_EQ(read_tool_classes_lenient(parse(c.context)), c.expected);
  }
}

}  // namespace
}  // namespace zavik::runtime
