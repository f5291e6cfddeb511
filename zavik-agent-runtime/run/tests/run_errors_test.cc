// The run's error texts and class words, and the neighbour errors they wrap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zavik/runtime/provider_error.h"
#include "zavik/runtime/runtime_error.h"
#include "zavik/runtime/tool_error.h"

namespace zavik::runtime {
namespace {

// One row per error: its expected kind, its text from format_runtime_error and its class word from
// runtime_error_class.
struct ErrorCase {
  RuntimeError error;
  RuntimeErrorKind kind;
  std::string text;
  std::string error_class;
};

// The table converts StoreError, ProviderError, ContextErrorKind, ArtifactError and
// ContinuationErrorKind values into RuntimeError, so each conversion is checked together with its
// rendering. Class words are shared: a poisoned mutex, a SQLite error and a binding mismatch all
// give session_store_error, while budget_unavailable gives session_budget.
TEST(RuntimeErrorTest, EveryKindRendersItsTextAndClass) {
  const std::vector<ErrorCase> cases = {
      {StoreError::budget_unavailable(), RuntimeErrorKind::Store, "session budget is unavailable or exceeded",
       "session_budget"},
      {StoreError::mutex_poisoned(), RuntimeErrorKind::Store, "session store mutex was poisoned",
       "session_store_error"},
      {StoreError::sqlite(sqlite::Error{sqlite::Error::Kind::Engine, 5, "database is locked"}),
       RuntimeErrorKind::Store, "database is locked", "session_store_error"},
      {StoreError::binding_mismatch(), RuntimeErrorKind::Store, "session store binding does not match worker scope",
       "session_store_error"},
      {ProviderError::request_failed("HTTP 503 Service Unavailable"), RuntimeErrorKind::Provider,
       "provider request failed: HTTP 503 Service Unavailable", "provider_error"},
      {ProviderError::cancelled(), RuntimeErrorKind::Provider, "provider request was cancelled", "provider_error"},
      {RuntimeError::wrong_project(), RuntimeErrorKind::WrongProject, "session project does not match worker project",
       "wrong_project"},
      {RuntimeError::cancelled(), RuntimeErrorKind::Cancelled, "agent run was cancelled", "cancelled"},
      {RuntimeError::pass_limit(), RuntimeErrorKind::PassLimit, "model did not settle within the pass limit",
       "pass_limit"},
      {RuntimeError::missing_done(), RuntimeErrorKind::MissingDone, "model stream ended without a done event",
       "missing_done"},
      {ContextErrorKind::Overflow, RuntimeErrorKind::Context, "model context cannot fit after compaction",
       "context_overflow"},
      {ContextErrorKind::InvalidResource, RuntimeErrorKind::Context, "resource reference is invalid",
       "invalid_resource"},
      {ContextErrorKind::UnsupportedModality, RuntimeErrorKind::Context,
       "model does not support the requested resource modality", "unsupported_modality"},
      {ArtifactError::hash_mismatch(), RuntimeErrorKind::Artifact, "artifact bytes do not match the staged hash",
       "artifact_adoption_error"},
      {ContinuationErrorKind::KeyUnavailable, RuntimeErrorKind::Continuation,
       "project continuation key is unavailable", "continuation_key_unavailable"},
      {ContinuationErrorKind::Invalid, RuntimeErrorKind::Continuation,
       "provider continuation could not be encrypted or authenticated", "continuation_invalid"},
      {RuntimeError::provider_stream(), RuntimeErrorKind::ProviderStream, "provider stream failed", "provider_error"},
      {RuntimeError::recovery_unavailable(), RuntimeErrorKind::RecoveryUnavailable,
       "recovery context is unavailable or unsafe", "recovery_unavailable"},
      // The name follows the fixed text directly: no quotes, no full stop.
      {RuntimeError::tool_not_allowed("shell"), RuntimeErrorKind::ToolNotAllowed,
       "tool is outside the Session permission grant: shell", "tool_not_allowed"},
  };
  // SCOPED_TRACE labels each failure with the expected text of the failing row.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(format_runtime_error(c.error), c.text);
    EXPECT_EQ(runtime_error_class(c.error), c.error_class);
  }
}

// Provider and tool errors are rendered by their own formatters; a detail such as "x" or "shell"
// follows the fixed sentence after ": ".
TEST(RuntimeErrorTest, NeighbourErrorsRenderTheirOwnSentences) {
  const std::vector<std::pair<ProviderError, std::string>> provider = {
      {ProviderError::no_captured_response(), "captured provider has no remaining response"},
      {ProviderError::request_failed("x"), "provider request failed: x"},
      {ProviderError::malformed_response("messages are empty"),
       "provider response was malformed: messages are empty"},
      {ProviderError::cancelled(), "provider request was cancelled"},
      {ProviderError::captured_mutex_poisoned(), "captured provider mutex was poisoned"},
      {ProviderError::credential_unavailable(), "provider credential is unavailable or expired"},
      {ProviderError::model_not_registered(), "selected model is not registered"},
  };
  for (const auto& [error, text] : provider) EXPECT_EQ(format_provider_error(error), text);

  const std::vector<std::pair<ToolError, std::string>> tool = {
      {ToolError::unavailable("shell"), "tool is unavailable: shell"},
      {ToolError::invalid_arguments("missing field `text`"), "tool arguments are invalid: missing field `text`"},
      {ToolError::cancelled(), "tool execution was cancelled"},
      {ToolError::authorization("grant expired"), "tool authorization failed: grant expired"},
      {ToolError::exact_approval_required(), "tool requires an exact approval"},
      {ToolError::timed_out(), "tool execution timed out"},
  };
  for (const auto& [error, text] : tool) EXPECT_EQ(format_tool_error(error), text);
  // Only the cancelled kind reports is_cancelled, so a timeout is not counted as a cancellation.
  EXPECT_TRUE(ToolError::cancelled().is_cancelled());
  EXPECT_FALSE(ToolError::timed_out().is_cancelled());
}

}  // namespace
}  // namespace zavik::runtime
