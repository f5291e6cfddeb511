// Validations per second of a tool's input schema (draft 7, 22 properties with nested objects,
// arrays and patterns) beside valijson, the packaged C++ validator, on the same schema and
// instances (valijson reads them through its RapidJSON adapter); and the time to compile the
// schema. Both validators stop at the first violation. The verdicts are checked to agree before
// anything is timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>
#include <valijson/adapters/rapidjson_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "json/parse.h"
#include "json/schema/schema.h"
#include "bench_support.h"

namespace {

// additionalProperties false at the top level rejects any property outside the 22 listed. "output"
// uses oneOf, so exactly one of its three branches must match.
const char* const kSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "required": ["path", "mode", "options"],
  "additionalProperties": false,
  "properties": {
    "path": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^[A-Za-z0-9_./-]+$"},
    "mode": {"enum": ["read", "write", "append"]},
    "encoding": {"type": "string", "enum": ["utf-8", "latin-1"]},
    "offset": {"type": "integer", "minimum": 0},
    "limit": {"type": "integer", "minimum": 1, "maximum": 100000},
    "recursive": {"type": "boolean"},
    "query": {"type": "string", "maxLength": 256},
    "include": {"type": "array", "maxItems": 64, "uniqueItems": true,
                "items": {"type": "string", "pattern": "^[*?A-Za-z0-9_./-]+$"}},
    "exclude": {"type": "array", "maxItems": 64, "uniqueItems": true,
                "items": {"type": "string", "pattern": "^[*?A-Za-z0-9_./-]+$"}},
    "timeoutMs": {"type": "integer", "minimum": 0, "maximum": 600000},
    "env": {"type": "object", "additionalProperties": {"type": "string", "maxLength": 1024},
            "propertyNames": {"pattern": "^[A-Z_][A-Z0-9_]*$"}},
    "owner": {"type": "object", "required": ["id"], "additionalProperties": false,
              "properties": {"id": {"type": "string", "pattern": "^usr_[0-9a-f]{8}$"},
                             "name": {"type": "string", "maxLength": 200},
                             "email": {"type": "string", "pattern": "^[^@ ]+@[^@ ]+$"}}},
    "options": {"type": "object",
                "properties": {"overwrite": {"type": "boolean"}, "mkdirs": {"type": "boolean"},
                               "permissions": {"type": "integer", "minimum": 0, "maximum": 511},
                               "backup": {"type": "object",
                                          "properties": {"keep": {"type": "integer", "minimum": 0},
                                                         "suffix": {"type": "string", "pattern": "^[.~][A-Za-z0-9]*$"}}}}},
    "ranges": {"type": "array", "maxItems": 100,
               "items": {"type": "object", "required": ["start", "end"],
                         "properties": {"start": {"type": "integer", "minimum": 0},
                                        "end": {"type": "integer", "minimum": 0},
                                        "label": {"type": "string"}}}},
    "tags": {"type": "array", "uniqueItems": true, "items": {"type": "string", "minLength": 1, "maxLength": 32}},
    "priority": {"type": "number", "minimum": 0, "maximum": 10, "multipleOf": 0.5},
    "comment": {"type": ["string", "null"], "maxLength": 2000},
    "checksum": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "retries": {"type": "integer", "minimum": 0, "maximum": 10},
    "dryRun": {"type": "boolean"},
    "metadata": {"type": "object", "maxProperties": 32},
    "output": {"oneOf": [{"const": "text"}, {"const": "json"},
                         {"type": "object", "required": ["custom"]}]}
  }
})";

