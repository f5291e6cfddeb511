/*
 * Checks the schema compiler and validator end to end: schemas and instances are parsed from JSON
 * text, compiled with compile, optionally given CompileOptions with registered Documents, and then
 * validated. Each case compares one violation message, or the compile error, with the text
 * expected. The helpers fold these steps into a single string: "" for a valid instance, the
 * violation message otherwise, or the compile error prefixed with "compile: ". Further tests cover
 * numbers compared by written value, reference cycles and evaluation limits, nesting limits for
 * schemas and instances, dialect choice through $schema, references into registered documents, and
 * one compiled schema shared across threads after its source is gone. Values nested too deeply for
 * ordinary destruction are built in code and taken apart by dismantle.
 */
#include "json/schema/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/parse.h"

namespace json::schema {
namespace {

// A parse failure is recorded, and a default json::Value is returned so the test continues without
// dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// "" when valid, else the violation's message; "compile: ..." when the schema does not compile.
std::string check_value(std::string_view schema, const json::Value& instance, const CompileOptions& options = {}) {
  auto c = compile(parse(schema), options);
  if (!c) return "compile: " + c.error().message;
  auto r = c->validate(instance);
  return r ? "" : r.error().message;
}
// Takes both sides as JSON text and uses default options, which register no documents.
std::string check(std::string_view schema, std::string_view instance) { return check_value(schema, parse(instance)); }

// An array holding an array ... `depth` levels down, built without copies.
json::Value nested_arrays(int depth) {
  json::Value v = json::Array{};
  for (int i = 0; i < depth; ++i) {
    json::Array outer;
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// Values nested deeper than the destructor's recursion can take are taken apart level by level.
void dismantle(json::Value& v) {
  // Each pass keeps only the last array element or the first member value and drops the rest of
  // that level. A single chain like the ones built here therefore unwinds without deep recursion,
  // while siblings at each level are destroyed the ordinary way.
  while (v.is_array() || v.is_object()) {
    // For an empty container, inner stays a default json::Value, and the loop stops once v is
    // neither an array nor an object.
    json::Value inner;
    if (v.is_array() && !v.as_array().empty()) {
      inner = std::move(v.as_array().back());
    } else if (v.is_object() && !v.as_object().empty()) {
      inner = std::move(v.as_object().begin()->second);
    }
    // The child is moved out before v is overwritten, so it survives the destruction of its
    // parent.
    v = std::move(inner);
  }
}

struct Case {
  const char* schema;
  const char* instance;
  const char* message;  // "" when valid
};

// Messages name the instance location, what was expected, and the keyword.
TEST(JsonSchema, ViolationMessages) {
  // Locations follow JSON Pointer escaping, with ~ written as ~0 and / as ~1, so a/b~c appears as
  // /a~1b~0c. Lengths count code points: three for the six bytes of é é é, and one for the
  // surrogate pair. The if case reports the failing then keyword. The format case expects "", so
  // "not an email" passes.
  const Case cases[] = {
      {R"({"properties":{"path":{"type":"string"}}})", R"({"path":5})", "/path: expected string, found number (type)"},
      {R"({"type":["string","null"]})", "true", "(root): expected string or null, found boolean (type)"},
      {R"({"required":["path"]})", "{}", R"((root): missing required property "path" (required))"},
      {R"({"properties":{"a":{"items":{"minimum":3}}}})", R"({"a":[5,2]})",
       "/a/1: expected a number >= 3, found 2 (minimum)"},
      {R"({"properties":{"a/b~c":{"const":1}}})", R"({"a/b~c":2})", "/a~1b~0c: expected 1 (const)"},
      {R"({"enum":["x","y"]})", R"("z")", R"((root): expected one of ["x","y"] (enum))"},
      {R"({"additionalProperties":false})", R"({"extra":1})", "/extra: unexpected property (additionalProperties)"},
      {R"({"maxLength":2})", R"("\u00e9\u00e9\u00e9")", "(root): expected at most 2 characters, found 3 (maxLength)"},
      {R"({"minLength":2})", R"("\ud83d\ude00")", "(root): expected at least 2 characters, found 1 (minLength)"},
      {R"({"pattern":"^[a-z]+$"})", R"("A")", R"((root): expected a string matching "^[a-z]+$" (pattern))"},
      {R"({"multipleOf":0.1})", "0.35", "(root): expected a multiple of 0.1, found 0.35 (multipleOf)"},
      {R"({"uniqueItems":true})", "[1,2,1.0]", "(root): expected unique items, items 0 and 2 are equal (uniqueItems)"},
      {R"({"oneOf":[{"type":"number"},{"minimum":0}]})", "1",
       "(root): expected a value matching exactly one of the schemas, it matches more (oneOf)"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})",
       R"((root): missing property "b", required when "a" is present (dependentRequired))"},
      {R"({"prefixItems":[true],"items":false})", "[1,2]", "/1: unexpected item (items)"},
      {R"({"contains":{"type":"string"},"minContains":2})", R"(["a",1])",
       "(root): expected at least 2 items matching the schema, found 1 (minContains)"},
      {R"({"propertyNames":{"maxLength":3}})", R"({"long":1})", R"((root): invalid property name "long" (propertyNames))"},
      {R"({"if":{"type":"string"},"then":{"minLength":1}})", R"("")",
       "(root): expected at least 1 characters, found 0 (minLength)"},
      {"false", "1", "(root): no value is allowed here (false schema)"},
      {R"({"format":"email"})", R"("not an email")", ""},
  };
  // Each failure is labelled with its schema and instance text.
  for (const Case& c : cases) EXPECT_EQ(check(c.schema, c.instance), c.message) << c.schema << " " << c.instance;
}

TEST(JsonSchema, NumbersCompareByValue) {
  // Numbers compare by their written decimal value, not by a double. 1 equals 1.0, nested
  // containers compare member by member, and 2^64-1 differs from 2^64. multipleOf 0.1 accepts 0.3,
  // while 1e308 is no multiple of 3 and is printed as 1e+308. The default dialect counts 1.0 as an
  // integer, and draft 4 does not.
  const Case cases[] = {
      {R"({"enum":[1]})", "1.0", ""},
      {R"({"const":{"a":[1,2.0]}})", R"({"a":[1.0,2]})", ""},
      {R"({"const":18446744073709551615})", "18446744073709551616", "(root): expected 18446744073709551615 (const)"},
      {R"({"const":-1})", "-1.0", ""},
      {R"({"multipleOf":0.1})", "0.3", ""},
      {R"({"multipleOf":0.01})", "19.99", ""},
      {R"({"multipleOf":0.0001})", "0.0075", ""},
      {R"({"multipleOf":1e-8})", "12391239123", ""},
      {R"({"multipleOf":3})", "1e308", "(root): expected a multiple of 3, found 1e+308 (multipleOf)"},
      {R"({"multipleOf":0.123456789})", "1e308",
       "(root): expected a multiple of 0.123456789, found 1e+308 (multipleOf)"},
      {R"({"maximum":9007199254740993})", "9007199254740992.0", ""},
      {R"({"maximum":9223372036854775807})", "9223372036854775808",
       "(root): expected a number <= 9223372036854775807, found 9223372036854775808 (maximum)"},
      {R"({"minimum":-9223372036854775808})", "-9.3e18",
       "(root): expected a number >= -9223372036854775808, found -9.3e+18 (minimum)"},
      {R"({"type":"integer"})", "1.0", ""},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})", "1.0",
       "(root): expected integer, found number (type)"},
      {R"({"type":"integer"})", "1.5", "(root): expected integer, found number (type)"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.schema, c.instance), c.message) << c.schema << " " << c.instance;
}

