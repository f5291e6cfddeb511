// Validation: a walk of the compiled nodes over the instance that stops at the first violation.
// Messages are built only where a violation decides the result; inside anyOf, oneOf, not, if,
// contains and propertyNames, failures are expected and are counted, not described.
//
// Evaluated properties and items (for unevaluatedProperties / unevaluatedItems) are collected
// only below a node that has one of those keywords: each node evaluated in place gathers its
// own, and hands them to its parent only when it passes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/schema/schema.h"
#include "json/writer.h"
#include "numbers.h"
#include "pattern.h"
#include "program.h"
#include "uri.h"
#include "utf8.h"

namespace json::schema {
namespace {

using detail::kNone;
using detail::Node;
using detail::Program;

// Nested node evaluations: enough for the reader's 128 levels of instance with a few in-place
// steps per level, small enough for any thread's stack.
constexpr int kMaxEvaluationDepth = 500;
// Node evaluations per validation. Nested applicators over the same value can multiply
// (anyOf of two references to anyOf of two references ...): this turns such a schema's
// exponential walk into a violation after well under a second.
constexpr std::uint64_t kMaxEvaluations = 5'000'000;
// The byte limit on values and strings quoted in messages.
constexpr std::size_t kMaxShownValue = 64;

// One step of the instance location, linked to its parent. Segments live in the callers' stack
// frames, so a chain is valid only during the call that built it. render_path turns the chain into
// a JSON Pointer.
struct PathSegment {
  const PathSegment* parent;
  const std::string* key;  // nullptr for an array index
  std::size_t index;
};

// The dynamic scope as a chain of resources, innermost first. eval adds an entry only when the
// resource changes, so nested nodes of one resource share a single entry.
struct Scope {
  const Scope* parent;
  std::uint32_t resource;
};

// The references being followed, with the instance each was followed at: meeting the same pair
// again means a cycle that never moves into the instance.
struct RefTrail {
  const RefTrail* parent;
  std::uint32_t node;
  const json::Value* instance;
};

// What the subschemas applied in place evaluated, as lists that merging only appends to, so
// that gathering costs time in proportion to the annotations produced, not to the instance's
// size times the number of subschemas.
struct Annotations {
  std::vector<std::uint32_t> properties;  // entry indices of the instance object (repeats allowed)
  bool all_properties = false;            // every property evaluated
  std::size_t items = 0;                  // items [0, items) evaluated
  std::vector<std::uint32_t> item_marks;  // further items evaluated (by contains)

  // Once every property counts as evaluated, single marks add nothing, so they are not stored.
  void mark_property(std::size_t i) {
    if (!all_properties) properties.push_back(static_cast<std::uint32_t>(i));
  }
  void mark_item(std::size_t i) { item_marks.push_back(static_cast<std::uint32_t>(i)); }
  // Takes o's contents. all_properties overrides any list and frees it. Items keep the longer
  // evaluated prefix: merging 2 and 3 gives 3.
  void merge(Annotations&& o) {
    if (o.all_properties) {
      all_properties = true;
      properties = {};
    } else if (!all_properties) {
      append(properties, o.properties);
    }
    items = std::max(items, o.items);
    append(item_marks, o.item_marks);
  }

  // Flags by index for a container of `size`, from a list of marks.
  static std::vector<std::uint8_t> flags(const std::vector<std::uint32_t>& marks, std::size_t size) {
    // Every mark must be below size. Repeated marks simply set the same flag again.
    std::vector<std::uint8_t> out(size, 0);
    for (std::uint32_t i : marks) out[i] = 1;
    return out;
  }

