// CredentialStore: the system's store of secrets, one entry per service and account. An entry
// is opened, then read (its secret bytes; a missing entry is told apart from other failures),
// set or deleted. No implementation ever writes a secret to a plain file.
//
// MemoryCredentialStore keeps entries in this process only. Tests use it as the failure-
// injecting stand-in: every operation can be made to fail, and secrets are bytes, so a test can
// plant one that is not UTF-8.
//
// Thread-safety: every operation may run concurrently, on the store and on entries.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding.h"

namespace platform {

struct CredentialError {
  enum class Kind { NoEntry, Failure };
  Kind kind = Kind::Failure;
  std::string message;
};

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual std::expected<base::Bytes, CredentialError> read() = 0;
  virtual std::expected<void, CredentialError> set(std::span<const std::uint8_t> secret) = 0;
  // NoEntry when there was nothing to delete.
  virtual std::expected<void, CredentialError> remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::unique_ptr<CredentialEntry>, CredentialError> open(
      std::string_view service, std::string_view account) = 0;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Operation { Open, Read, Set, Remove };

  MemoryCredentialStore();
  ~MemoryCredentialStore() override;

  // Makes `op` fail (with Kind::Failure) from now on, on entries already open too; or work again.
  void fail(Operation op);
  void heal(Operation op);

  // Direct access for tests, bypassing failures.
  void put(std::string_view service, std::string_view account, std::span<const std::uint8_t> s);
  std::optional<base::Bytes> peek(std::string_view service, std::string_view account) const;

  std::expected<std::unique_ptr<CredentialEntry>, CredentialError> open(
      std::string_view service, std::string_view account) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
