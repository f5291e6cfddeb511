// Compiling a schema in two passes. Indexing walks every document that references reach,
// following only the keywords that hold schemas in that location's dialect, and records each
// schema location's base URI, resource and dialect, and each resource's URI and anchors.
// Compiling then turns the locations validation can reach into nodes; references are resolved
// against the index and compiled from a work list, so chains and cycles of references never
// deepen the call stack.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/schema/schema.h"
#include "json/writer.h"
#include "numbers.h"
#include "pattern.h"
#include "program.h"
#include "uri.h"

namespace json::schema {
namespace {

using detail::kNone;
using detail::Node;
using detail::Program;

// JSON levels of schema below one starting point. Texts from the reader stop at 128 anyway;
// this bounds values built in code.
constexpr int kMaxSchemaDepth = 256;
// JSON levels of a whole schema document.
constexpr int kMaxDocumentDepth = 512;
// Base of a root schema that has no "$id" of its own.
constexpr std::string_view kRootBase = "urn:zavik:json-schema:root";

// Walks the value with an explicit stack, the root being at depth 0, and returns true on the first
// value deeper than the limit. For a limit of 512, a scalar inside 513 nested arrays sits at depth
// 513, so the result is true. It never recurses, so it is safe to run on a value too deep to copy.
bool json_depth_exceeds(const json::Value& root, int limit) {
  std::vector<std::pair<const json::Value*, int>> work{{&root, 0}};
  while (!work.empty()) {
    auto [v, depth] = work.back();
    work.pop_back();
    if (depth > limit) return true;
    if (v->is_array()) {
      for (const auto& x : v->as_array()) work.emplace_back(&x, depth + 1);
    } else if (v->is_object()) {
      for (const auto& [k, x] : v->as_object()) work.emplace_back(&x, depth + 1);
    }
  }
  return false;
}

struct KnownDialect {
  std::string_view uri;
  Dialect dialect;
};

// Matched after one trailing '#' has been stripped, so ".../draft-07/schema#" selects Draft7. The
// comparison is exact, so the scheme and the path must match byte for byte.
constexpr KnownDialect kKnownDialects[] = {
    {"http://json-schema.org/draft-04/schema", Dialect::Draft4},
    {"http://json-schema.org/draft-06/schema", Dialect::Draft6},
    {"http://json-schema.org/draft-07/schema", Dialect::Draft7},
    {"https://json-schema.org/draft/2019-09/schema", Dialect::Draft2019_09},
    {"https://json-schema.org/draft/2020-12/schema", Dialect::Draft2020_12},
};

// The only vocabulary names accepted for 2019-09 meta-schemas. A name outside this list is refused
// only when its "$vocabulary" value is true.
constexpr std::string_view kVocabularies2019[] = {
    "https://json-schema.org/draft/2019-09/vocab/core",
    "https://json-schema.org/draft/2019-09/vocab/applicator",
    "https://json-schema.org/draft/2019-09/vocab/validation",
    "https://json-schema.org/draft/2019-09/vocab/meta-data",
    "https://json-schema.org/draft/2019-09/vocab/format",
    "https://json-schema.org/draft/2019-09/vocab/content",
};
constexpr std::string_view kVocabularies2020[] = {
    "https://json-schema.org/draft/2020-12/vocab/core",
    "https://json-schema.org/draft/2020-12/vocab/applicator",
    "https://json-schema.org/draft/2020-12/vocab/unevaluated",
    "https://json-schema.org/draft/2020-12/vocab/validation",
    "https://json-schema.org/draft/2020-12/vocab/meta-data",
    "https://json-schema.org/draft/2020-12/vocab/format-annotation",
    "https://json-schema.org/draft/2020-12/vocab/content",
};

// Removes at most one trailing '#': "a#" becomes "a" and "a##" becomes "a#". An empty string stays
// empty.
std::string_view strip_empty_fragment(std::string_view uri) {
  if (!uri.empty() && uri.back() == '#') uri.remove_suffix(1);
  return uri;
}

std::string describe_kind(const json::Value& v) { return std::string(kind_name(v)); }

// validation is false only when a registered meta-schema's "$vocabulary" leaves out the validation
// vocabulary. fill then skips every assertion keyword and keeps the applicators.
struct DialectInfo {
  Dialect dialect = Dialect::Draft2020_12;
  bool validation = true;  // the validation vocabulary is on
};

// What indexing learnt about one schema location.
struct Location {
  std::uint32_t resource = 0;
  std::string base;
  DialectInfo dialect;
  std::string pointer;  // from the document's root, for messages
  std::uint32_t document = 0;
};

// The anchors map also holds dynamic anchors, so a plain "$ref" can reach them. used is set when a
// node of this resource is compiled. anchors_compiled makes finish compile each resource's dynamic
// anchors at most once.
struct ResourceInfo {
  std::string uri;
  const json::Value* root = nullptr;
  std::string root_pointer;
  std::uint32_t document = 0;
  DialectInfo dialect;
  std::map<std::string, const json::Value*, std::less<>> anchors;
  std::map<std::string, const json::Value*, std::less<>> dynamic_anchors;
  bool recursive_anchor = false;
  bool used = false;             // some node of it is compiled
  bool anchors_compiled = false;
};

// Entry 0 is always the root schema, and the others are registered documents in the order
// references loaded them.
struct DocumentInfo {
  std::string uri;  // as registered; the root schema's is kRootBase
  const json::Value* root = nullptr;
};

enum class RefKind : std::uint8_t { Static, Dynamic };

// A reference whose target is compiled later, in finish. node is the index of the referring node
// in prog_.nodes.
struct PendingRef {
  std::uint32_t node;
  RefKind kind;
  const json::Value* target;
};

// Fills one Program and is used for a single compile. The order is: index the root document,
// compile the root node, then drain references in finish. Lookups by value pointer depend on the
// schema copy and the registered documents outliving the Compiler.
class Compiler {
 public:
  Compiler(const CompileOptions& options, Program& program) : options_(options), prog_(program) {}