// Sets all 22 properties with values inside every bound and pattern, so a validator checks each
// keyword. For example, priority 2.5 is a multiple of 0.5, and permissions 420 lies within 0 to
// 511. The "output" object matches only the third oneOf branch, since the first two require string
// constants.
const char* const kValid = R"({
  "path": "src/tools/registry.cc", "mode": "write", "encoding": "utf-8", "offset": 0, "limit": 500,
  "recursive": true, "query": "ToolRegistry",
  "include": ["*.cc", "*.h", "src/**", "include/*.h", "docs/?.md"],
  "exclude": ["build/**", "*.o", ".git/**"],
  "timeoutMs": 30000,
  "env": {"PATH": "/usr/bin:/bin", "HOME": "/home/user", "LANG": "C.UTF-8", "ZAVIK_MODE": "test"},
  "owner": {"id": "usr_0123abcd", "name": "Ada Lovelace", "email": "ada@example.com"},
  "options": {"overwrite": false, "mkdirs": true, "permissions": 420, "backup": {"keep": 3, "suffix": ".bak"}},
  "ranges": [{"start": 0, "end": 10, "label": "head"}, {"start": 20, "end": 30}, {"start": 40, "end": 80},
             {"start": 100, "end": 120, "label": "middle"}, {"start": 500, "end": 510}],
  "tags": ["refactor", "tools", "registry", "safe"],
  "priority": 2.5, "comment": null,
  "checksum": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "retries": 2, "dryRun": false, "metadata": {"source": "bench", "attempt": 1},
  "output": {"custom": "%s"}
})";

// The same instance, wrong only at its last range: both validators walk nearly all of it.
const char* const kInvalidDeep = R"({
  "path": "src/tools/registry.cc", "mode": "write", "encoding": "utf-8", "offset": 0, "limit": 500,
  "recursive": true, "query": "ToolRegistry",
  "include": ["*.cc", "*.h", "src/**", "include/*.h", "docs/?.md"],
  "exclude": ["build/**", "*.o", ".git/**"],
  "timeoutMs": 30000,
  "env": {"PATH": "/usr/bin:/bin", "HOME": "/home/user", "LANG": "C.UTF-8", "ZAVIK_MODE": "test"},
  "owner": {"id": "usr_0123abcd", "name": "Ada Lovelace", "email": "ada@example.com"},
  "options": {"overwrite": false, "mkdirs": true, "permissions": 420, "backup": {"keep": 3, "suffix": ".bak"}},
  "ranges": [{"start": 0, "end": 10, "label": "head"}, {"start": 20, "end": 30}, {"start": 40, "end": 80},
             {"start": 100, "end": 120, "label": "middle"}, {"start": 500, "end": -510}],
  "tags": ["refactor", "tools", "registry", "safe"],
  "priority": 2.5, "comment": null,
  "checksum": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "retries": 2, "dryRun": false, "metadata": {"source": "bench", "attempt": 1},
  "output": {"custom": "%s"}
})";

// Wrong at once: a required property is missing and another has the wrong type.
const char* const kInvalidEarly = R"({"path": 42, "mode": "write"})";

// Parses with our parser. An input that fails to parse prints the rendered error and aborts, since
// nothing could be measured.
json::Value ours(const char* text) {
  auto v = json::parse(text);
  if (!v) {
    std::fprintf(stderr, "bench input does not parse: %s\n", v.error().render().c_str());
    std::abort();
  }
  return std::move(*v);
}

// Parses the same NUL-terminated text with RapidJSON for valijson's adapter, and aborts on any
// parse error.
rapidjson::Document theirs(const char* text) {
  rapidjson::Document d;
  d.Parse(text);
  if (d.HasParseError()) std::abort();
  return d;
}

// Compiles the schema with our validator; a compile error prints its message and aborts.
json::schema::CompiledSchema our_schema() {
  auto c = json::schema::compile(ours(kSchema));
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message.c_str());
    std::abort();
  }
  return std::move(*c);
}

// Fills valijson's schema from the RapidJSON document through the adapter, reading it as draft 7.
void their_schema(valijson::Schema& schema) {
  rapidjson::Document d = theirs(kSchema);
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  valijson::adapters::RapidJsonAdapter adapter(d);
  parser.populateSchema(adapter, schema);
}

