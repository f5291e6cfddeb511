/*
 * Keeps credential entries in one map held by a shared State, which the store and every entry it
 * opens point to. An entry therefore sees values written through other handles and through put,
 * and faults switched on by fail also reach handles opened earlier. Every operation takes the
 * single mutex and checks the fault set for its own operation before it touches the map, so an
 * injected Failure comes back with nothing read or changed. A missing key gives NoEntry, kept
 * apart from Failure. open checks only its own fault and never looks at the map, so it succeeds
 * for entries that do not exist yet.
 */
#include "platform/credential_store.h"

namespace platform {

// Held through shared_ptr, so entries keep it alive even after the store that made them is
// destroyed.
struct MemoryCredentialStore::State {
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex;
  // Keys are the exact (service, account) pair, compared byte for byte, so "svc" and "Svc" are
  // different entries.
  std::map<Key, base::Bytes> entries;
  std::set<Operation> failing;

  // Called with the mutex held.
  std::optional<CredentialError> fault(Operation op) const {
    if (!failing.contains(op)) return std::nullopt;
    return CredentialError{CredentialError::Kind::Failure, "the credential store failed"};
  }
};

namespace {

CredentialError no_entry() {
  return CredentialError{CredentialError::Kind::NoEntry,
                         "no matching entry in the credential store"};
}

class MemoryEntry final : public CredentialEntry {
 public:
  MemoryEntry(std::shared_ptr<MemoryCredentialStore::State> state,
              MemoryCredentialStore::State::Key key)
      : state_(std::move(state)), key_(std::move(key)) {}

  std::expected<base::Bytes, CredentialError> read() override {
    std::lock_guard lock(state_->mutex);
    if (auto f = state_->fault(MemoryCredentialStore::Operation::Read)) return std::unexpected(*f);
    auto it = state_->entries.find(key_);
    if (it == state_->entries.end()) return std::unexpected(no_entry());
    return it->second;
  }

  std::expected<void, CredentialError> set(std::span<const std::uint8_t> secret) override {
    std::lock_guard lock(state_->mutex);
    if (auto f = state_->fault(MemoryCredentialStore::Operation::Set)) return std::unexpected(*f);
    // Creates the entry or overwrites its bytes; the span is copied, so the caller's buffer may go
    // away afterwards.
    state_->entries[key_] = base::Bytes(secret.begin(), secret.end());
    return {};
  }

  std::expected<void, CredentialError> remove() override {
    std::lock_guard lock(state_->mutex);
    if (auto f = state_->fault(MemoryCredentialStore::Operation::Remove)) {
      return std::unexpected(*f);
    }
    // erase returns 0 when the key was absent, which is reported as NoEntry.
    if (state_->entries.erase(key_) == 0) return std::unexpected(no_entry());
    return {};
  }

 private:
  std::shared_ptr<MemoryCredentialStore::State> state_;
  MemoryCredentialStore::State::Key key_;
};

}  // namespace

MemoryCredentialStore::MemoryCredentialStore() : state_(std::make_shared<State>()) {}
MemoryCredentialStore::~MemoryCredentialStore() = default;

void MemoryCredentialStore::fail(Operation op) {
  std::lock_guard lock(state_->mutex);
  state_->failing.insert(op);
}

void MemoryCredentialStore::heal(Operation op) {
  std::lock_guard lock(state_->mutex);
  state_->failing.erase(op);
}

// Bypasses the fault set and overwrites any existing value.
void MemoryCredentialStore::put(std::string_view service, std::string_view account,
                                std::span<const std::uint8_t> secret) {
  std::lock_guard lock(state_->mutex);
  state_->entries[{std::string(service), std::string(account)}] =
      base::Bytes(secret.begin(), secret.end());
}

std::optional<base::Bytes> MemoryCredentialStore::peek(std::string_view service,
                                                       std::string_view account) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find({std::string(service), std::string(account)});
  if (it == state_->entries.end()) return std::nullopt;
  return it->second;
}

std::expected<std::unique_ptr<CredentialEntry>, CredentialError> MemoryCredentialStore::open(
    std::string_view service, std::string_view account) {
  {
    std::lock_guard lock(state_->mutex);
    if (auto f = state_->fault(Operation::Open)) return std::unexpected(*f);
  }
  return std::make_unique<MemoryEntry>(state_,
                                       State::Key{std::string(service), std::string(account)});
}

}  // namespace platform