  // Indexing must come before node_for, because node_for refuses any value that has no recorded
  // Location.
  std::expected<void, SchemaError> run(std::shared_ptr<const json::Value> root) {
    prog_.documents.push_back(root);
    documents_.push_back({std::string(kRootBase), root.get()});
    DialectInfo dialect{options_.default_dialect, true};
    // A root "$schema" that is not a string is refused. A missing one leaves the dialect from the
    // options in force.
    if (const json::Value* s = root->get("$schema"); s && s->is_string()) {
      auto d = resolve_dialect(s->as_string(), "", 0);
      if (!d) return std::unexpected(d.error());
      dialect = *d;
    } else if (s) {
      return std::unexpected(SchemaError{"(root): expected a URI string, found " + describe_kind(*s) + " ($schema)"});
    }
    // Kept as the default for registered documents that name no dialect of their own.
    root_dialect_ = dialect;
    prog_.dialect = dialect.dialect;
    if (auto r = index_document(0, dialect); !r) return r;
    auto root_node = node_for(root.get());
    if (!root_node) return std::unexpected(root_node.error());
    prog_.root = *root_node;
    return finish();
  }

 private:
  const CompileOptions& options_;
  Program& prog_;
  DialectInfo root_dialect_;
  std::vector<DocumentInfo> documents_;
  std::vector<ResourceInfo> resources_;
  std::unordered_map<std::string, std::uint32_t> resource_by_uri_;
  std::unordered_map<const json::Value*, Location> locations_;
  std::unordered_map<const json::Value*, std::uint32_t> node_of_;
  std::vector<PendingRef> pending_;
  bool has_dynamic_ = false;

  // In the root document a location is its bare pointer, or "(root)" when the pointer is empty. In
  // any other document it is the URI, '#' and the pointer, so the root there reads "uri#".
  static std::string where(const Location& loc, const DocumentInfo& doc, bool root_doc) {
    std::string p = loc.pointer.empty() ? "(root)" : loc.pointer;
    if (root_doc) return p;
    return doc.uri + "#" + loc.pointer;
  }
  // Gives messages like "/properties/a: expected a number, found string (minimum)".
  SchemaError error_at(const Location& loc, std::string_view keyword, std::string_view what) const {
    return SchemaError{where(loc, documents_[loc.document], loc.document == 0) + ": " + std::string(what) + " (" +
                       std::string(keyword) + ")"};
  }

  // --- Dialects -------------------------------------------------------------------------------

  std::expected<DialectInfo, SchemaError> resolve_dialect(std::string_view uri, std::string_view where,
                                                          int hops) {
    // Known dialect URIs are checked first. Otherwise a registered meta-schema is followed through
    // its own "$schema" until a known dialect is reached.
    std::string_view plain = strip_empty_fragment(uri);
    for (const KnownDialect& k : kKnownDialects) {
      if (k.uri == plain) return DialectInfo{k.dialect, true};
    }
    auto unknown = [&] {
      return std::unexpected(SchemaError{std::string(where.empty() ? "(root)" : where) + ": unknown dialect \"" +
                                         std::string(uri) + "\" ($schema)"});
    };
    // A meta-schema registered in advance: its own "$schema" gives the dialect, its
    // "$vocabulary" the vocabularies in force.
    const json::Value* meta = options_.documents ? options_.documents->find(plain) : nullptr;
    // More than 8 hops between meta-schemas counts as unknown, which ends any loop of meta-schemas
    // that name each other.
    if (!meta || !meta->is_object() || hops > 8) return unknown();
    const json::Value* parent = meta->get("$schema");
    // A meta-schema that names itself is refused at once, without spending hops.
    if (!parent || !parent->is_string() || strip_empty_fragment(parent->as_string()) == plain) return unknown();
    auto base = resolve_dialect(parent->as_string(), where, hops + 1);
    if (!base) return base;
    DialectInfo info = *base;
    const json::Value* vocab = meta->get("$vocabulary");
    // "$vocabulary" only counts when the chain ends at 2019-09 or later. Once present, assertions
    // stay off unless the validation vocabulary is listed, and listing it with either true or
    // false turns them on.
    if (vocab && vocab->is_object() && info.dialect >= Dialect::Draft2019_09) {
      bool is2019 = info.dialect == Dialect::Draft2019_09;
      info.validation = false;
      for (const auto& [name, required] : vocab->as_object()) {
        bool known = false;
        if (is2019) {
          known = std::find(std::begin(kVocabularies2019), std::end(kVocabularies2019), name) !=
                  std::end(kVocabularies2019);
        } else {
          known = std::find(std::begin(kVocabularies2020), std::end(kVocabularies2020), name) !=
                  std::end(kVocabularies2020);
        }
        if (known && name.ends_with("/vocab/validation")) info.validation = true;
        // An unknown vocabulary marked false is ignored. One marked true makes the schema fail to
        // compile.
        if (!known && required.is_bool() && required.as_bool()) {
          return std::unexpected(SchemaError{std::string(where.empty() ? "(root)" : where) +
                                             ": unsupported required vocabulary \"" + name + "\" ($vocabulary)"});
        }
      }
    }
    return info;
  }

  // --- Indexing -------------------------------------------------------------------------------

  std::expected<void, SchemaError> index_document(std::uint32_t doc, DialectInfo dialect) {
    // The document root is registered as a resource under the document's URI before the walk, so a
    // root "$id" can alias it.
    const DocumentInfo& d = documents_[doc];
    std::uint32_t r = add_resource(d.uri, d.root, "", doc, dialect);
    std::string pointer;
    return index(*d.root, d.uri, r, dialect, doc, pointer, 0, true);
  }

  // resources_ and prog_.resources grow together, so a resource has the same index in both.
  std::uint32_t add_resource(const std::string& uri, const json::Value* root, const std::string& pointer,
                             std::uint32_t doc, DialectInfo dialect) {
    ResourceInfo info;
    info.uri = uri;
    info.root = root;
    info.root_pointer = pointer;
    info.document = doc;
    info.dialect = dialect;
    resources_.push_back(std::move(info));
    prog_.resources.push_back({uri, kNone, false, {}});
    auto r = static_cast<std::uint32_t>(resources_.size() - 1);
    // emplace leaves an existing entry alone, so a URI keeps the first resource registered under
    // it.
    resource_by_uri_.emplace(uri, r);
    return r;
  }