// Both validators must agree on every instance, or the comparison means nothing.
void check_verdicts() {
  // The static flag makes the check run once per process, even though every validation benchmark
  // calls it. A disagreement aborts the process, so a set flag means all three instances agreed.
  static bool checked = false;
  if (checked) return;
  checked = true;
  auto schema = our_schema();
  valijson::Schema vs;
  their_schema(vs);
  valijson::Validator validator;
  // Expected verdicts: kValid passes, kInvalidDeep fails at the negative end of its last range,
  // and kInvalidEarly fails at once.
  for (auto [text, want] : {std::pair{kValid, true}, std::pair{kInvalidDeep, false}, std::pair{kInvalidEarly, false}}) {
    bool ok1 = schema.validate(ours(text)).has_value();
    rapidjson::Document d = theirs(text);
    // A null results pointer means valijson gathers no error details.
    bool ok2 = validator.validate(vs, valijson::adapters::RapidJsonAdapter(d), nullptr);
    // Each validator must match the expected verdict, not merely agree with the other one.
    if (ok1 != want || ok2 != want) {
      std::fprintf(stderr, "verdicts differ: want %d, ours %d, valijson %d\n", want, ok1, ok2);
      std::abort();
    }
  }
}

// The schema and instance are built before the loop, so only validate() is timed. has_value()
// reduces the result to a bool for DoNotOptimize.
void BM_Validate_Ours(benchmark::State& state, const char* text) {
  check_verdicts();
  auto schema = our_schema();
  json::Value instance = ours(text);
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(instance).has_value());
  // One item per validation, so the report shows validations per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Validate_Valijson(benchmark::State& state, const char* text) {
  check_verdicts();
  valijson::Schema schema;
  their_schema(schema);
  valijson::Validator validator;
  rapidjson::Document d = theirs(text);
  // The adapter over the RapidJSON document is built once outside the loop, just as our instance
  // is parsed once in BM_Validate_Ours.
  valijson::adapters::RapidJsonAdapter target(d);
  for (auto _ : state) benchmark::DoNotOptimize(validator.validate(schema, target, nullptr));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The schema source is parsed once. Each iteration compiles it and discards the result, so
// building and destroying the compiled schema are both timed.
void BM_Compile_Ours(benchmark::State& state) {
  json::Value source = ours(kSchema);
  for (auto _ : state) benchmark::DoNotOptimize(json::schema::compile(source).has_value());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A new parser and schema each iteration, so their construction and destruction are timed,
// matching the compiled result that is discarded each iteration in BM_Compile_Ours.
void BM_Compile_Valijson(benchmark::State& state) {
  rapidjson::Document d = theirs(kSchema);
  valijson::adapters::RapidJsonAdapter adapter(d);
  for (auto _ : state) {
    valijson::Schema schema;
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    parser.populateSchema(adapter, schema);
    benchmark::DoNotOptimize(&schema);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// BENCHMARK_CAPTURE registers the function as BM_Validate_Ours/valid with kValid as its text
// argument; main's rows look up these names.
BENCHMARK_CAPTURE(BM_Validate_Ours, valid, kValid);
BENCHMARK_CAPTURE(BM_Validate_Valijson, valid, kValid);
BENCHMARK_CAPTURE(BM_Validate_Ours, invalid_deep, kInvalidDeep);
BENCHMARK_CAPTURE(BM_Validate_Valijson, invalid_deep, kInvalidDeep);
BENCHMARK_CAPTURE(BM_Validate_Ours, invalid_early, kInvalidEarly);
BENCHMARK_CAPTURE(BM_Validate_Valijson, invalid_early, kInvalidEarly);
BENCHMARK(BM_Compile_Ours);
BENCHMARK(BM_Compile_Valijson);

}  // namespace

// Each row divides valijson's time by ours, so a value above 1 means ours is faster. The first
// row's target asks for at least 2.5.
int main(int argc, char** argv) {
  return zavik::bench::run_benchmarks(argc, argv, {
      {"valid instance: valijson time / ours (target >= 2.5)", "BM_Validate_Valijson/valid", "BM_Validate_Ours/valid", ""},
      {"wrong at the last item: valijson time / ours", "BM_Validate_Valijson/invalid_deep", "BM_Validate_Ours/invalid_deep", ""},
      {"wrong at once: valijson time / ours", "BM_Validate_Valijson/invalid_early", "BM_Validate_Ours/invalid_early", ""},
      {"compile: valijson time / ours", "BM_Compile_Valijson", "BM_Compile_Ours", ""},
  });
}