 private:
  // When to is empty, swapping takes over from's buffer instead of copying it. from is then left
  // holding to's empty storage.
  static void append(std::vector<std::uint32_t>& to, std::vector<std::uint32_t>& from) {
    if (to.empty()) {
      to.swap(from);
    } else {
      to.insert(to.end(), from.begin(), from.end());
    }
  }
};

// Collects the chain up to the root, then writes it outermost first. Key "a/b" followed by index 2
// gives "/a~1b/2". A null chain gives "(root)".
std::string render_path(const PathSegment* p) {
  if (!p) return "(root)";
  std::vector<const PathSegment*> chain;
  for (; p; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->key) {
      append_pointer_token(out, *(*it)->key);
    } else {
      out += '/';
      out += std::to_string((*it)->index);
    }
  }
  return out;
}

// Names the set bits in a fixed order joined by " or ". For example, the string and null bits give
// "string or null".
std::string type_names(std::uint8_t types) {
  static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
      {detail::kTypeObject, "object"},   {detail::kTypeArray, "array"},    {detail::kTypeString, "string"},
      {detail::kTypeNumber, "number"},   {detail::kTypeInteger, "integer"}, {detail::kTypeBoolean, "boolean"},
      {detail::kTypeNull, "null"}};
  std::string out;
  for (auto [bit, name] : kNames) {
    if (!(types & bit)) continue;
    if (!out.empty()) out += " or ";
    out += name;
  }
  return out;
}

std::string shown(const json::Value& v) {
  std::string s(v.number_digits());  // a number's digits as written, where a double cannot hold them
  if (s.empty()) s = json::to_string(v);
  // Past the limit, the cut moves back over UTF-8 continuation bytes (10xxxxxx) so that it lands
  // on the first byte of a code point. The added "..." marks the cut.
  if (s.size() > kMaxShownValue) {
    std::size_t cut = kMaxShownValue;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole code points
    s.resize(cut);
    s += "...";
  }
  return s;
}

// Writes s as a JSON string literal, limited to its first kMaxShownValue bytes.
std::string quoted(std::string_view s) {
  std::string out;
  json::write_string(s.size() > kMaxShownValue ? s.substr(0, kMaxShownValue) : s, out);
  return out;
}

// The state of one validation. eval re-enters itself through follow, eval_child and the
// applicators. All these calls share the evaluation count, the quiet depth and the first message,
// so a fresh Evaluator is needed for each validate call.
class Evaluator {
 public:
  explicit Evaluator(const Program& p) : p_(p) {}

  std::string message;
  // Set when validation was given up (a limit, a reference cycle): the instance is then invalid
  // whatever the walk returned, since a given-up branch under "not" would otherwise pass.
  bool gave_up = false;