  Location location_of(std::uint32_t r, std::string base, DialectInfo dialect, std::uint32_t doc,
                       const std::string& pointer) const {
    return Location{r, std::move(base), dialect, pointer, doc};
  }

  // Records a Location for every schema reachable through keywords that hold schemas in the
  // current dialect. One pointer string is shared down the walk: it is extended before each child
  // and cut back afterwards.
  std::expected<void, SchemaError> index(const json::Value& v, std::string base, std::uint32_t resource,
                                         DialectInfo dialect, std::uint32_t doc, std::string& pointer, int depth,
                                         bool document_root) {
    // A value already indexed keeps the context it was first reached in, and it is not walked a
    // second time.
    if (locations_.contains(&v)) return {};
    Location here = location_of(resource, base, dialect, doc, pointer);
    // depth counts JSON levels from where this walk started, so the limit of 256 is checked
    // against that count.
    if (depth > kMaxSchemaDepth) {
      return std::unexpected(error_at(here, "nesting", "schema nested more than 256 levels deep"));
    }
    // Only booleans are recorded among non-objects. A number or string in a schema position gets
    // no Location, and child later reports it as not a schema.
    if (!v.is_object()) {
      if (v.is_bool()) locations_.emplace(&v, std::move(here));
      return {};
    }
    const json::Object& o = v.as_object();
    const bool has_ref = o.contains("$ref");
    const char* id_key = dialect.dialect == Dialect::Draft4 ? "id" : "$id";
    const json::Value* id = o.find(id_key);
    // Up to draft 7 an "$id" beside "$ref" is ignored, in line with "$ref" making its siblings not
    // count.
    bool id_counts = id && id->is_string() && !(dialect.dialect <= Dialect::Draft7 && has_ref);

    // An embedded resource may name its own dialect.
    if (const json::Value* s = o.find("$schema"); s && s->is_string() && !document_root && id_counts &&
                                                   dialect.dialect >= Dialect::Draft2019_09) {
      auto d = resolve_dialect(s->as_string(), where(here, documents_[doc], doc == 0), 0);
      if (!d) return std::unexpected(d.error());
      dialect = *d;
      here.dialect = dialect;
    }

    if (id_counts) {
      const std::string& text = id->as_string();
      std::string absolute = resolve_uri(base, text);
      SplitUri split = split_fragment(absolute);
      std::string uri(split.resource);
      // Up to draft 7 an id such as "#foo" only names an anchor in the current resource; it does
      // not start a new resource.
      if (dialect.dialect <= Dialect::Draft7 && !text.empty() && text[0] == '#') {
        // A plain-name fragment: an anchor in the current resource.
        if (!split.fragment.empty()) resources_[resource].anchors.emplace(std::string(split.fragment), &v);
      } else {
        // From 2019-09 on an "$id" may not carry a fragment. An id ending in a bare '#' leaves the
        // fragment empty and passes.
        if (dialect.dialect >= Dialect::Draft2019_09 && !split.fragment.empty()) {
          return std::unexpected(error_at(here, id_key, "expected a URI without a fragment"));
        }
        // An "$id" on a document root, or one that repeats the current resource's URI, only adds
        // another URI for the same resource.
        if (document_root || uri == resources_[resource].uri) {
          // The document's own name for itself: one more URI for the same resource.
          resource_by_uri_.emplace(uri, resource);
        } else if (auto it = resource_by_uri_.find(uri); it != resource_by_uri_.end()) {
          // The same URI on a different subschema is an error. Reaching the same value again just
          // reuses its resource.
          if (resources_[it->second].root != &v) {
            return std::unexpected(error_at(here, id_key, "duplicate resource URI \"" + uri + "\""));
          }
          resource = it->second;
        } else {
          resource = add_resource(uri, &v, pointer, doc, dialect);
        }
        resources_[resource].dialect = dialect;
        base = uri;
        here.resource = resource;
        here.base = base;
        // Up to draft 7 an id like "other.json#foo" also records "foo" as an anchor in the new
        // resource.
        if (dialect.dialect <= Dialect::Draft7 && !split.fragment.empty()) {
          resources_[resource].anchors.emplace(std::string(split.fragment), &v);
        }
      }
    }

    if (dialect.dialect >= Dialect::Draft2019_09) {
      if (const json::Value* a = o.find("$anchor"); a && a->is_string()) {
        resources_[resource].anchors.emplace(a->as_string(), &v);
      }
      if (dialect.dialect == Dialect::Draft2020_12) {
        // A dynamic anchor goes into both maps, so a plain "$ref" and a "$dynamicRef" can both
        // find it by name.
        if (const json::Value* a = o.find("$dynamicAnchor"); a && a->is_string()) {
          resources_[resource].anchors.emplace(a->as_string(), &v);
          resources_[resource].dynamic_anchors.emplace(a->as_string(), &v);
        }
      } else if (const json::Value* a = o.find("$recursiveAnchor");
                 a && a->is_bool() && a->as_bool() && resources_[resource].root == &v) {
        resources_[resource].recursive_anchor = true;
      }
    }
    // Stored after "$id" and "$schema" have been applied, so the children below inherit the
    // updated base, resource and dialect.
    locations_.emplace(&v, here);

    const Dialect d = dialect.dialect;
    // Adds one pointer token and one level of depth, then restores the pointer even when the child
    // fails.
    auto sub = [&](std::string_view key, const json::Value& child) -> std::expected<void, SchemaError> {
      std::size_t mark = pointer.size();
      append_pointer_token(pointer, key);
      auto r = index(child, base, resource, dialect, doc, pointer, depth + 1, false);
      pointer.resize(mark);
      return r;
    };
    // For keyword-plus-name or keyword-plus-index children such as /allOf/0, so it adds two tokens
    // and two levels.
    auto sub2 = [&](std::string_view key, std::string_view key2,
                    const json::Value& child) -> std::expected<void, SchemaError> {
      std::size_t mark = pointer.size();
      append_pointer_token(pointer, key);
      append_pointer_token(pointer, key2);
      auto r = index(child, base, resource, dialect, doc, pointer, depth + 2, false);
      pointer.resize(mark);
      return r;
    };
    for (const auto& [key, child] : o) {
      std::expected<void, SchemaError> r;
      // Keywords whose value is one schema in this dialect. A non-array "items" is a single schema
      // in every dialect.
      if (key == "additionalProperties" || key == "not" ||
          (key == "additionalItems" && d <= Dialect::Draft2019_09) ||
          ((key == "contains" || key == "propertyNames") && d >= Dialect::Draft6) ||
          ((key == "if" || key == "then" || key == "else") && d >= Dialect::Draft7) ||
          ((key == "unevaluatedItems" || key == "unevaluatedProperties") && d >= Dialect::Draft2019_09) ||
          (key == "items" && !child.is_array())) {
        r = sub(key, child);
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf" ||
                 (key == "items" && d <= Dialect::Draft2019_09) ||
                 (key == "prefixItems" && d == Dialect::Draft2020_12)) {
        if (child.is_array()) {
          const auto& a = child.as_array();
          // Stops at the first failing element because the loop condition tests r.
          for (std::size_t i = 0; i < a.size() && r; ++i) r = sub2(key, std::to_string(i), a[i]);
        }
      } else if (key == "properties" || key == "patternProperties" || key == "definitions" ||
                 ((key == "$defs" || key == "dependentSchemas") && d >= Dialect::Draft2019_09) ||
                 (key == "dependencies" && d <= Dialect::Draft7)) {
        if (child.is_object()) {
          for (const auto& [name, s] : child.as_object()) {
            // Up to draft 7 an array under "dependencies" is a list of property names rather than
            // a schema, so it is not walked.
            if (key == "dependencies" && s.is_array()) continue;
            r = sub2(key, name, s);
            if (!r) break;
          }
        }
      }
      if (!r) return r;
    }
    return {};
  }

