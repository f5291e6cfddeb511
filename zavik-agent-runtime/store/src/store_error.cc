/*
 * Builds the store's errors and renders them as text. Each factory fills only the payload its kind
 * uses. text() picks the message by kind: the SQLite error's own message, the JSON reader's
 * rendered text, or a fixed text for each remaining kind.
 */
#include "zavik/runtime/store_error.h"

#include <utility>

namespace zavik::runtime {

StoreError StoreError::sqlite(sqlite::Error error) {
  StoreError e(StoreErrorKind::Sqlite);
  e.sqlite_ = std::move(error);
  return e;
}

StoreError StoreError::json(std::string message) {
  StoreError e(StoreErrorKind::Json);
  e.json_message_ = std::move(message);
  return e;
}

std::string StoreError::text() const {
  switch (kind_) {
    case StoreErrorKind::Sqlite: return sqlite_.message;
    case StoreErrorKind::Json: return json_message_;
    case StoreErrorKind::BindingMismatch: return std::string(kBindingMismatchText);
    case StoreErrorKind::MutexPoisoned: return std::string(kMutexPoisonedText);
    case StoreErrorKind::IntegrityFailed: return std::string(kIntegrityFailedText);
    case StoreErrorKind::SessionMissing: return std::string(kSessionMissingText);
    case StoreErrorKind::BudgetUnavailable: return std::string(kBudgetUnavailableText);
  }
  // Reached only when kind_ holds a value outside the listed kinds; the result is then an empty
  // string.
  return {};
}

std::string format_store_error(const StoreError& error) { return error.text(); }

}  // namespace zavik::runtime