  // Applies node index to inst and returns whether it passes. When out is non-null, it receives
  // what this node evaluated, and only if the node passes. depth counts the nested evaluations on
  // the current path.
  bool eval(std::uint32_t index, const json::Value& inst, const PathSegment* path, const Scope* scope,
            const RefTrail* trail, Annotations* out, int depth) {
    // After a give-up, every further evaluation fails at once, so the walk unwinds without doing
    // more work.
    if (gave_up) return false;
    if (++evaluations_ > kMaxEvaluations) {
      return give_up(path, "gave up after " + std::to_string(kMaxEvaluations) + " schema evaluations", "limit");
    }
    const Node& n = p_.nodes[index];
    // Boolean schemas return before the depth check. Only schema nodes can hit the depth limit.
    if (n.form == Node::Form::True) return true;
    if (n.form == Node::Form::False) return fail(path, "no value is allowed here", "false schema");
    if (depth > kMaxEvaluationDepth) return give_up(path, "schema evaluation nested too deeply", "$ref");

    // entered lives in this frame. It becomes the scope only when this node's resource differs
    // from the innermost one.
    Scope entered{scope, n.resource};
    if (!scope || scope->resource != n.resource) scope = &entered;

    Annotations local;
    const bool container = inst.is_object() || inst.is_array();
    // Annotations are gathered only for objects and arrays, and only when the parent asks for them
    // or this node collects. Otherwise ann stays null and nothing is recorded.
    Annotations* ann = container && (out || n.collects) ? &local : nullptr;

    // References apply in place and first, so whatever they evaluate joins this node's
    // annotations.
    if (n.ref != kNone && !follow(n.ref, "$ref", inst, path, scope, trail, ann, depth)) return false;
    if (n.dynamic_ref != kNone &&
        !follow(dynamic_target(n, scope), n.recursive || n.dialect == Dialect::Draft2019_09 ? "$recursiveRef" : "$dynamicRef",
                inst, path, scope, trail, ann, depth)) {
      return false;
    }

    if (n.types && !type_matches(n, inst)) {
      return fail(path, "expected " + type_names(n.types) + ", found " + std::string(kind_name(inst)), "type");
    }
    if (n.const_value && !equal_values(*n.const_value, inst)) {
      return fail(path, "expected " + shown(*n.const_value), "const");
    }
    if (n.enum_values) {
      bool found = false;
      for (const auto& e : *n.enum_values) {
        if (equal_values(e, inst)) {
          found = true;
          break;
        }
      }
      if (!found) return fail(path, "expected one of " + shown(json::Value(*n.enum_values)), "enum");
    }

    // Keywords that depend on the kind of value. Null and boolean values have none.
    switch (inst.kind()) {
      case json::Value::Kind::Uint:
      case json::Value::Kind::Int:
      case json::Value::Kind::Float:
        if (!check_number(n, inst, path)) return false;
        break;
      case json::Value::Kind::String:
        if (!check_string(n, inst.as_string(), path)) return false;
        break;
      case json::Value::Kind::Array:
        if (!check_array(n, inst, path, scope, trail, ann, depth)) return false;
        break;
      case json::Value::Kind::Object:
        if (!check_object(n, inst, path, scope, trail, ann, depth)) return false;
        break;
      default:
        break;
    }

    for (std::uint32_t c : n.all_of) {
      if (!eval(c, inst, path, scope, trail, ann, depth + 1)) return false;
    }
    // Raising quiet_ keeps failing branches from writing the message. When annotations are wanted,
    // every branch runs, because each passing branch contributes. Otherwise the first pass ends
    // the loop.
    if (!n.any_of.empty()) {
      bool matched = false;
      ++quiet_;
      for (std::uint32_t c : n.any_of) {
        if (ann) {
          // Every passing branch contributes what it evaluated.
          Annotations branch;
          if (eval(c, inst, path, scope, trail, &branch, depth + 1)) {
            matched = true;
            ann->merge(std::move(branch));
          }
        } else if (eval(c, inst, path, scope, trail, nullptr, depth + 1)) {
          matched = true;
          break;
        }
      }
      --quiet_;
      if (!matched) return fail(path, "expected a value matching at least one of the schemas", "anyOf");
    }
    if (!n.one_of.empty()) {
      std::size_t matches = 0;
      Annotations winner;
      ++quiet_;
      // The loop stops at a second match, since the result is then known. The winner's annotations
      // are merged only when exactly one branch matched.
      for (std::uint32_t c : n.one_of) {
        Annotations branch;
        if (eval(c, inst, path, scope, trail, ann ? &branch : nullptr, depth + 1)) {
          if (++matches > 1) break;
          winner = std::move(branch);
        }
      }
      --quiet_;
      if (matches == 0) return fail(path, "expected a value matching exactly one of the schemas, it matches none", "oneOf");
      if (matches > 1) return fail(path, "expected a value matching exactly one of the schemas, it matches more", "oneOf");
      if (ann) ann->merge(std::move(winner));
    }
    if (n.not_ != kNone) {
      ++quiet_;
      // not passes nullptr, so annotations under it are discarded.
      bool matched = eval(n.not_, inst, path, scope, trail, nullptr, depth + 1);
      --quiet_;
      if (matched) return fail(path, "expected a value not matching the schema", "not");
    }
    if (n.if_ != kNone) {
      Annotations condition;
      ++quiet_;
      // The condition fails quietly, since a failure only selects else. Its annotations count only
      // when it holds.
      bool holds = eval(n.if_, inst, path, scope, trail, ann ? &condition : nullptr, depth + 1);
      --quiet_;
      if (holds) {
        if (ann) ann->merge(std::move(condition));
        if (n.then_ != kNone && !eval(n.then_, inst, path, scope, trail, ann, depth + 1)) return false;
      } else if (n.else_ != kNone && !eval(n.else_, inst, path, scope, trail, ann, depth + 1)) {
        return false;
      }
    }
    if (inst.is_object()) {
      for (const auto& [name, c] : n.dependent_schemas) {
        if (inst.as_object().contains(name) && !eval(c, inst, path, scope, trail, ann, depth + 1)) return false;
      }
      // Members not marked by this node's keywords or by its in-place subschemas go through
      // unevaluatedProperties. After that, every member counts as evaluated, and the parent sees
      // the whole object as covered.
      if (n.unevaluated_properties != kNone && !ann->all_properties) {
        const auto& o = inst.as_object();
        const std::vector<std::uint8_t> evaluated = Annotations::flags(ann->properties, o.size());
        std::size_t i = 0;
        for (auto it = o.begin(); it != o.end(); ++it, ++i) {
          if (evaluated[i]) continue;
          PathSegment seg{path, &it->first, 0};
          if (!eval_child(n.unevaluated_properties, it->second, &seg, scope, trail, depth, "unexpected property",
                          "unevaluatedProperties")) {
            return false;
          }
        }
        ann->all_properties = true;
        ann->properties = {};
      }
    } else if (inst.is_array() && n.unevaluated_items != kNone) {
      const auto& a = inst.as_array();
      // Checks items past the evaluated prefix that contains did not mark. With items 2 and marks
      // {3}, the indices checked against unevaluatedItems are 2 and 4 onwards.
      const std::vector<std::uint8_t> marked = Annotations::flags(ann->item_marks, a.size());
      for (std::size_t i = ann->items; i < a.size(); ++i) {
        if (marked[i]) continue;
        PathSegment seg{path, nullptr, i};
        if (!eval_child(n.unevaluated_items, a[i], &seg, scope, trail, depth, "unexpected item", "unevaluatedItems")) {
          return false;
        }
      }
      ann->items = a.size();
      ann->item_marks = {};
    }

    // Annotations reach the parent only here, after every keyword has passed. Each early return
    // drops them.
    if (out && ann) out->merge(std::move(*ann));
    return true;
  }