  // --- References -----------------------------------------------------------------------------

  // Loads a registered document not indexed yet; false when there is none under `uri`.
  std::expected<bool, SchemaError> load_document(std::string_view uri) {
    // Lookup uses the registered URI exactly. A document already indexed under another URI is not
    // loaded twice, so the caller still finds nothing under this URI.
    if (!options_.documents) return false;
    auto it = options_.documents->all().find(uri);
    if (it == options_.documents->all().end()) return false;
    for (const DocumentInfo& d : documents_) {
      if (d.root == it->second.get()) return false;  // indexed already, under another URI
    }
    prog_.documents.push_back(it->second);
    documents_.push_back({it->first, it->second.get()});
    auto doc = static_cast<std::uint32_t>(documents_.size() - 1);
    // A loaded document without "$schema" takes the root schema's dialect, not the default from
    // the options.
    DialectInfo dialect = root_dialect_;
    if (const json::Value* s = it->second->get("$schema"); s && s->is_string()) {
      auto d = resolve_dialect(s->as_string(), it->first, 0);
      if (!d) return std::unexpected(d.error());
      dialect = *d;
    }
    auto r = index_document(doc, dialect);
    if (!r) return std::unexpected(r.error());
    return true;
  }

  std::expected<const json::Value*, SchemaError> resolve_reference(const Location& from, std::string_view keyword,
                                                                   const std::string& reference,
                                                                   std::string* fragment_out = nullptr) {
    // The reference is resolved against the base of the location that holds it. A resource that is
    // not known yet may come from a registered document, which is loaded and indexed on demand.
    std::string absolute = resolve_uri(from.base, reference);
    SplitUri split = split_fragment(absolute);
    std::string uri(split.resource);
    auto nowhere = [&] {
      return std::unexpected(error_at(from, keyword, "reference \"" + reference + "\" resolves nowhere"));
    };
    auto it = resource_by_uri_.find(uri);
    if (it == resource_by_uri_.end()) {
      auto loaded = load_document(uri);
      if (!loaded) return std::unexpected(loaded.error());
      it = resource_by_uri_.find(uri);
      if (it == resource_by_uri_.end()) return nowhere();
    }
    std::uint32_t r = it->second;
    const ResourceInfo& res = resources_[r];
    // After percent-decoding, an empty fragment means the resource root, one starting with '/' is
    // a JSON pointer, and anything else is an anchor name.
    std::string fragment = percent_decode(split.fragment);
    if (fragment_out) *fragment_out = fragment;
    const json::Value* target = res.root;
    if (fragment.empty()) return target;
    if (fragment[0] != '/') {
      auto a = res.anchors.find(fragment);
      if (a == res.anchors.end()) return nowhere();
      return a->second;
    }
    auto tokens = parse_pointer(fragment);
    if (!tokens) return nowhere();
    for (const std::string& t : *tokens) {
      if (target->is_object()) {
        target = target->get(t);
      } else if (target->is_array()) {
        const auto& a = target->as_array();
        std::size_t i = 0;
        // An array token must be plain decimal with no leading zero (except "0") and fewer than 10
        // characters, which keeps stoul in range. So "01" misses, and "2" reaches the third item
        // only when the array has one.
        bool digits = !t.empty() && t.size() < 10 && (t == "0" || t[0] != '0');
        for (char c : t) digits = digits && c >= '0' && c <= '9';
        if (digits) i = std::stoul(t);
        target = digits && i < a.size() ? &a[i] : nullptr;
      } else {
        target = nullptr;
      }
      if (!target) return nowhere();
    }
    // Pointers may walk through any values, but they must end on an object or a boolean.
    if (!target->is_object() && !target->is_bool()) {
      return std::unexpected(error_at(from, keyword, "reference \"" + reference + "\" does not lead to a schema"));
    }
    // For example, "#/$defs/x" in a draft 4 schema is reached here, because draft 4 indexing does
    // not walk "$defs". The target is then indexed from depth 0 with its pointer rebuilt from the
    // resource's root pointer.
    if (!locations_.contains(target)) {
      // A location no schema keyword leads to (inside an unknown keyword, say): index it as a
      // schema of the resource it sits in.
      std::string pointer = res.root_pointer + fragment;
      auto ix = index(*target, res.uri, r, res.dialect, res.document, pointer, 0, false);
      if (!ix) return std::unexpected(ix.error());
    }
    return target;
  }

