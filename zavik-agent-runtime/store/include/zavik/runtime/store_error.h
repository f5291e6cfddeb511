// The error of every session store operation (and of the projection store). Each kind renders
// as one fixed sentence; `Sqlite` and `Json` render as the text of the error they carry.
// A plain value: copy and use it from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zavik/runtime/sqlite.h"

namespace zavik::runtime {

enum class StoreErrorKind : std::uint8_t {
  Sqlite,
  Json,
  BindingMismatch,
  MutexPoisoned,
  IntegrityFailed,
  SessionMissing,
  BudgetUnavailable,
};

class StoreError {
 public:
  static StoreError sqlite(sqlite::Error error);
  static StoreError json(std::string message);
  static StoreError binding_mismatch() { return StoreError(StoreErrorKind::BindingMismatch); }
  static StoreError mutex_poisoned() { return StoreError(StoreErrorKind::MutexPoisoned); }
  static StoreError integrity_failed() { return StoreError(StoreErrorKind::IntegrityFailed); }
  static StoreError session_missing() { return StoreError(StoreErrorKind::SessionMissing); }
  static StoreError budget_unavailable() { return StoreError(StoreErrorKind::BudgetUnavailable); }

  StoreErrorKind kind() const { return kind_; }
  // The database layer's error; meaningful only for kind `Sqlite`.
  const sqlite::Error& sqlite_error() const { return sqlite_; }
  // The display text (see `format_store_error`).
  std::string text() const;

  bool operator==(const StoreError& other) const {
    return kind_ == other.kind_ && text() == other.text();
  }

 private:
  explicit StoreError(StoreErrorKind kind) : kind_(kind) {}
  StoreErrorKind kind_;
  sqlite::Error sqlite_;     // kind Sqlite
  std::string json_message_;  // kind Json
};

// The display texts of the fixed kinds.
inline constexpr std::string_view kBindingMismatchText = "session store binding does not match worker scope";
inline constexpr std::string_view kMutexPoisonedText = "session store mutex was poisoned";
inline constexpr std::string_view kIntegrityFailedText = "session store failed integrity validation";
inline constexpr std::string_view kSessionMissingText = "session does not exist";
inline constexpr std::string_view kBudgetUnavailableText = "session budget is unavailable or exceeded";

// The error's display text: the carried error's own text for `Sqlite` and `Json`, the fixed
// sentence for every other kind.
std::string format_store_error(const StoreError& error);

}  // namespace zavik::runtime
