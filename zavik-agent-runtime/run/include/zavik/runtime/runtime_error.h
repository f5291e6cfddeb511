// RuntimeError: the one error type of a session run. Twelve kinds; three wrap the error of a
// neighbour (store, provider, artifact staging) and render as that error's own text, one
// carries a tool name, two carry a sub-kind. Each kind maps to the class word the worker puts
// in a failed run's reply; only `Store` looks inside its nested error to choose it.
//
// A plain value: copy it and use it from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "zavik/runtime/artifact_error.h"
#include "zavik/runtime/provider_error.h"
#include "zavik/runtime/store_error.h"

namespace zavik::runtime {

enum class RuntimeErrorKind : std::uint8_t {
  Store,
  Provider,
  WrongProject,
  Cancelled,
  PassLimit,
  MissingDone,
  Context,
  Artifact,
  Continuation,
  ProviderStream,
  RecoveryUnavailable,
  ToolNotAllowed,
};

// Why a context could not be compiled.
enum class ContextErrorKind : std::uint8_t { Overflow, InvalidResource, UnsupportedModality };

// Why a provider continuation could not be sealed.
enum class ContinuationErrorKind : std::uint8_t { KeyUnavailable, Invalid };

class RuntimeError {
 public:
  // The conversions a run uses to pass its neighbours' errors up unchanged.
  RuntimeError(StoreError error) : kind_(RuntimeErrorKind::Store), payload_(std::move(error)) {}
  RuntimeError(ProviderError error) : kind_(RuntimeErrorKind::Provider), payload_(std::move(error)) {}
  RuntimeError(ArtifactError error) : kind_(RuntimeErrorKind::Artifact), payload_(std::move(error)) {}
  RuntimeError(ContextErrorKind kind) : kind_(RuntimeErrorKind::Context), payload_(kind) {}
  RuntimeError(ContinuationErrorKind kind) : kind_(RuntimeErrorKind::Continuation), payload_(kind) {}

  static RuntimeError wrong_project() { return RuntimeError(RuntimeErrorKind::WrongProject); }
  static RuntimeError cancelled() { return RuntimeError(RuntimeErrorKind::Cancelled); }
  static RuntimeError pass_limit() { return RuntimeError(RuntimeErrorKind::PassLimit); }
  static RuntimeError missing_done() { return RuntimeError(RuntimeErrorKind::MissingDone); }
  static RuntimeError provider_stream() { return RuntimeError(RuntimeErrorKind::ProviderStream); }
  static RuntimeError recovery_unavailable() { return RuntimeError(RuntimeErrorKind::RecoveryUnavailable); }
  static RuntimeError tool_not_allowed(std::string tool_name) {
    RuntimeError e(RuntimeErrorKind::ToolNotAllowed);
    e.payload_ = std::move(tool_name);
    return e;
  }

  RuntimeErrorKind kind() const { return kind_; }
  // The nested value of the kinds that carry one; each requires its kind.
  const StoreError& store_error() const { return std::get<StoreError>(payload_); }
  const ProviderError& provider_error() const { return std::get<ProviderError>(payload_); }
  const ArtifactError& artifact_error() const { return std::get<ArtifactError>(payload_); }
  ContextErrorKind context_error() const { return std::get<ContextErrorKind>(payload_); }
  ContinuationErrorKind continuation_error() const { return std::get<ContinuationErrorKind>(payload_); }
  const std::string& tool_name() const { return std::get<std::string>(payload_); }

 private:
  explicit RuntimeError(RuntimeErrorKind kind) : kind_(kind) {}

  RuntimeErrorKind kind_;
  std::variant<std::monostate, StoreError, ProviderError, ArtifactError, ContextErrorKind, ContinuationErrorKind,
               std::string>
      payload_;
};

// The display text: the nested error's own text for Store, Provider and Artifact; the fixed
// sentence otherwise (ToolNotAllowed followed directly by the tool name).
std::string format_runtime_error(const RuntimeError& error);

// The class word of a failed run's reply ("session_budget" for a Store error of the budget
// kind, "session_store_error" for every other Store error, and so on).
std::string_view runtime_error_class(const RuntimeError& error);

}  // namespace zavik::runtime