  // --- Compiling ------------------------------------------------------------------------------

  std::expected<void, SchemaError> finish() {
    // A work list instead of recursion. Compiling a reference target may queue more references.
    // Dynamic anchors of newly used resources may mark yet more resources used. The loop ends when
    // a pass adds nothing and nothing is queued.
    while (true) {
      while (!pending_.empty()) {
        PendingRef p = pending_.back();
        pending_.pop_back();
        auto t = node_for(p.target);
        if (!t) return std::unexpected(t.error());
        if (p.kind == RefKind::Static) {
          // A Static entry fills ref and a Dynamic entry fills dynamic_ref; both come from the
          // same queue.
          prog_.nodes[p.node].ref = *t;
        } else {
          prog_.nodes[p.node].dynamic_ref = *t;
        }
      }
      // Without any dynamic reference, dynamic anchors are never compiled.
      if (!has_dynamic_) return {};
      // Dynamic references may land on any anchor of any resource that evaluation can enter.
      bool progress = false;
      for (std::size_t r = 0; r < resources_.size(); ++r) {
        if (!resources_[r].used || resources_[r].anchors_compiled) continue;
        resources_[r].anchors_compiled = true;
        progress = true;
        for (const auto& [name, value] : resources_[r].dynamic_anchors) {
          auto t = node_for(value);
          if (!t) return std::unexpected(t.error());
          prog_.resources[r].dynamic_anchors.emplace_back(name, *t);
        }
        // For a recursive anchor, the resource's root node is where "$recursiveRef" may land
        // during evaluation.
        if (resources_[r].recursive_anchor) {
          auto t = node_for(resources_[r].root);
          if (!t) return std::unexpected(t.error());
          prog_.resources[r].root_node = *t;
          prog_.resources[r].recursive_anchor = true;
        }
      }
      if (!progress && pending_.empty()) return {};
    }
  }

  // Memoized by value address, so each schema location becomes exactly one node and repeated
  // references share it.
  std::expected<std::uint32_t, SchemaError> node_for(const json::Value* v) {
    if (auto it = node_of_.find(v); it != node_of_.end()) return it->second;
    auto loc_it = locations_.find(v);
    if (loc_it == locations_.end()) {
      // Only a referenced document whose root is not a schema gets here.
      return std::unexpected(SchemaError{"(root): a reference leads to a document that is not a schema ($ref)"});
    }
    const Location loc = loc_it->second;
    // The slot and the memo entry are reserved before fill. Nested child compiles then see this
    // index, and the node is built in a local because nested compiles may grow prog_.nodes while
    // fill runs.
    auto index = static_cast<std::uint32_t>(prog_.nodes.size());
    prog_.nodes.emplace_back();
    node_of_.emplace(v, index);
    // Marks the resource as reachable, so finish will compile its dynamic anchors.
    resources_[loc.resource].used = true;
    Node n;
    n.dialect = loc.dialect.dialect;
    n.resource = loc.resource;
    if (v->is_bool()) {
      n.form = v->as_bool() ? Node::Form::True : Node::Form::False;
    } else {
      auto r = fill(n, v->as_object(), loc, index);
      if (!r) return std::unexpected(r.error());
    }
    prog_.nodes[index] = std::move(n);
    return index;
  }

  // Checks that the value is an object or a boolean, indexes it if no earlier walk did, then
  // compiles it. name adds a property name or array index to the message and pointer.
  std::expected<std::uint32_t, SchemaError> child(const Location& loc, const json::Value& v, std::string_view keyword,
                                                  std::string_view name = {}) {
    if (!v.is_object() && !v.is_bool()) {
      std::string what = "expected a schema (an object or a boolean)";
      if (!name.empty()) what += " for \"" + std::string(name) + "\"";
      return std::unexpected(error_at(loc, keyword, what + ", found " + describe_kind(v)));
    }
    if (!locations_.contains(&v)) {
      // A subschema that indexing did not visit: under a keyword of another dialect. Index it
      // in this location's context.
      std::string pointer = loc.pointer;
      // The pointer is rebuilt as the parent's pointer plus keyword and name, so messages from
      // inside this subschema still say where it sits.
      append_pointer_token(pointer, keyword);
      if (!name.empty()) append_pointer_token(pointer, name);
      auto ix = index(v, loc.base, loc.resource, loc.dialect, loc.document, pointer, 0, false);
      if (!ix) return std::unexpected(ix.error());
    }
    return node_for(&v);
  }

  std::expected<std::vector<std::uint32_t>, SchemaError> children(const Location& loc, const json::Value& v,
                                                                   std::string_view keyword, bool non_empty) {
    // allOf, anyOf, oneOf and prefixItems ask for a non-empty array. The array form of "items" in
    // older drafts may be empty.
    if (!v.is_array() || (non_empty && v.as_array().empty())) {
      return std::unexpected(error_at(loc, keyword, std::string("expected ") + (non_empty ? "a non-empty" : "an") +
                                                        " array of schemas, found " + describe_kind(v)));
    }
    std::vector<std::uint32_t> out;
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto c = child(loc, a[i], keyword, std::to_string(i));
      if (!c) return std::unexpected(c.error());
      out.push_back(*c);
    }
    return out;
  }