// The cases that break validators: each must end in an answer, never a crash or a hang.
TEST(JsonSchema, HardCases) {
  // Long strings against a pattern that recursing engines overflow the stack on.
  for (std::size_t n : {50'000u, 1'000'000u}) {
    // The same alternating string as in the pattern tests. json::Value(s) wraps it directly, so
    // the million characters never pass through JSON text.
    std::string s(n, 'a');
    for (std::size_t i = 1; i < n; i += 2) s[i] = 'b';
    EXPECT_EQ(check_value(R"({"pattern":"^(a|b)*$"})", json::Value(s)), "") << n;
    // With a final c the full-string pattern fails, and the message quotes the pattern.
    s.back() = 'c';
    EXPECT_EQ(check_value(R"({"pattern":"^(a|b)*$"})", json::Value(s)),
              R"((root): expected a string matching "^(a|b)*$" (pattern))");
  }
  // References that go round without moving into the instance.
  EXPECT_EQ(check(R"({"$ref":"#"})", "1"), "(root): reference cycle that never moves into the value ($ref)");
  // a refers to b, and b reaches back to a through allOf, without either moving to another part of
  // the instance. Validation reports this cycle instead of looping.
  EXPECT_EQ(check(R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})",
                  "{}"),
            "(root): reference cycle that never moves into the value ($ref)");
  // Draft 7 keeps its definitions under definitions. The cycle is entered under property x, so the
  // message is located at /x.
  EXPECT_EQ(check(R"({"$schema":"http://json-schema.org/draft-07/schema#",
                      "definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},
                      "properties":{"x":{"$ref":"#/definitions/a"}}})",
                  R"({"x":1})"),
            "/x: reference cycle that never moves into the value ($ref)");
  // Given up is given up, also where a failure would otherwise count as success.
  EXPECT_EQ(check(R"({"not":{"$ref":"#"}})", "1"), "(root): reference cycle that never moves into the value ($ref)");
  // A match that gave up under not stays an error; not must not turn that failure into a pass.
  EXPECT_EQ(check_value(R"({"not":{"pattern":"^(?=x?)(a|aa)+$"}})", json::Value(std::string(40, 'a') + "!")),
            R"((root): gave up matching "^(?=x?)(a|aa)+$": match limit exceeded (pattern))");
  // anyOf of two references to anyOf of two references ... 40 levels down: 2^40 paths.
  std::string exponential = R"({"$ref":"#/$defs/l0","$defs":{"l40":{"type":"string"})";
  // For i = 0 this appends ,"l0":{"anyOf":[{"$ref":"#/$defs/l1"},{"$ref":"#/$defs/l1"}]}. l40,
  // written first, accepts only strings.
  for (int i = 0; i < 40; ++i) {
    std::string next = "\"#/$defs/l" + std::to_string(i + 1) + "\"";
    exponential += ",\"l" + std::to_string(i) + "\":{\"anyOf\":[{\"$ref\":" + next + "},{\"$ref\":" + next + "}]}";
  }
  exponential += "}}";
  // The number 1 fails l40, so every anyOf has to try both branches, which makes 2^40 paths.
  // Evaluation stops at the limit named in the message.
  EXPECT_EQ(check(exponential, "1"), "(root): gave up after 5000000 schema evaluations (limit)");
  // A string passes the first branch at each of the 40 levels, and the expected "" shows that this
  // finishes within the limit.
  EXPECT_EQ(check(exponential, R"("s")"), "");
  // Mutual recursion that does move into the instance is ordinary.
  const char* tree = R"({"$defs":{"node":{"type":"object","properties":{"kids":{"$ref":"#/$defs/kids"}}},
                                  "kids":{"type":"array","items":{"$ref":"#/$defs/node"}}},
                         "$ref":"#/$defs/node"})";
  // node and kids refer to each other, but every step moves into a property or an item, so
  // recursion ends with the instance.
  EXPECT_EQ(check(tree, R"({"kids":[{"kids":[{}]},{"kids":[]}]})"), "");
  // The location names each property and index down to the offending 5.
  EXPECT_EQ(check(tree, R"({"kids":[{"kids":[5]}]})"), "/kids/0/kids/0: expected object, found number (type)");
  // unevaluatedProperties sees what in-place subschemas evaluated, and only those.
  EXPECT_EQ(check(R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1})"), "");
  EXPECT_EQ(check(R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1,"b":2})"),
            "/b: unexpected property (unevaluatedProperties)");
  // An unevaluatedProperties inside an allOf branch sees only that branch's own evaluations, and
  // none of them covers a.
  EXPECT_EQ(check(R"({"allOf":[{"properties":{"a":true}},{"unevaluatedProperties":false}]})", R"({"a":1})"),
            "/a: unexpected property (unevaluatedProperties)");
  // Both anyOf branches pass for {"a":1,"b":2}, and each passing branch contributes its property,
  // so a and b are both evaluated.
  EXPECT_EQ(check(R"({"anyOf":[{"properties":{"a":true},"required":["a"]},{"properties":{"b":true}}],
                      "unevaluatedProperties":false})",
                  R"({"a":1,"b":2})"),
            "");
  // Draft 4's boolean exclusiveMaximum; the same flag in a later draft is a schema error.
  const char* d4 = R"({"$schema":"http://json-schema.org/draft-04/schema#","maximum":10,"exclusiveMaximum":true})";
  // In draft 4 the boolean makes maximum exclusive: 9.5 passes, 10 fails, and the message names
  // maximum.
  EXPECT_EQ(check(d4, "9.5"), "");
  EXPECT_EQ(check(d4, "10"), "(root): expected a number < 10, found 10 (maximum)");
  // Without $schema the default dialect expects a number for exclusiveMaximum, so compilation
  // fails.
  EXPECT_EQ(check(R"({"maximum":10,"exclusiveMaximum":true})", "10"),
            "compile: (root): expected a number, found boolean (exclusiveMaximum)");
  // Schemas that do not compile say why.
  EXPECT_EQ(check(R"({"type":5})", "1"),
            "compile: (root): expected a type name or an array of type names, found 5 (type)");
  // The misspelled type name fails compilation at /properties/a. The message reports the JSON type
  // of the value found, which is string.
  EXPECT_EQ(check(R"({"properties":{"a":{"type":"strin"}}})", "1"),
            "compile: /properties/a: expected a type name or an array of type names, found string (type)");
  EXPECT_EQ(check(R"({"$schema":"https://example.com/my-draft","type":"string"})", "1"),
            R"(compile: (root): unknown dialect "https://example.com/my-draft" ($schema))");
  // An external reference fails at compile time unless its document is registered, as
  // ReferencesReachOnlyRegisteredDocuments shows.
  EXPECT_EQ(check(R"({"$ref":"https://example.com/elsewhere.json"})", "1"),
            R"(compile: (root): reference "https://example.com/elsewhere.json" resolves nowhere ($ref))");
  EXPECT_EQ(check(R"({"properties":{"a":{"$ref":"#/$defs/missing"}}})", "1"),
            R"(compile: /properties/a: reference "#/$defs/missing" resolves nowhere ($ref))");
  // Offset 9 is the length of "(unclosed", whose group is still open at the end.
  EXPECT_EQ(check(R"({"pattern":"(unclosed"})", "1"),
            R"(compile: (root): invalid regular expression "(unclosed": unterminated group at offset 9 (pattern))");
  EXPECT_EQ(check(R"({"minLength":-1})", "1"), "compile: (root): expected a non-negative integer, found -1 (minLength)");
  EXPECT_EQ(check(R"({"anyOf":[]})", "1"), "compile: (root): expected a non-empty array of schemas, found array (anyOf)");
  // The default dialect refuses the array form of items and points to prefixItems.
  EXPECT_EQ(check(R"({"items":[{}]})", "1"),
            "compile: (root): expected a schema, found array (use prefixItems) (items)");
  EXPECT_EQ(check(R"({"multipleOf":0})", "1"), "compile: (root): expected a number above 0, found 0 (multipleOf)");
}

TEST(JsonSchema, DeepSchemasAndInstancesEndInMessages) {
  // A schema nested 10,000 levels deep (only code can build one: the reader stops at 128).
  json::Value schema = json::Object{};
  // Each pass wraps the previous schema under items, giving 10,000 levels built in code.
  for (int i = 0; i < 10'000; ++i) {
    json::Object o;
    o.insert("items", std::move(schema));
    schema = std::move(o);
  }
  // Compilation refuses the depth and reports it as an error.
  auto c = compile(schema);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "(root): schema nested more than 512 levels deep (nesting)");
  // The 10,000-level value is taken apart before schema is reassigned, so it is never destroyed
  // recursively.
  dismantle(schema);

  // A schema within the document limit but too deep as schemas go.
  schema = json::Object{};
  // 300 levels of not stay inside the 512-level document limit but exceed the 256-level schema
  // limit. find checks only the limit's wording, not the whole message.
  for (int i = 0; i < 300; ++i) {
    json::Object o;
    o.insert("not", std::move(schema));
    schema = std::move(o);
  }
  c = compile(schema);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message.find("schema nested more than 256 levels deep"), std::string::npos);

  // An instance 100,000 levels deep against a schema that follows it all the way down.
  json::Value instance = nested_arrays(100'000);
  // items refers back to the root, so every array level evaluates the root schema again.
  // Validation must end in the nesting message rather than following all 100,000 levels.
  auto recursive = compile(parse(R"({"type":"array","items":{"$ref":"#"}})"));
  ASSERT_TRUE(recursive);
  auto r = recursive->validate(instance);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("schema evaluation nested too deeply ($ref)"), std::string::npos);
  // uniqueItems over two equal deep items compares without recursion.
  json::Array two;
  // The first chain moves into the pair, and a second chain of the same shape is built beside it.
  two.push_back(std::move(instance));
  two.push_back(nested_arrays(100'000));
  json::Value pair = std::move(two);
  auto unique = compile(parse(R"({"uniqueItems":true})"));
  // uniqueItems must find the two 100,000-level items equal.
  EXPECT_EQ(unique->validate(pair).error().message,
            "(root): expected unique items, items 0 and 1 are equal (uniqueItems)");
  // Both deep items are taken apart before pair goes out of scope.
  for (auto& x : pair.as_array()) dismantle(x);
}

TEST(JsonSchema, LargeInstancesStayFast) {
  // 200,000 distinct items and one duplicate at the end: sorted hashing, not pairwise.
  json::Array items;
  // The integers run from 0 to 199,999, and 123.0, added at index 200,000, equals item 123 by
  // value, hence the message. Comparing every pair would take about 2×10^10 comparisons.
  for (std::uint64_t i = 0; i < 200'000; ++i) items.push_back(json::Value::from_u64(i));
  items.push_back(json::Value::from_f64(123.0));
  auto unique = compile(parse(R"({"uniqueItems":true})"));
  EXPECT_EQ(unique->validate(json::Value(std::move(items))).error().message,
            "(root): expected unique items, items 123 and 200000 are equal (uniqueItems)");
}

TEST(JsonSchema, ReferencesReachOnlyRegisteredDocuments) {
  Documents docs;
  // defs.json is registered under an absolute URI without a fragment.
  ASSERT_TRUE(docs.add("https://example.com/defs.json",
                       parse(R"({"$defs":{"name":{"type":"string","maxLength":3}}})")));
  // Registration refuses a relative URI and a URI carrying a fragment.
  EXPECT_FALSE(docs.add("relative.json", json::Value()).has_value());
  EXPECT_FALSE(docs.add("https://example.com/x.json#frag", json::Value()).has_value());
  CompileOptions options;
  options.documents = &docs;
  const char* schema = R"({"$id":"https://example.com/tool.json","properties":{"n":{"$ref":"defs.json#/$defs/name"}}})";
  EXPECT_EQ(check_value(schema, parse(R"({"n":"abc"})"), options), "");
  EXPECT_EQ(check_value(schema, parse(R"({"n":"abcd"})"), options), "/n: expected at most 3 characters, found 4 (maxLength)");
  // Without options no document is registered, so the same reference fails at compile time.
  EXPECT_EQ(check_value(schema, parse(R"({"n":"abc"})")),
            R"(compile: /properties/n: reference "defs.json#/$defs/name" resolves nowhere ($ref))");
}

TEST(JsonSchema, DialectFollowsSchemaKeyword) {
  const struct {
    const char* schema;
    Dialect dialect;
  } cases[] = {
      {"{}", Dialect::Draft2020_12},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#"})", Dialect::Draft4},
      {R"({"$schema":"http://json-schema.org/draft-06/schema#"})", Dialect::Draft6},
      {R"({"$schema":"http://json-schema.org/draft-07/schema"})", Dialect::Draft7},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema"})", Dialect::Draft2019_09},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema"})", Dialect::Draft2020_12},
  };
  // The default dialect is Draft2020_12, and the draft 7 URI is recognised without its trailing #.
  for (const auto& c : cases) {
    auto s = compile(parse(c.schema));
    ASSERT_TRUE(s) << c.schema;
    EXPECT_EQ(s->dialect(), c.dialect) << c.schema;
  }
  // Keywords of later drafts mean nothing to earlier ones, and the other way round.
  EXPECT_EQ(check(R"({"$schema":"http://json-schema.org/draft-07/schema#","dependentRequired":{"a":["b"]}})",
                  R"({"a":1})"),
            "");
  // In the default dialect dependencies is not a keyword, so {"a":1} passes. Draft 7 enforces it,
  // and, just above, draft 7 ignores dependentRequired.
  EXPECT_EQ(check(R"({"dependencies":{"a":["b"]}})", R"({"a":1})"), "");
  EXPECT_EQ(check(R"({"$schema":"http://json-schema.org/draft-07/schema#","dependencies":{"a":["b"]}})", R"({"a":1})"),
            R"((root): missing property "b", required when "a" is present (dependencies))");
}

TEST(JsonSchema, CompiledSchemaIsSharedAcrossThreadsAndOutlivesItsSource) {
  // The optional is declared outside the block so the compiled schema can outlive its source.
  std::optional<CompiledSchema> schema;
  {
    json::Value source = parse(R"({"type":"object","required":["id"],
        "properties":{"id":{"type":"string","pattern":"^[a-z]{3}-[0-9]+$"},
                      "tags":{"type":"array","items":{"enum":["a","b"]},"uniqueItems":true}},
        "unevaluatedProperties":false})");
    auto c = compile(source);
    ASSERT_TRUE(c);
    schema = std::move(*c);
  }
  json::Value good = parse(R"({"id":"abc-12","tags":["a","b"]})");
  json::Value bad = parse(R"({"id":"abc-12","tags":["a","a"]})");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread validates the same compiled schema 500 times with both instances and counts
    // wrong answers in its own slot. bad fails only on its duplicate tags, so the message must
    // name /tags.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (!schema->validate(good)) ++wrong[t];
        auto r = schema->validate(bad);
        if (r || r.error().message != "/tags: expected unique items, items 0 and 1 are equal (uniqueItems)") ++wrong[t];
      }
    });
  }
  // All threads are joined before the counts are read.
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace json::schema
