#include <gtest/gtest.h>

#include "base/encoding.h"
#include "local_support.h"
#include "talvo/shell/secret_vault_key.h"

namespace talvo::shell {
namespace {

using namespace testing;
using Op = platform::MemoryCredentialStore::Operation;

std::optional<std::string> stored_key(TestApp& t) {
  auto v = t.credentials->peek(kVaultKeyService, kVaultKeyAccount);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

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
  EXPECT_EQ(prepare_secret_vault_key(*t.app), *key);
}

TEST(SecretVaultKey, StoredKeysAndLegacyFiles) {
  const std::string raw32 = "0123456789abcdef0123456789ABCDEF";  // the legacy file holds bytes
  const std::string raw32_hex = base::hex_encode(raw32);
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
  for (const auto& c : cases) {
    TestApp t;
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
    if (c.setup == Setup::StoredKeyAndFullFolder) write_file(legacy / "inside", "x");
    if (c.failing) t.credentials->fail(*c.failing);
    if (c.no_data_dir) t.paths->data = std::unexpected(platform::unresolved_folder());
    auto r = prepare_secret_vault_key(*t.app);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(stored_key(t).has_value(), c.stored_after) << c.name;
    if (c.setup == Setup::LegacyFile) {
      EXPECT_EQ(read_file(legacy), raw32) << c.name;  // nothing rolled back, nothing lost
    }
  }
}

TEST(SecretVaultKey, RandomGeneratorFailure) {
  LocalApiSources sources = LocalApiSources::system();
  sources.random_hex = [](std::size_t) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string(kRandomUnavailable));
  };
  TestApp t(sources);
  EXPECT_EQ(prepare_secret_vault_key(*t.app).error(), kRandomUnavailable);
  EXPECT_EQ(stored_key(t), std::nullopt);
}

}  // namespace
}  // namespace talvo::shell