  // Whole-valued floats such as 2.0 are accepted except in draft 4, while 2.5 and negatives are
  // refused. Values from 1.8e19 up saturate to UINT64_MAX, which keeps the cast within uint64's
  // range.
  std::expected<std::uint64_t, SchemaError> count(const Location& loc, const json::Value& v, std::string_view keyword) {
    if (v.is_u64()) return v.as_u64();
    if (v.is_f64() && loc.dialect.dialect != Dialect::Draft4 && v.as_f64() >= 0 && is_integral(v)) {
      double d = v.as_f64();
      return d >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(d);
    }
    return std::unexpected(error_at(loc, keyword, "expected a non-negative integer, found " +
                                                       (v.is_number() ? number_text(v) : describe_kind(v))));
  }

  // Each pattern is compiled once here, and the node keeps its index into prog_.patterns.
  std::expected<std::uint32_t, SchemaError> pattern(const Location& loc, const std::string& source,
                                                    std::string_view keyword) {
    auto p = Pattern::compile(source);
    if (!p) {
      return std::unexpected(
          error_at(loc, keyword, "invalid regular expression \"" + source + "\": " + p.error()));
    }
    prog_.patterns.push_back(std::move(*p));
    return static_cast<std::uint32_t>(prog_.patterns.size() - 1);
  }

  // An empty array passes and gives an empty list. Any item that is not a string is refused.
  std::expected<std::vector<std::string>, SchemaError> names(const Location& loc, const json::Value& v,
                                                            std::string_view keyword) {
    if (!v.is_array()) {
      return std::unexpected(error_at(loc, keyword, "expected an array of property names, found " + describe_kind(v)));
    }
    std::vector<std::string> out;
    for (const auto& x : v.as_array()) {
      if (!x.is_string()) {
        return std::unexpected(
            error_at(loc, keyword, "expected an array of property names, found an item that is " + describe_kind(x)));
      }
      out.push_back(x.as_string());
    }
    return out;
  }

