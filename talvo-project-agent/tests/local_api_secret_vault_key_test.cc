/*
 * Tests prepare_secret_vault_key. It returns the 64-hex-character key held in the credential store
 * under kVaultKeyService and kVaultKeyAccount, and creates one on first use. A 32-byte legacy file
 * under data/config is migrated into the store in hex form and then deleted. Each failure is
 * reported with its own fixed text and leaves in place what was already there. The last two tests
 * wrap a shared in-memory store in SharedSlowStore and run several shells over it and one data
 * folder. They check that the shells agree on a single key, which is the value read back after the
 * write, and that the lock file is created.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <thread>

#include "base/encoding.h"
#include "local_support.h"
#include "talvo/shell/secret_vault_key.h"

namespace talvo::shell {
namespace {

using namespace testing;
using Op = platform::MemoryCredentialStore::Operation;

// Reads the entry straight from the in-memory store; nullopt when it holds none, otherwise the
// bytes unchanged as a string.
std::optional<std::string> stored_key(TestApp& t) {
  auto v = t.credentials->peek(kVaultKeyService, kVaultKeyAccount);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

// Writes directly into the store, as an earlier run would have left it.
void store(TestApp& t, std::string_view key) {
  t.credentials->put(kVaultKeyService, kVaultKeyAccount, base::as_bytes(key));
}

TEST(SecretVaultKey, FirstRunCreatesALowercaseKeyAndKeepsIt) {
  TestApp t;
  auto key = prepare_secret_vault_key(*t.app);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stored_key(t), *key);
  // A second call finds the stored key and returns it rather than making a new one.
  EXPECT_EQ(prepare_secret_vault_key(*t.app), *key);
}

TEST(SecretVaultKey, StoredKeysAndLegacyFiles) {
  // The legacy file holds raw bytes; only exactly 32 are accepted, and the store then gets their
  // hex encoding, so the uppercase letters here are just byte values.
  const std::string raw32 = "0123456789abcdef0123456789ABCDEF";  // the legacy file holds bytes
  const std::string raw32_hex = base::hex_encode(raw32);
  // Stored keys in uppercase or mixed case are returned exactly as stored.
  const std::string upper(64, 'A'), mixed = std::string(32, 'a') + std::string(32, 'F');
  const std::string kept = std::string(64, '7');
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> legacy;  // file content
    std::string key;                    // empty: fails with `error`
    std::string error;
    std::optional<std::string> stored_after;
    bool legacy_after;
  } cases[] = {
      {"32-byte file migrated", std::nullopt, raw32, raw32_hex, "", raw32_hex, false},
      {"31-byte file refused", std::nullopt, raw32.substr(1), "", std::string(kLegacyKeyInvalid),
       std::nullopt, true},
      {"64-byte file refused", std::nullopt, raw32_hex, "", std::string(kLegacyKeyInvalid),
       std::nullopt, true},
      {"empty file refused", std::nullopt, "", "", std::string(kLegacyKeyInvalid), std::nullopt,
       true},
      {"stored key wins, file deleted", kept, "junk", kept, "", kept, false},
      {"uppercase kept", upper, std::nullopt, upper, "", upper, false},
      {"mixed case kept", mixed, std::nullopt, mixed, "", mixed, false},
      {"63 characters", std::string(63, 'a'), raw32, "", std::string(kVaultKeyInvalid),
       std::string(63, 'a'), true},
      {"65 characters", std::string(65, 'a'), std::nullopt, "", std::string(kVaultKeyInvalid),
       std::string(65, 'a'), false},
      {"not hexadecimal", std::string(63, 'a') + "g", std::nullopt, "",
       std::string(kVaultKeyInvalid), std::string(63, 'a') + "g", false},
      {"not UTF-8", std::string(64, '\xff'), std::nullopt, "", std::string(kVaultKeyInvalid),
       std::string(64, '\xff'), false},
  };
  // Across the cases, a stored key wins and the legacy file is deleted even when it is junk. A
  // stored key that is not exactly 64 hex characters fails and leaves the store and any file as
  // they were. A legacy file of 31 bytes, 64 bytes or no bytes is refused and kept.
  for (const auto& c : cases) {
    TestApp t;
    // The legacy key sits under the app's data folder, at data/config/secret-vault.key.
    const fs::path legacy = t.root / "data" / "config" / "secret-vault.key";
    if (c.stored) store(t, *c.stored);
    if (c.legacy) write_file(legacy, *c.legacy);
    auto key = prepare_secret_vault_key(*t.app);
    if (c.key.empty()) {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(key) << c.name << ": " << key.error();
      EXPECT_EQ(*key, c.key) << c.name;
    }
    EXPECT_EQ(stored_key(t), c.stored_after) << c.name;
    EXPECT_EQ(fs::exists(legacy), c.legacy_after) << c.name;
  }
}

// A data folder that cannot be resolved fails even when a key is already stored. In every case the
// store keeps only what it held before the call.
TEST(SecretVaultKey, EachFailureHasItsTextAndKeepsWhatWasThere) {
  const std::string raw32(32, '\x01');
  const std::string key(64, 'c');
  enum class Setup { None, StoredKey, LegacyFile, LegacyFolder, StoredKeyAndFullFolder };
  struct Case {
    const char* name;
    Setup setup;
    std::optional<Op> failing;
    bool no_data_dir;
    std::string error;
    bool stored_after;
  } cases[] = {
      {"store cannot be opened", Setup::LegacyFile, Op::Open, false,
       std::string(kCredentialStoreUnavailable), false},
      {"no data folder, key stored", Setup::StoredKey, std::nullopt, true,
       std::string(kDataDirectoryUnavailable), true},
      {"entry cannot be read", Setup::LegacyFile, Op::Read, false, std::string(kVaultKeyUnreadable),
       false},
      {"key cannot be saved", Setup::LegacyFile, Op::Set, false, std::string(kVaultKeyNotSaved),
       false},
      {"new key cannot be saved", Setup::None, Op::Set, false, std::string(kVaultKeyNotSaved),
       false},
      {"legacy path is a folder", Setup::LegacyFolder, std::nullopt, false,
       std::string(kLegacyKeyUnreadable), false},
      {"legacy path cannot be removed", Setup::StoredKeyAndFullFolder, std::nullopt, false,
       std::string(kLegacyKeyNotRemoved), true},
  };
  for (const auto& c : cases) {
    TestApp t;
    const fs::path legacy = t.root / "data" / "config" / "secret-vault.key";
    if (c.setup == Setup::StoredKey || c.setup == Setup::StoredKeyAndFullFolder) store(t, key);
    if (c.setup == Setup::LegacyFile) write_file(legacy, raw32);
    if (c.setup == Setup::LegacyFolder) fs::create_directories(legacy);
    // A non-empty folder at the legacy path cannot be removed, so the error comes after the stored
    // key has been found.
    if (c.setup == Setup::StoredKeyAndFullFolder) write_file(legacy / "inside", "x");
    if (c.failing) t.credentials->fail(*c.failing);
    // The path service reports the data folder as unresolved.
    if (c.no_data_dir) t.paths->data = std::unexpected(platform::unresolved_folder());
    auto r = prepare_secret_vault_key(*t.app);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(stored_key(t).has_value(), c.stored_after) << c.name;
    if (c.setup == Setup::LegacyFile) {
      // A failed migration leaves the legacy file byte for byte as it was.
      EXPECT_EQ(read_file(legacy), raw32) << c.name;  // nothing rolled back, nothing lost
    }
  }
}

TEST(SecretVaultKey, RandomGeneratorFailure) {
  LocalApiSources sources = LocalApiSources::system();
  // Every random draw fails; its text becomes the call's error and nothing is stored.
  sources.random_hex = [](std::size_t) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string(kRandomUnavailable));
  };
  TestApp t(sources);
  EXPECT_EQ(prepare_secret_vault_key(*t.app).error(), kRandomUnavailable);
  EXPECT_EQ(stored_key(t), std::nullopt);
}

// A credential store shared by several shells, as the keyring is: every read takes a while (the
// window in which another shell can look too), and another program may write right after us.
class SharedSlowStore final : public platform::CredentialStore {
 public:
  // When written_after is set, it overwrites the entry right after each successful set, as another
  // program writing just after this one would.
  SharedSlowStore(platform::MemoryCredentialStore& inner, std::optional<std::string> written_after)
      : inner_(inner), written_after_(std::move(written_after)) {}
  std::expected<std::unique_ptr<platform::CredentialEntry>, platform::CredentialError> open(
      std::string_view service, std::string_view account) override {
    // Open failures from the inner store pass through unchanged; each opened entry is wrapped so
    // its reads are delayed and its writes can be overwritten.
    auto entry = inner_.open(service, account);
    if (!entry) return std::unexpected(entry.error());
    return std::make_unique<Entry>(std::move(*entry), *this, std::string(service),
                                   std::string(account));
  }

 private:
  struct Entry final : platform::CredentialEntry {
    Entry(std::unique_ptr<platform::CredentialEntry> inner, SharedSlowStore& store,
          std::string service, std::string account)
        : inner(std::move(inner)), store(store), service(std::move(service)),
          account(std::move(account)) {}
    std::expected<base::Bytes, platform::CredentialError> read() override {
      // The delay widens the window in which several shells all find the entry empty at the same
      // time.
      std::this_thread::sleep_for(30ms);
      return inner->read();
    }
    std::expected<void, platform::CredentialError> set(
        std::span<const std::uint8_t> secret) override {
      auto r = inner->set(secret);
      // The overwrite goes straight to the inner store under the same service and account, and
      // only after a write that succeeded.
      if (r && store.written_after_) {
        store.inner_.put(service, account, base::as_bytes(*store.written_after_));
      }
      return r;
    }
    std::expected<void, platform::CredentialError> remove() override { return inner->remove(); }
    std::unique_ptr<platform::CredentialEntry> inner;
    SharedSlowStore& store;
    std::string service, account;
  };
  // A reference: the MemoryCredentialStore must outlive this store and every entry it has opened.
  platform::MemoryCredentialStore& inner_;
  std::optional<std::string> written_after_;
};

// A shell of its own (its own process lock) over the shared store and data folder.
std::unique_ptr<AppHandle> shell_over(platform::MemoryCredentialStore& store,
                                      const fs::path& data,
                                      std::optional<std::string> written_after = std::nullopt) {
  // Each shell gets an empty environment, its own path service and its own launcher; only the data
  // folder and the underlying credential store are shared.
  auto env = std::make_unique<platform::MapEnvironment>();
  auto paths = std::make_unique<platform::FakePathService>();
  paths->data = data;
  auto launcher = std::make_unique<platform::LinuxProcessLauncher>(*env);
  // The launcher holds a reference to *env. Moving the unique_ptr into PlatformServices leaves
  // that object where it is, so the reference stays valid while the services hold it.
  return std::make_unique<AppHandle>(
      PlatformServices{std::move(env), std::move(paths),
                       std::make_unique<SharedSlowStore>(store, std::move(written_after)),
                       std::move(launcher)});
}

// Shells starting together all hand their sidecars the one key the store holds.
TEST(SecretVaultKey, ShellsStartingTogetherUseTheOneStoredKey) {
  constexpr int kShells = 6;
  TempDir root;
  platform::MemoryCredentialStore store;
  std::vector<std::unique_ptr<AppHandle>> shells;
  for (int i = 0; i < kShells; ++i) shells.push_back(shell_over(store, root / "data"));
  std::vector<std::expected<std::string, std::string>> keys(kShells);
  // The barrier releases all six threads together, so their slow reads of the empty entry overlap.
  std::barrier start(kShells);
  std::vector<std::thread> threads;
  for (int i = 0; i < kShells; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      keys[i] = prepare_secret_vault_key(*shells[i]);
    });
  }
  for (auto& t : threads) t.join();
  // Whatever the store holds after the race is the key every shell must have returned.
  auto stored = store.peek(kVaultKeyService, kVaultKeyAccount);
  ASSERT_TRUE(stored);
  const std::string held(stored->begin(), stored->end());
  for (int i = 0; i < kShells; ++i) {
    ASSERT_TRUE(keys[i]) << keys[i].error();
    EXPECT_EQ(*keys[i], held) << "shell " << i;
  }
  // The lock lives in the data folder, which is this user's alone.
  struct stat st;
  ASSERT_EQ(::stat((root / "data").c_str(), &st), 0);
  // The data folder the call created is accessible to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(root / "data" / kVaultKeyLockName));
}

// What the store holds after the write is the key, also when another program wrote last.
TEST(SecretVaultKey, TheKeyIsReadBackAfterItIsWritten) {
  TempDir root;
  platform::MemoryCredentialStore store;
  const std::string theirs(64, 'e');
  // The write is immediately overwritten with theirs, so a returned key equal to theirs shows the
  // key is read back rather than taken from what was written.
  auto key = prepare_secret_vault_key(*shell_over(store, root / "data", theirs));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, theirs);
  // A data folder that cannot be made stops a creation before anything is written.
  write_file(root / "file", "x");
  platform::MemoryCredentialStore empty;
  EXPECT_EQ(prepare_secret_vault_key(*shell_over(empty, root / "file" / "data")),
            std::unexpected(std::string(kDataDirectoryUnavailable)));
  // The creation stopped before anything reached the store.
  EXPECT_FALSE(empty.peek(kVaultKeyService, kVaultKeyAccount));
}

}  // namespace
}  // namespace talvo::shell