 private:
  const Program& p_;
  int quiet_ = 0;
  std::uint64_t evaluations_ = 0;

  // Records the first give-up reason, replacing any earlier message, even inside a quiet section.
  // Later give-ups keep the first reason. Always returns false.
  bool give_up(const PathSegment* path, std::string_view what, std::string_view keyword) {
    if (!gave_up) {
      gave_up = true;
      message.clear();
      int quiet = std::exchange(quiet_, 0);  // recorded even inside anyOf, oneOf, not, ...
      fail(path, what, keyword);
      quiet_ = quiet;
    }
    return false;
  }

  // Keeps only the first message written outside quiet sections. Always returns false, so callers
  // can return its result directly.
  bool fail(const PathSegment* path, std::string_view what, std::string_view keyword) {
    if (quiet_ == 0 && message.empty()) {
      message = render_path(path);
      message += ": ";
      message += what;
      message += " (";
      message += keyword;
      message += ")";
    }
    return false;
  }

  // A subschema applied to a member or an item; a false schema there reads as "not allowed".
  bool eval_child(std::uint32_t c, const json::Value& v, const PathSegment* seg, const Scope* scope,
                  const RefTrail* trail, int depth, std::string_view refusal, std::string_view keyword) {
    // A false subschema is reported with the caller's wording ("unexpected item", "property not
    // allowed" and so on) at the member's or item's path.
    if (p_.nodes[c].form == Node::Form::False) return fail(seg, refusal, keyword);
    return eval(c, v, seg, scope, trail, nullptr, depth + 1);
  }

