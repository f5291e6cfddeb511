/*
 * Turns a RuntimeError into its message text and a short class label, using constant tables
 * indexed by the enum values. Store, Provider and Artifact errors take their text from their
 * nested error's formatter. Context and Continuation errors look up both text and class in their
 * own sub-tables.
 */
#include "zavik/runtime/runtime_error.h"

#include <array>

namespace zavik::runtime {
namespace {

// One table row: the message text and the class label for one error kind.
struct Words {
  std::string_view text;
  std::string_view error_class;
};

// Indexed by RuntimeErrorKind. The wrapping kinds (Store, Provider, Artifact) render as their
// nested error and Context / Continuation by sub-kind, so their text here is unused; Store's
// class is the non-budget one.
constexpr std::array<Words, 12> kRuntimeErrorWords = {{
    {"", "session_store_error"},
    {"", "provider_error"},
    {"session project does not match worker project", "wrong_project"},
    {"agent run was cancelled", "cancelled"},
    {"model did not settle within the pass limit", "pass_limit"},
    {"model stream ended without a done event", "missing_done"},
    {"", ""},
    {"", "artifact_adoption_error"},
    {"", ""},
    {"provider stream failed", "provider_error"},
    {"recovery context is unavailable or unsafe", "recovery_unavailable"},
    {"tool is outside the Session permission grant: ", "tool_not_allowed"},
}};

// Indexed by ContextErrorKind.
constexpr std::array<Words, 3> kContextErrorWords = {{
    {"model context cannot fit after compaction", "context_overflow"},
    {"resource reference is invalid", "invalid_resource"},
    {"model does not support the requested resource modality", "unsupported_modality"},
}};

// Indexed by ContinuationErrorKind.
constexpr std::array<Words, 2> kContinuationErrorWords = {{
    {"project continuation key is unavailable", "continuation_key_unavailable"},
    {"provider continuation could not be encrypted or authenticated", "continuation_invalid"},
}};

// The class reported for a Store error whose store kind is BudgetUnavailable, in place of the
// Store row's class.
constexpr std::string_view kSessionBudgetClass = "session_budget";

}  // namespace

// ToolNotAllowed appends the tool's name to text that ends in ": ", giving e.g. "tool is outside
// the Session permission grant: shell".
std::string format_runtime_error(const RuntimeError& error) {
  switch (error.kind()) {
    case RuntimeErrorKind::Store:
      return format_store_error(error.store_error());
    case RuntimeErrorKind::Provider:
      return format_provider_error(error.provider_error());
    case RuntimeErrorKind::Artifact:
      return format_artifact_error(error.artifact_error());
    case RuntimeErrorKind::Context:
      return std::string(kContextErrorWords[static_cast<std::size_t>(error.context_error())].text);
    case RuntimeErrorKind::Continuation:
      return std::string(kContinuationErrorWords[static_cast<std::size_t>(error.continuation_error())].text);
    case RuntimeErrorKind::ToolNotAllowed:
      return std::string(kRuntimeErrorWords[static_cast<std::size_t>(error.kind())].text) + error.tool_name();
    default:
      return std::string(kRuntimeErrorWords[static_cast<std::size_t>(error.kind())].text);
  }
}

// The class does not always follow the text's source. Provider and Artifact take their class from
// this file's table while their text comes from the nested error. Store takes the table's class
// unless the store error is BudgetUnavailable.
std::string_view runtime_error_class(const RuntimeError& error) {
  switch (error.kind()) {
    case RuntimeErrorKind::Store:
      if (error.store_error().kind() == StoreErrorKind::BudgetUnavailable) return kSessionBudgetClass;
      break;
    case RuntimeErrorKind::Context:
      return kContextErrorWords[static_cast<std::size_t>(error.context_error())].error_class;
    case RuntimeErrorKind::Continuation:
      return kContinuationErrorWords[static_cast<std::size_t>(error.continuation_error())].error_class;
    default:
      break;
  }
  return kRuntimeErrorWords[static_cast<std::size_t>(error.kind())].error_class;
}

}  // namespace zavik::runtime
