// JSON Schema validation on json::Value: a schema is compiled once (dialect chosen by its
// "$schema": drafts 4, 6, 7, 2019-09 and 2020-12; 2020-12 when it names none), then any number
// of instances are validated against it. Validation stops at the first violation and says
// where and why in one sentence: "<instance pointer>: <what was expected> (<keyword>)", the
// pointer being "(root)" for the instance itself, e.g.
//   /path: expected string, found number (type)
// Validation that has to give up (a reference cycle that never moves into the instance,
// evaluation nested too deeply or too long, a pattern's match limit) is a violation too.
//
// References ("$ref", "$dynamicRef", "$recursiveRef") resolve inside the schema and inside the
// documents registered in advance (Documents); nothing is ever fetched, and a reference that
// resolves nowhere makes the schema fail to compile. "format" is an annotation only. Deep or
// cyclic schemas and instances end in an error or a violation, never a stack overflow or a
// loop; "pattern" searches take time linear in the string (see docs/json-schema.md for the
// exception, lookaround, back-references and scripts, which run under limits on the work and
// memory of a search). Numbers compare by the exact decimal value written (digits beyond a
// double's are kept by the reader: json::Value::number_digits).
//
// Thread-safety: compile is stateless. A CompiledSchema is immutable: copies share it and any
// number of threads may validate with it at once. Documents is a plain value: fill it on one
// thread, then share it read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json::schema {

enum class Dialect : std::uint8_t { Draft4, Draft6, Draft7, Draft2019_09, Draft2020_12 };

// Why a schema did not compile: "<schema location>: <reason> (<keyword>)", the location being a
// pointer into the schema ("(root)" for its root) or, inside a registered document, that
// document's URI and "#" and the pointer. Documents::add refuses with a plain sentence.
struct SchemaError {
  std::string message;
  bool operator==(const SchemaError&) const = default;
};

// The first violation an instance was found to have.
struct Violation {
  std::string message;
  bool operator==(const Violation&) const = default;
};

// Documents that references may reach besides the schema itself, each under the absolute URI
// it is known by (its "$id" inside is honoured too).
class Documents {
 public:
  // Refuses a URI that is not absolute (no scheme) or carries a non-empty fragment. A second
  // document under the same URI replaces the first.
  std::expected<void, SchemaError> add(std::string_view uri, json::Value document);

  // The document under `uri` (fragment-free form), or nullptr.
  const json::Value* find(std::string_view uri) const;
  const std::map<std::string, std::shared_ptr<const json::Value>, std::less<>>& all() const {
    return documents_;
  }

 private:
  std::map<std::string, std::shared_ptr<const json::Value>, std::less<>> documents_;
};

struct CompileOptions {
  // The dialect of a schema (and of a registered document) that names none.
  Dialect default_dialect = Dialect::Draft2020_12;
  // Registered documents; may be null. Read during compile only.
  const Documents* documents = nullptr;
};

namespace detail {
struct Program;
}

class CompiledSchema {
 public:
  // Ok, or the first violation found.
  std::expected<void, Violation> validate(const json::Value& instance) const;

  // The dialect of the schema's root.
  Dialect dialect() const;

 private:
  friend std::expected<CompiledSchema, SchemaError> compile(const json::Value&, const CompileOptions&);
  explicit CompiledSchema(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const detail::Program> program_;
};

// Compiles `schema` (which is copied: the caller's value may go away afterwards).
std::expected<CompiledSchema, SchemaError> compile(const json::Value& schema,
                                                   const CompileOptions& options = {});

}  // namespace json::schema