  bool follow(std::uint32_t target, std::string_view keyword, const json::Value& inst, const PathSegment* path,
              const Scope* scope, const RefTrail* trail, Annotations* ann, int depth) {
    // Entries match on node index and instance address. Reaching the same target again at the same
    // value means no progress was made. The same reference followed at a member or an item has a
    // different address and is allowed.
    for (const RefTrail* t = trail; t; t = t->parent) {
      if (t->node == target && t->instance == &inst) {
        return give_up(path, "reference cycle that never moves into the value", keyword);
      }
    }
    RefTrail here{trail, target, &inst};
    return eval(target, inst, path, scope, &here, ann, depth + 1);
  }

  // Scope runs innermost to outermost, so the last assignment wins and names the outermost match.
  // With no match, the static target stays. $recursiveRef considers only resources with a
  // recursive anchor and a compiled root node.
  std::uint32_t dynamic_target(const Node& n, const Scope* scope) const {
    if (!n.dynamic) return n.dynamic_ref;
    // The outermost resource in the dynamic scope that offers the anchor wins.
    std::uint32_t found = n.dynamic_ref;
    for (const Scope* s = scope; s; s = s->parent) {
      const detail::Resource& r = p_.resources[s->resource];
      if (n.recursive) {
        if (r.recursive_anchor && r.root_node != kNone) found = r.root_node;
        continue;
      }
      for (const auto& [name, node] : r.dynamic_anchors) {
        if (name == n.dynamic_anchor) found = node;
      }
    }
    return found;
  }

  static bool type_matches(const Node& n, const json::Value& v) {
    switch (v.kind()) {
      case json::Value::Kind::Null: return n.types & detail::kTypeNull;
      case json::Value::Kind::Bool: return n.types & detail::kTypeBoolean;
      case json::Value::Kind::String: return n.types & detail::kTypeString;
      case json::Value::Kind::Array: return n.types & detail::kTypeArray;
      case json::Value::Kind::Object: return n.types & detail::kTypeObject;
      // Values read as 64-bit integers satisfy both "integer" and "number".
      case json::Value::Kind::Uint:
      case json::Value::Kind::Int:
        return n.types & (detail::kTypeNumber | detail::kTypeInteger);
      case json::Value::Kind::Float:
        if (n.types & detail::kTypeNumber) return true;
        if (!(n.types & detail::kTypeInteger)) return false;
        if (n.dialect == Dialect::Draft4) {
          // Draft 4 counts only numbers written without a fraction or exponent as integers: here
          // those beyond 64 bits, whose digits the reader kept.
          std::string_view text = v.number_digits();
          return !text.empty() && text.find_first_of(".eE") == std::string_view::npos;
        }
        // Outside draft 4, a float satisfies "integer" whenever is_integral accepts it.
        return is_integral(v);
    }
    return false;
  }