  // References are handled first. Up to draft 7 "$ref" ends the node there. Assertions come next,
  // only while the validation vocabulary is on, and applicators are compiled in every case.
  std::expected<void, SchemaError> fill(Node& n, const json::Object& o, const Location& loc, std::uint32_t self) {
    const Dialect d = loc.dialect.dialect;
    const bool validation = loc.dialect.validation;
// Evaluates expr once and returns its error moved out when it failed.
#define ZJS_TRY(var, expr)                                  \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var).error())

    if (const json::Value* ref = o.find("$ref")) {
      if (!ref->is_string()) {
        return std::unexpected(error_at(loc, "$ref", "expected a URI reference string, found " + describe_kind(*ref)));
      }
      ZJS_TRY(target, resolve_reference(loc, "$ref", ref->as_string()));
      // The target is queued rather than compiled here, so chains and cycles of references never
      // nest node_for calls.
      pending_.push_back({self, RefKind::Static, *target});
      // Up to draft 7 a reference stands for the whole schema: its siblings do not count.
      if (d <= Dialect::Draft7) return {};
    }
    if (d == Dialect::Draft2020_12) {
      if (const json::Value* ref = o.find("$dynamicRef")) {
        if (!ref->is_string()) {
          return std::unexpected(
              error_at(loc, "$dynamicRef", "expected a URI reference string, found " + describe_kind(*ref)));
        }
        std::string fragment;
        ZJS_TRY(target, resolve_reference(loc, "$dynamicRef", ref->as_string(), &fragment));
        pending_.push_back({self, RefKind::Dynamic, *target});
        // Dynamic only when the static target is itself the dynamic anchor of that name.
        if (!fragment.empty() && fragment[0] != '/') {
          auto rit = locations_.find(*target);
          const ResourceInfo& res = resources_[rit->second.resource];
          auto a = res.dynamic_anchors.find(fragment);
          if (a != res.dynamic_anchors.end() && a->second == *target) {
            n.dynamic = true;
            n.dynamic_anchor = fragment;
            has_dynamic_ = true;
          }
        }
      }
    } else if (d == Dialect::Draft2019_09) {
      if (const json::Value* ref = o.find("$recursiveRef")) {
        if (!ref->is_string()) {
          return std::unexpected(
              error_at(loc, "$recursiveRef", "expected a URI reference string, found " + describe_kind(*ref)));
        }
        ZJS_TRY(target, resolve_reference(loc, "$recursiveRef", ref->as_string()));
        pending_.push_back({self, RefKind::Dynamic, *target});
        auto rit = locations_.find(*target);
        const ResourceInfo& res = resources_[rit->second.resource];
        // "$recursiveRef" becomes dynamic only when it lands on a resource root that has
        // "$recursiveAnchor": true. Otherwise the queued target is used as a static one.
        if (res.recursive_anchor && res.root == *target) {
          n.dynamic = true;
          n.recursive = true;
          has_dynamic_ = true;
        }
      }
    }

    // Assertions of the validation vocabulary.
    if (validation) {
      if (const json::Value* t = o.find("type")) {
        // Each name maps to one bit, and an unknown name gives 0. ["string", "number"] ORs two
        // bits, while [], ["strng"] and ["string", 1] are all refused.
        auto bit = [](std::string_view s) -> std::uint8_t {
          if (s == "null") return detail::kTypeNull;
          if (s == "boolean") return detail::kTypeBoolean;
          if (s == "object") return detail::kTypeObject;
          if (s == "array") return detail::kTypeArray;
          if (s == "number") return detail::kTypeNumber;
          if (s == "string") return detail::kTypeString;
          if (s == "integer") return detail::kTypeInteger;
          return 0;
        };
        auto bad = [&] {
          return std::unexpected(error_at(loc, "type", "expected a type name or an array of type names, found " +
                                                           (t->is_number() ? number_text(*t) : describe_kind(*t))));
        };
        if (t->is_string()) {
          n.types = bit(t->as_string());
          if (!n.types) return bad();
        } else if (t->is_array() && !t->as_array().empty()) {
          for (const auto& x : t->as_array()) {
            std::uint8_t b = x.is_string() ? bit(x.as_string()) : 0;
            if (!b) return bad();
            n.types |= b;
          }
        } else {
          return bad();
        }
      }
      if (const json::Value* e = o.find("enum")) {
        if (!e->is_array()) return std::unexpected(error_at(loc, "enum", "expected an array, found " + describe_kind(*e)));
        // Points into the schema value, which stays valid because prog_.documents holds every
        // document.
        n.enum_values = &e->as_array();
      }
      // A missing "const" leaves a null pointer, whereas "const": null gives a pointer to a null
      // value.
      if (d >= Dialect::Draft6) n.const_value = o.find("const");

      // Gives null when the keyword is absent and refuses any value that is not a number.
      auto number = [&](std::string_view key) -> std::expected<const json::Value*, SchemaError> {
        const json::Value* v = o.find(key);
        if (v && !v->is_number()) {
          return std::unexpected(error_at(loc, key, "expected a number, found " + describe_kind(*v)));
        }
        return v;
      };
      ZJS_TRY(minimum, number("minimum"));
      ZJS_TRY(maximum, number("maximum"));
      n.minimum = *minimum;
      n.maximum = *maximum;
      // With {"minimum": 5, "exclusiveMinimum": true}, exclusive_minimum becomes 5 and minimum is
      // cleared. A false flag, or a flag with no bound beside it, changes nothing.
      if (d == Dialect::Draft4) {
        // Draft 4 spells exclusive bounds as a flag on minimum and maximum.
        for (auto [key, bound, exclusive] :
             {std::tuple{"exclusiveMinimum", &n.minimum, &n.exclusive_minimum},
              std::tuple{"exclusiveMaximum", &n.maximum, &n.exclusive_maximum}}) {
          const json::Value* flag = o.find(key);
          if (!flag) continue;
          if (!flag->is_bool()) {
            return std::unexpected(error_at(loc, key, "expected a boolean, found " + describe_kind(*flag)));
          }
          if (flag->as_bool() && *bound) {
            *exclusive = *bound;
            *bound = nullptr;
          }
        }
      } else {
        ZJS_TRY(xmin, number("exclusiveMinimum"));
        ZJS_TRY(xmax, number("exclusiveMaximum"));
        n.exclusive_minimum = *xmin;
        n.exclusive_maximum = *xmax;
      }
      ZJS_TRY(multiple, number("multipleOf"));
      if (*multiple) {
        // A value whose decimal form is negative or has no digits is refused with "above 0".
        Decimal dec = to_decimal(**multiple);
        if (dec.digits.empty() || dec.negative) {
          return std::unexpected(error_at(loc, "multipleOf", "expected a number above 0, found " + number_text(**multiple)));
        }
        n.multiple_of = *multiple;
        n.multiple_of_decimal = std::move(dec);
      }

      auto opt_count = [&](std::string_view key, std::optional<std::uint64_t>& out) -> std::expected<void, SchemaError> {
        if (const json::Value* v = o.find(key)) {
          auto c = count(loc, *v, key);
          if (!c) return std::unexpected(c.error());
          out = *c;
        }
        return {};
      };
      for (auto [key, field] : {std::pair{"minLength", &n.min_length}, std::pair{"maxLength", &n.max_length},
                                std::pair{"minItems", &n.min_items}, std::pair{"maxItems", &n.max_items},
                                std::pair{"minProperties", &n.min_properties},
                                std::pair{"maxProperties", &n.max_properties}}) {
        if (auto r = opt_count(key, *field); !r) return r;
      }
      if (d >= Dialect::Draft2019_09) {
        if (auto r = opt_count("minContains", n.min_contains); !r) return r;
        if (auto r = opt_count("maxContains", n.max_contains); !r) return r;
      }
      if (const json::Value* p = o.find("pattern")) {
        if (!p->is_string()) {
          return std::unexpected(error_at(loc, "pattern", "expected a string, found " + describe_kind(*p)));
        }
        ZJS_TRY(pi, pattern(loc, p->as_string(), "pattern"));
        n.pattern = *pi;
      }
      if (const json::Value* u = o.find("uniqueItems")) {
        if (!u->is_bool()) return std::unexpected(error_at(loc, "uniqueItems", "expected a boolean, found " + describe_kind(*u)));
        n.unique_items = u->as_bool();
      }
      // Each name must be a string; an empty list is allowed.
      if (const json::Value* r = o.find("required")) {
        ZJS_TRY(list, names(loc, *r, "required"));
        n.required = std::move(*list);
      }
      if (d >= Dialect::Draft2019_09) {
        if (const json::Value* dr = o.find("dependentRequired")) {
          if (!dr->is_object()) {
            return std::unexpected(error_at(loc, "dependentRequired", "expected an object, found " + describe_kind(*dr)));
          }
          for (const auto& [name, list] : dr->as_object()) {
            ZJS_TRY(l, names(loc, list, "dependentRequired"));
            n.dependent_required.emplace_back(name, std::move(*l));
          }
        }
      }
    }

    // Applicators.
    if (d <= Dialect::Draft7) {
      // Both field names are set to "dependencies" so messages name the keyword as written. Array
      // entries become required names only while validation is on, and every other entry must be a
      // schema.
      if (const json::Value* deps = o.find("dependencies")) {
        if (!deps->is_object()) {
          return std::unexpected(error_at(loc, "dependencies", "expected an object, found " + describe_kind(*deps)));
        }
        n.dependencies_keyword = "dependencies";
        n.dependent_schemas_keyword = "dependencies";
        for (const auto& [name, v] : deps->as_object()) {
          if (v.is_array()) {
            ZJS_TRY(l, names(loc, v, "dependencies"));
            if (validation) n.dependent_required.emplace_back(name, std::move(*l));
          } else {
            ZJS_TRY(c, child(loc, v, "dependencies", name));
            n.dependent_schemas.emplace_back(name, *c);
          }
        }
      }
    } else if (const json::Value* ds = o.find("dependentSchemas")) {
      if (!ds->is_object()) {
        return std::unexpected(error_at(loc, "dependentSchemas", "expected an object, found " + describe_kind(*ds)));
      }
      for (const auto& [name, v] : ds->as_object()) {
        ZJS_TRY(c, child(loc, v, "dependentSchemas", name));
        n.dependent_schemas.emplace_back(name, *c);
      }
    }

    for (auto [key, field] : {std::pair{"allOf", &n.all_of}, std::pair{"anyOf", &n.any_of},
                              std::pair{"oneOf", &n.one_of}}) {
      if (const json::Value* v = o.find(key)) {
        ZJS_TRY(list, children(loc, *v, key, true));
        *field = std::move(*list);
      }
    }
    auto single = [&](std::string_view key, std::uint32_t& field) -> std::expected<void, SchemaError> {
      if (const json::Value* v = o.find(key)) {
        auto c = child(loc, *v, key);
        if (!c) return std::unexpected(c.error());
        field = *c;
      }
      return {};
    };
    if (auto r = single("not", n.not_); !r) return r;
    // "then" and "else" are compiled only when "if" is present; otherwise they are ignored.
    if (d >= Dialect::Draft7 && o.contains("if")) {
      if (auto r = single("if", n.if_); !r) return r;
      if (auto r = single("then", n.then_); !r) return r;
      if (auto r = single("else", n.else_); !r) return r;
    }

    // Arrays.
    if (d == Dialect::Draft2020_12) {
      if (const json::Value* p = o.find("prefixItems")) {
        ZJS_TRY(list, children(loc, *p, "prefixItems", true));
        n.prefix = std::move(*list);
      }
      if (const json::Value* it = o.find("items"); it && it->is_array()) {
        return std::unexpected(error_at(loc, "items", "expected a schema, found array (use prefixItems)"));
      }
      if (auto r = single("items", n.items); !r) return r;
    } else if (const json::Value* it = o.find("items")) {
      // In older drafts an "items" array fills prefix and "additionalItems" fills items, with
      // items_keyword recording that name for messages. Without an "items" array,
      // "additionalItems" is not compiled.
      if (it->is_array()) {
        ZJS_TRY(list, children(loc, *it, "items", false));
        n.prefix = std::move(*list);
        if (auto r = single("additionalItems", n.items); !r) return r;
        n.items_keyword = "additionalItems";
      } else if (auto r = single("items", n.items); !r) {
        return r;
      }
    }
    if (d >= Dialect::Draft6) {
      if (auto r = single("contains", n.contains); !r) return r;
      // Only in 2020-12 does "contains" record the indexes it matched.
      n.contains_annotates = d == Dialect::Draft2020_12;
    }
    if (d >= Dialect::Draft2019_09) {
      if (auto r = single("unevaluatedItems", n.unevaluated_items); !r) return r;
      if (auto r = single("unevaluatedProperties", n.unevaluated_properties); !r) return r;
      // collects is set only when an unevaluated keyword is present on this node.
      n.collects = n.unevaluated_items != kNone || n.unevaluated_properties != kNone;
    }

    // Objects.
    if (const json::Value* props = o.find("properties")) {
      if (!props->is_object()) {
        return std::unexpected(error_at(loc, "properties", "expected an object, found " + describe_kind(*props)));
      }
      for (const auto& [name, v] : props->as_object()) {
        ZJS_TRY(c, child(loc, v, "properties", name));
        n.properties.emplace_back(name, *c);  // the object's order is already by name
      }
    }
    if (const json::Value* pp = o.find("patternProperties")) {
      if (!pp->is_object()) {
        return std::unexpected(error_at(loc, "patternProperties", "expected an object, found " + describe_kind(*pp)));
      }
      for (const auto& [source, v] : pp->as_object()) {
        // The pattern is compiled before its subschema, so an invalid regular expression is
        // reported first.
        ZJS_TRY(pi, pattern(loc, source, "patternProperties"));
        ZJS_TRY(c, child(loc, v, "patternProperties", source));
        n.pattern_properties.emplace_back(*pi, *c);
      }
    }
    if (auto r = single("additionalProperties", n.additional_properties); !r) return r;
    if (d >= Dialect::Draft6) {
      if (auto r = single("propertyNames", n.property_names); !r) return r;
    }
#undef ZJS_TRY
    return {};
  }
};

}  // namespace

