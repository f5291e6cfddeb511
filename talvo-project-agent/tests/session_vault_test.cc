// The session vault over the in-memory credential store, whose every operation can be made to
// fail and which holds bytes, so a value another program wrote (blank, padded, not UTF-8) can
// be planted.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "platform/credential_store.h"
#include "talvo/shell/session_vault.h"

namespace talvo::shell {
namespace {

using Op = platform::MemoryCredentialStore::Operation;

enum class Action { Get, Set, Delete };

// One command's answer: a text (get), null, or an error text.
struct Answer {
  // Set and Delete answer Null on success, so an Answer compares the same way for every command.
  enum Kind { Value, Null, Error } kind;
  std::string text;
  bool operator==(const Answer&) const = default;
};
Answer value(std::string t) { return {Answer::Value, std::move(t)}; }
const Answer kNullAnswer{Answer::Null, ""};
Answer error(std::string_view t) { return {Answer::Error, std::string(t)}; }

// Lets gtest print an Answer on mismatch; the kind indexes the name array in enum order.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  const char* kinds[] = {"value", "null", "error"};
  return os << kinds[a.kind] << " \"" << a.text << "\"";
}

// Turns each vault command's result into an Answer: Get gives Value or Null from its optional
// text, and Set and Delete give Null; a failure of any of them gives Error with its text.
Answer run(platform::MemoryCredentialStore& store, Action action, const std::string& token) {
  switch (action) {
    case Action::Get: {
      auto r = zavik_session_get(store);
      if (!r) return error(r.error());
      return *r ? value(**r) : kNullAnswer;
    }
    case Action::Set: {
      auto r = zavik_session_set(store, token);
      return r ? kNullAnswer : error(r.error());
    }
    case Action::Delete: {
      auto r = zavik_session_delete(store);
      return r ? kNullAnswer : error(r.error());
    }
  }
  return error("unreachable");
}

std::string bytes(std::size_t n, char c = 't') { return std::string(n, c); }

TEST(SessionVault, Commands) {
  // U+3000 (ideographic space), U+00A0 (no-break space) and U+2028 (line separator) are
  // Unicode white space; U+FEFF (byte-order mark) is not.
  const std::string ws = "\t \xE3\x80\x80\xC2\xA0\xE2\x80\xA8\n";
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // planted before, as another program would
    std::optional<Op> failing;
    Action action;
    std::string token;  // for Set
    int times;          // the command runs this often, each with the same answer
    Answer answer;
    std::optional<std::string> after;  // what is stored afterwards
  };
  // kSessionTokenLimit bytes is the largest token accepted; the cases below show it as 8192.
  const std::string max = bytes(kSessionTokenLimit);
  // Blank, oversized and control-character tokens are refused before the store is opened, as the
  // Op::Open cases show. Size counts bytes after trimming: 8189 't' plus a 3-byte character is
  // exactly 8192. Get deletes a blank stored value and answers null even when that delete fails,
  // but a value that is not UTF-8 is a read failure and is left as it is.
  const std::vector<Case> cases = {
      {"set trims Unicode white space", std::nullopt, {}, Action::Set, ws + "tok en" + ws, 1,
       kNullAnswer, "tok en"},
      {"set replaces an earlier value", "old", {}, Action::Set, "new", 1, kNullAnswer, "new"},
      {"a byte-order mark is not trimmed", std::nullopt, {}, Action::Set, bom + "tok", 1,
       kNullAnswer, bom + "tok"},
      {"8192 bytes after trimming pass", std::nullopt, {}, Action::Set, ws + max + ws, 1,
       kNullAnswer, max},
      {"8192 bytes in multibyte characters pass", std::nullopt, {}, Action::Set,
       bytes(kSessionTokenLimit - 3) + "\xE2\x82\xAC", 1, kNullAnswer,
       bytes(kSessionTokenLimit - 3) + "\xE2\x82\xAC"},
      {"8193 bytes fail", "old", {}, Action::Set, max + "x", 1,
       error(kSessionTokenTooLarge), "old"},
      {"blank refused, stored value unchanged", "old", {}, Action::Set, ws, 1,
       error(kSessionTokenRequired), "old"},
      {"empty refused", std::nullopt, {}, Action::Set, "", 1, error(kSessionTokenRequired),
       std::nullopt},
      {"blank refused before the store is opened", "old", Op::Open, Action::Set, "  ", 1,
       error(kSessionTokenRequired), "old"},
      {"too large refused before the store is opened", "old", Op::Open, Action::Set, max + "x",
       1, error(kSessionTokenTooLarge), "old"},
      // Control characters inside the token: no relayed request could carry it.
      {"NUL refused, stored value unchanged", "old", {}, Action::Set, std::string("to\0ken", 6),
       1, error(kSessionTokenInvalid), "old"},
      {"a NUL at the end is not trimmed", std::nullopt, {}, Action::Set,
       std::string("token\0", 6), 1, error(kSessionTokenInvalid), std::nullopt},
      {"line feed inside refused", std::nullopt, {}, Action::Set, "to\nken", 1,
       error(kSessionTokenInvalid), std::nullopt},
      {"tab inside refused", std::nullopt, {}, Action::Set, "to\tken", 1,
       error(kSessionTokenInvalid), std::nullopt},
      {"escape and DEL refused", std::nullopt, {}, Action::Set, "a\x1b[0m\x7f", 1,
       error(kSessionTokenInvalid), std::nullopt},
      {"a C1 control refused", std::nullopt, {}, Action::Set, "tok\xC2\x85" "en", 1,
       error(kSessionTokenInvalid), std::nullopt},
      {"control refused before the store is opened", "old", Op::Open, Action::Set, "a\x01" "b", 1,
       error(kSessionTokenInvalid), "old"},
      {"other non-ASCII passes", std::nullopt, {}, Action::Set, "t\xC2\xA9\xC2\xA0k", 1,
       kNullAnswer, "t\xC2\xA9\xC2\xA0k"},
      {"get with nothing stored", std::nullopt, {}, Action::Get, "", 2, kNullAnswer,
       std::nullopt},
      {"delete with nothing stored", std::nullopt, {}, Action::Delete, "", 2, kNullAnswer,
       std::nullopt},
      {"delete removes", "tok", {}, Action::Delete, "", 2, kNullAnswer, std::nullopt},
      {"get answers the stored token", "tok", {}, Action::Get, "", 2, value("tok"), "tok"},
      {"get keeps another program's surrounding white space", " tok\n", {}, Action::Get, "", 1,
       value(" tok\n"), " tok\n"},
      {"get deletes a white-space-only value", ws, {}, Action::Get, "", 2, kNullAnswer,
       std::nullopt},
      {"get deletes an empty value", "", {}, Action::Get, "", 1, kNullAnswer, std::nullopt},
      {"a failed clean-up of a blank value still answers null", ws, Op::Remove, Action::Get, "",
       1, kNullAnswer, ws},
      {"a value that is not UTF-8 is a read failure", "tok\xC3(", {}, Action::Get, "", 1,
       error(kSessionNotRead), "tok\xC3("},
      {"blank bytes around invalid UTF-8 are still a read failure", " \xFF ", {}, Action::Get,
       "", 1, error(kSessionNotRead), " \xFF "},
      // Injected failures: each its own text, nothing changed.
      {"get, store unavailable", "tok", Op::Open, Action::Get, "", 1,
       error(kCredentialStoreUnavailable), "tok"},
      {"set, store unavailable", "old", Op::Open, Action::Set, "new", 1,
       error(kCredentialStoreUnavailable), "old"},
      {"delete, store unavailable", "tok", Op::Open, Action::Delete, "", 1,
       error(kCredentialStoreUnavailable), "tok"},
      {"get, read fails", "tok", Op::Read, Action::Get, "", 1, error(kSessionNotRead), "tok"},
      {"set, write fails", "old", Op::Set, Action::Set, "new", 1, error(kSessionNotSaved),
       "old"},
      {"delete, removal fails", "tok", Op::Remove, Action::Delete, "", 1,
       error(kSessionNotRemoved), "tok"},
  };
  // Each case gets a fresh store. The value is planted before the failure is injected, so planting
  // never meets the injected error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryCredentialStore store;
    if (c.stored) store.put(kSessionService, kSessionAccount, base::as_bytes(*c.stored));
    if (c.failing) store.fail(*c.failing);
    // Running twice shows that a command repeats its answer, e.g. Get on a blank value answers
    // null both times, after the first has deleted it.
    for (int i = 0; i < c.times; ++i) EXPECT_EQ(run(store, c.action, c.token), c.answer);
    // peek reads the raw bytes without going through the vault, so padded or invalid stored values
    // are compared exactly.
    const auto after = store.peek(kSessionService, kSessionAccount);
    EXPECT_EQ(after ? std::optional<std::string>(std::string(after->begin(), after->end()))
                    : std::nullopt,
              c.after);
  }
}

// Each command opens the entry afresh: what one writes is what the next reads, and the one
// credential is addressed by service and account together.
TEST(SessionVault, OneCredentialSharedByTheCommands) {
  // Entries that share only the service or only the account must survive every command on the
  // vault's own entry.
  platform::MemoryCredentialStore store;
  store.put(kSessionService, "another-account", base::as_bytes(std::string("other")));
  store.put("another-service", kSessionAccount, base::as_bytes(std::string("other")));
  // The padded " first " is stored trimmed, as the next Get shows.
  ASSERT_TRUE(zavik_session_set(store, " first "));
  const auto get = [&] { return run(store, Action::Get, ""); };
  EXPECT_EQ(get(), value("first"));
  ASSERT_TRUE(zavik_session_set(store, "second"));
  EXPECT_EQ(get(), value("second"));
  ASSERT_TRUE(zavik_session_delete(store));
  EXPECT_EQ(get(), kNullAnswer);
  EXPECT_TRUE(store.peek(kSessionService, "another-account"));
  EXPECT_TRUE(store.peek("another-service", kSessionAccount));
}

}  // namespace
}  // namespace talvo::shell