  // Draft 4's boolean exclusive forms are stored as exclusive bounds, so their failures are
  // reported under "minimum" or "maximum", the keywords that carry them in that draft.
  bool check_number(const Node& n, const json::Value& v, const PathSegment* path) {
    const bool d4 = n.dialect == Dialect::Draft4;
    if (n.minimum && compare_numbers(v, *n.minimum) < 0) {
      return fail(path, "expected a number >= " + number_text(*n.minimum) + ", found " + number_text(v), "minimum");
    }
    if (n.exclusive_minimum && compare_numbers(v, *n.exclusive_minimum) <= 0) {
      return fail(path, "expected a number > " + number_text(*n.exclusive_minimum) + ", found " + number_text(v),
                  d4 ? "minimum" : "exclusiveMinimum");
    }
    if (n.maximum && compare_numbers(v, *n.maximum) > 0) {
      return fail(path, "expected a number <= " + number_text(*n.maximum) + ", found " + number_text(v), "maximum");
    }
    if (n.exclusive_maximum && compare_numbers(v, *n.exclusive_maximum) >= 0) {
      return fail(path, "expected a number < " + number_text(*n.exclusive_maximum) + ", found " + number_text(v),
                  d4 ? "maximum" : "exclusiveMaximum");
    }
    // The test uses the divisor's decimal form prepared by the compiler. The Value is used only
    // for the message.
    if (n.multiple_of && !is_multiple_of(v, n.multiple_of_decimal)) {
      return fail(path, "expected a multiple of " + number_text(*n.multiple_of) + ", found " + number_text(v),
                  "multipleOf");
    }
    return true;
  }

  bool check_string(const Node& n, const std::string& s, const PathSegment* path) {
    if (n.min_length || n.max_length) {
      // Length counts code points, each invalid byte counting as one. It is computed once for both
      // bounds.
      std::size_t length = utf8_length(s);
      if (n.min_length && length < *n.min_length) {
        return fail(path, "expected at least " + std::to_string(*n.min_length) + " characters, found " +
                              std::to_string(length), "minLength");
      }
      if (n.max_length && length > *n.max_length) {
        return fail(path, "expected at most " + std::to_string(*n.max_length) + " characters, found " +
                              std::to_string(length), "maxLength");
      }
    }
    if (n.pattern != kNone) {
      const Pattern& p = p_.patterns[n.pattern];
      switch (p.search(s)) {
        case MatchResult::Match:
          break;
        case MatchResult::NoMatch:
          return fail(path, "expected a string matching " + quoted(p.source()), "pattern");
        // A pattern that hits its search limit ends the whole validation, rather than counting as
        // a non-match that could pass under not or anyOf.
        case MatchResult::LimitExceeded:
          return give_up(path, "gave up matching " + quoted(p.source()) + ": match limit exceeded", "pattern");
      }
    }
    return true;
  }

  bool check_array(const Node& n, const json::Value& v, const PathSegment* path, const Scope* scope,
                   const RefTrail* trail, Annotations* ann, int depth) {
    const auto& a = v.as_array();
    if (n.min_items && a.size() < *n.min_items) {
      return fail(path, "expected at least " + std::to_string(*n.min_items) + " items, found " + std::to_string(a.size()),
                  "minItems");
    }
    if (n.max_items && a.size() > *n.max_items) {
      return fail(path, "expected at most " + std::to_string(*n.max_items) + " items, found " + std::to_string(a.size()),
                  "maxItems");
    }
    if (n.unique_items) {
      if (auto dup = find_duplicate(a)) {
        return fail(path, "expected unique items, items " + std::to_string(dup->first) + " and " +
                              std::to_string(dup->second) + " are equal", "uniqueItems");
      }
    }
    // Prefix subschemas past the array's end are not applied. Those that are applied mark their
    // items as evaluated.
    const std::size_t prefix = std::min(n.prefix.size(), a.size());
    const char* prefix_keyword = n.dialect == Dialect::Draft2020_12 ? "prefixItems" : "items";
    for (std::size_t i = 0; i < prefix; ++i) {
      PathSegment seg{path, nullptr, i};
      if (!eval_child(n.prefix[i], a[i], &seg, scope, trail, depth, "unexpected item", prefix_keyword)) return false;
    }
    if (ann) ann->items = std::max(ann->items, prefix);
    // items covers every index past the prefix, so afterwards the whole array is evaluated.
    if (n.items != kNone) {
      for (std::size_t i = prefix; i < a.size(); ++i) {
        PathSegment seg{path, nullptr, i};
        if (!eval_child(n.items, a[i], &seg, scope, trail, depth, "unexpected item", n.items_keyword)) return false;
      }
      if (ann) ann->items = a.size();
    }
    if (n.contains != kNone) {
      // Without minContains, one match is needed. A minContains of 0 lets an array with no match
      // pass.
      const std::uint64_t min = n.min_contains.value_or(1);
      std::uint64_t found = 0;
      // Counting may stop at min, unless maxContains or per-item annotations need the full count.
      const bool all = ann || n.max_contains;
      ++quiet_;
      for (std::size_t i = 0; i < a.size(); ++i) {
        PathSegment seg{path, nullptr, i};
        if (eval(n.contains, a[i], &seg, scope, trail, nullptr, depth + 1)) {
          ++found;
          // Matched items are added to item_marks only when contains_annotates is set.
          // unevaluatedItems then skips them.
          if (ann && n.contains_annotates) ann->mark_item(i);
          if (!all && found >= min) break;
        }
      }
      --quiet_;
      if (found < min) {
        if (!n.min_contains) return fail(path, "expected an item matching the schema, found none", "contains");
        return fail(path, "expected at least " + std::to_string(min) + " items matching the schema, found " +
                              std::to_string(found), "minContains");
      }
      if (n.max_contains && found > *n.max_contains) {
        return fail(path, "expected at most " + std::to_string(*n.max_contains) + " items matching the schema, found " +
                              std::to_string(found), "maxContains");
      }
    }
    return true;
  }