// One trailing '#' is stripped before the checks, so "urn:x#" is stored as "urn:x", while
// "urn:x#a" is refused. insert_or_assign lets a later add replace an earlier one.
std::expected<void, SchemaError> Documents::add(std::string_view uri, json::Value document) {
  std::string_view plain = strip_empty_fragment(uri);
  if (!has_scheme(plain)) {
    return std::unexpected(SchemaError{"document URI \"" + std::string(uri) + "\" is not absolute"});
  }
  if (split_fragment(plain).has_fragment) {
    return std::unexpected(SchemaError{"document URI \"" + std::string(uri) + "\" has a fragment"});
  }
  documents_.insert_or_assign(std::string(plain), std::make_shared<const json::Value>(std::move(document)));
  return {};
}

// Strips an empty fragment the same way add does, so "uri#" finds the document stored as "uri".
const json::Value* Documents::find(std::string_view uri) const {
  auto it = documents_.find(strip_empty_fragment(uri));
  return it == documents_.end() ? nullptr : it->second.get();
}

std::expected<CompiledSchema, SchemaError> compile(const json::Value& schema, const CompileOptions& options) {
  // The copy below recurses once per level: measure first, without recursion.
  if (json_depth_exceeds(schema, kMaxDocumentDepth)) {
    return std::unexpected(SchemaError{"(root): schema nested more than " + std::to_string(kMaxDocumentDepth) +
                                       " levels deep (nesting)"});
  }
  // The Program is shared by every copy of the resulting CompiledSchema. The Compiler, with all
  // its indexes, is discarded once compile returns.
  auto program = std::make_shared<Program>();
  Compiler compiler(options, *program);
  // The compiler works on its own copy, so the caller's value may be destroyed once compile
  // returns.
  auto r = compiler.run(std::make_shared<const json::Value>(schema));
  if (!r) return std::unexpected(r.error());
  return CompiledSchema(std::move(program));
}

Dialect CompiledSchema::dialect() const { return program_->dialect; }

}  // namespace json::schema
