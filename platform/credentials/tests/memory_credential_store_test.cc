/*
 * Exercises MemoryCredentialStore through its public calls: entries keyed by exact service and
 * account, secrets that need not be UTF-8, NoEntry on reads and removals of absent entries, and
 * per-operation fault injection. Handles opened before fail() are affected too, and peek, which
 * ignores faults, shows that a failed set leaves the stored bytes unchanged.
 */
#include <gtest/gtest.h>

#include "platform/credential_store.h"

namespace platform {
namespace {

using Kind = CredentialError::Kind;
using Op = MemoryCredentialStore::Operation;

TEST(MemoryCredentialStore, EntriesByServiceAndAccount) {
  MemoryCredentialStore store;
  auto a = store.open("Svc", "one").value();
  auto b = store.open("Svc", "two").value();
  // Opening succeeded with nothing stored; only reading and removing report the absence.
  EXPECT_EQ(a->read().error().kind, Kind::NoEntry);
  EXPECT_EQ(a->remove().error().kind, Kind::NoEntry);

  const base::Bytes secret = {0xff, 0x00, 'k'};  // bytes, not necessarily text
  ASSERT_TRUE(a->set(secret));
  EXPECT_EQ(a->read(), secret);
  EXPECT_EQ(store.open("Svc", "one").value()->read(), secret);  // a second handle sees it
  EXPECT_EQ(b->read().error().kind, Kind::NoEntry);
  EXPECT_EQ(store.peek("svc", "one"), std::nullopt);  // service names are case-sensitive

  ASSERT_TRUE(a->remove());
  EXPECT_EQ(a->read().error().kind, Kind::NoEntry);
}

TEST(MemoryCredentialStore, EveryOperationCanFail) {
  MemoryCredentialStore store;
  const base::Bytes secret = {'s'};
  store.put("Svc", "acct", secret);
  auto entry = store.open("Svc", "acct").value();

  store.fail(Op::Open);
  // The entry opened before this point keeps working; only new opens fail.
  EXPECT_EQ(store.open("Svc", "acct").error().kind, Kind::Failure);
  store.fail(Op::Read);
  store.fail(Op::Set);
  store.fail(Op::Remove);
  // A failure is not "no entry", and nothing changes behind it.
  EXPECT_EQ(entry->read().error().kind, Kind::Failure);
  EXPECT_EQ(entry->set(base::Bytes{'x'}).error().kind, Kind::Failure);
  EXPECT_EQ(entry->remove().error().kind, Kind::Failure);
  EXPECT_EQ(store.peek("Svc", "acct"), secret);

  // Once every operation is healed, the same handle reads the original secret again.
  for (Op op : {Op::Open, Op::Read, Op::Set, Op::Remove}) store.heal(op);
  EXPECT_EQ(entry->read(), secret);
}

}  // namespace
}  // namespace platform