  // Returns the pair (i, j) with i < j that comes first in lexicographic order among equal items,
  // so small and large arrays report the same pair. Arrays of up to 16 items are compared pairwise
  // directly.
  static std::optional<std::pair<std::size_t, std::size_t>> find_duplicate(const json::Array& a) {
    if (a.size() <= 16) {
      for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t j = i + 1; j < a.size(); ++j) {
          if (equal_values(a[i], a[j])) return std::pair{i, j};
        }
      }
      return std::nullopt;
    }
    // Sort positions by hash; only equal hashes need comparing.
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) keyed.emplace_back(hash_value(a[i]), i);
    std::sort(keyed.begin(), keyed.end());
    std::optional<std::pair<std::size_t, std::size_t>> best;
    // Runs of equal hashes are compared pairwise. This finds every duplicate only because equal
    // values share a hash.
    for (std::size_t i = 0; i < keyed.size();) {
      std::size_t j = i + 1;
      while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
      for (std::size_t x = i; x < j; ++x) {
        for (std::size_t y = x + 1; y < j; ++y) {
          if (equal_values(a[keyed[x].second], a[keyed[y].second])) {
            std::pair<std::size_t, std::size_t> p{keyed[x].second, keyed[y].second};
            if (!best || p < *best) best = p;
          }
        }
      }
      // Different hashes can hide a smaller pair in a later run, so all runs are scanned and the
      // smallest pair is kept.
      i = j;
    }
    return best;
  }

  bool check_object(const Node& n, const json::Value& v, const PathSegment* path, const Scope* scope,
                    const RefTrail* trail, Annotations* ann, int depth) {
    const auto& o = v.as_object();
    if (n.min_properties && o.size() < *n.min_properties) {
      return fail(path, "expected at least " + std::to_string(*n.min_properties) + " properties, found " +
                            std::to_string(o.size()), "minProperties");
    }
    if (n.max_properties && o.size() > *n.max_properties) {
      return fail(path, "expected at most " + std::to_string(*n.max_properties) + " properties, found " +
                            std::to_string(o.size()), "maxProperties");
    }
    // Each required name is looked up separately, and the first missing one is reported.
    for (const std::string& name : n.required) {
      if (!o.contains(name)) return fail(path, "missing required property " + quoted(name), "required");
    }
    for (const auto& [name, list] : n.dependent_required) {
      if (!o.contains(name)) continue;
      for (const std::string& other : list) {
        if (!o.contains(other)) {
          return fail(path, "missing property " + quoted(other) + ", required when " + quoted(name) + " is present",
                      n.dependencies_keyword);
        }
      }
    }
    // Each name is validated quietly as a string value. A failure is reported at the object's
    // path, with the name quoted.
    if (n.property_names != kNone) {
      for (const auto& [key, value] : o) {
        ++quiet_;
        bool ok = eval(n.property_names, json::Value(key), path, scope, trail, nullptr, depth + 1);
        --quiet_;
        if (!ok) return fail(path, "invalid property name " + quoted(key), "propertyNames");
      }
    }
    // With no property applicators, nothing is applied to the members and none is marked as
    // evaluated.
    if (n.properties.empty() && n.pattern_properties.empty() && n.additional_properties == kNone) return true;
    if (n.pattern_properties.empty() && n.additional_properties == kNone && n.properties.size() < o.size()) {
      // Named properties only, fewer than the members: look each up rather than walk them all
      // (the same order, both being sorted by name).
      for (const auto& [name, c] : n.properties) {
        auto it = std::lower_bound(o.begin(), o.end(), name,
                                   [](const json::Object::Entry& e, const std::string& k) { return e.first < k; });
        // Named properties the object lacks are skipped.
        if (it == o.end() || it->first != name) continue;
        PathSegment seg{path, &it->first, 0};
        if (!eval_child(c, it->second, &seg, scope, trail, depth, "property not allowed", "properties")) return false;
        // The entry's position in the object is the index that the annotations and
        // unevaluatedProperties use.
        if (ann) ann->mark_property(static_cast<std::size_t>(it - o.begin()));
      }
      return true;
    }
    std::size_t i = 0;
    // For each member, the named property and every matching pattern apply, and
    // additionalProperties applies only if neither matched. Any of these marks the member as
    // evaluated.
    for (auto it = o.begin(); it != o.end(); ++it, ++i) {
      const std::string& key = it->first;
      PathSegment seg{path, &key, 0};
      bool evaluated = false;
      auto prop = std::lower_bound(n.properties.begin(), n.properties.end(), key,
                                   [](const auto& p, const std::string& k) { return p.first < k; });
      if (prop != n.properties.end() && prop->first == key) {
        evaluated = true;
        if (!eval_child(prop->second, it->second, &seg, scope, trail, depth, "property not allowed", "properties")) {
          return false;
        }
      }
      // Every pattern is tried, and each match applies its subschema: a key "ab" under the
      // patterns "a" and "b" is checked against both.
      for (const auto& [pi, c] : n.pattern_properties) {
        const Pattern& p = p_.patterns[pi];
        MatchResult m = p.search(key);
        if (m == MatchResult::LimitExceeded) {
          return give_up(&seg, "gave up matching the name against " + quoted(p.source()) + ": match limit exceeded",
                         "patternProperties");
        }
        if (m == MatchResult::NoMatch) continue;
        evaluated = true;
        if (!eval_child(c, it->second, &seg, scope, trail, depth, "property not allowed", "patternProperties")) {
          return false;
        }
      }
      if (!evaluated && n.additional_properties != kNone) {
        evaluated = true;
        if (!eval_child(n.additional_properties, it->second, &seg, scope, trail, depth, "unexpected property",
                        "additionalProperties")) {
          return false;
        }
      }
      if (evaluated && ann) ann->mark_property(i);
    }
    return true;
  }
};

}  // namespace

// A fresh Evaluator is used per call, so the count and the message never carry over. A passing
// walk still fails if validation gave up. A failure with no recorded message gets a generic one.
std::expected<void, Violation> CompiledSchema::validate(const json::Value& instance) const {
  Evaluator e(*program_);
  if (e.eval(program_->root, instance, nullptr, nullptr, nullptr, nullptr, 0) && !e.gave_up) return {};
  if (e.message.empty()) e.message = "(root): invalid";
  return std::unexpected(Violation{std::move(e.message)});
}

}  // namespace json::schema
