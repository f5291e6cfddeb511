// The Secret Service credential store against a real gnome-keyring on a private session bus
// (the tests run inside scripts/desktop-test-session). Other processes, secret-tool and
// credential-tool, read and write the same entries; a process without a session bus is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/encoding.h"
#include "base/testing/pipe_process.h"
#include "platform/secret_service_credential_store.h"

extern char** environ;

namespace platform {
namespace {

namespace fs = std::filesystem;
using base::testing::PipeProcess;
using Kind = CredentialError::Kind;

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    auto eq = v.find('=');
    if (eq != std::string_view::npos) env.emplace(v.substr(0, eq), v.substr(eq + 1));
  }
  return env;
}

struct Finished {
  int status;
  std::string out;
};

Finished run(const std::string& program, const std::vector<std::string>& args,
             std::string_view input = {},
             const std::map<std::string, std::string>& env = current_environment()) {
  PipeProcess p(program, args, env);
  p.write(input);
  p.close_stdin();
  const int status = p.wait_exit();
  // stdout exactly: the harness marks a last line that has no line end.
  constexpr std::string_view kNoLineEnd = "<no line end>";
  std::string out;
  for (std::string line : p.remaining_frames()) {
    if (line.ends_with(kNoLineEnd)) {
      out += line.substr(0, line.size() - kNoLineEnd.size());
    } else {
      out += line + "\n";
    }
  }
  return {status, out};
}

base::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A program on the PATH, by its full path.
std::string program(std::string_view name) {
  std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find(':', start), path.size());
    fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string(name);
}

std::string credential_tool() {
  if (const char* p = std::getenv("CREDENTIAL_TOOL")) return p;
  return CREDENTIAL_TOOL;
}

// Each test gets names of its own; the keyring is fresh for every test anyway.
struct Names {
  std::string service = "Zavik-test";
  std::string account = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST(SecretServiceStore, SetReadReplaceRemove) {
  Names n;
  SecretServiceCredentialStore store;
  auto entry = store.open(n.service, n.account);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ((*entry)->read().error().kind, Kind::NoEntry);
  EXPECT_EQ((*entry)->remove().error().kind, Kind::NoEntry);

  ASSERT_TRUE((*entry)->set(base::as_bytes("first")));
  ASSERT_TRUE((*entry)->set(base::as_bytes("second")));
  EXPECT_EQ(store.open(n.service, n.account).value()->read(), bytes_of("second"));
  // Replaced in place: one item, found by its two attributes alone.
  const Finished search =
      run(program("secret-tool"), {"search", "--all", "service", n.service, "account", n.account});
  EXPECT_EQ(search.status, 0);
  std::size_t items = 0;
  for (std::size_t at = search.out.find("secret = "); at != std::string::npos;
       at = search.out.find("secret = ", at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, 1u) << search.out;

  // Service and account both select; names are case-sensitive.
  EXPECT_EQ(store.open(n.service, n.account + "-other").value()->read().error().kind,
            Kind::NoEntry);
  EXPECT_EQ(store.open("zavik-TEST", n.account).value()->read().error().kind, Kind::NoEntry);

  ASSERT_TRUE((*entry)->remove());
  EXPECT_EQ((*entry)->read().error().kind, Kind::NoEntry);
  EXPECT_EQ((*entry)->remove().error().kind, Kind::NoEntry);
}

TEST(SecretServiceStore, SecretsAreBytes) {
  Names n;
  SecretServiceCredentialStore store;
  auto entry = store.open(n.service, n.account).value();
  const base::Bytes secret = {0xff, 0x00, 'k', 0xc3};  // not UTF-8, with a NUL inside
  ASSERT_TRUE(entry->set(secret));
  EXPECT_EQ(entry->read(), secret);
  EXPECT_EQ(run(credential_tool(), {"get", n.service, n.account}).out, "secret ff006bc3\n");
}

TEST(SecretServiceStore, OtherProcessesSeeTheSameEntries) {
  Names n;
  SecretServiceCredentialStore store;
  auto entry = store.open(n.service, n.account).value();

  // Written here, read by the next process: this store in another process, and secret-tool.
  ASSERT_TRUE(entry->set(base::as_bytes("token-1")));
  EXPECT_EQ(run(credential_tool(), {"get", n.service, n.account}).out,
            "secret " + base::hex_encode("token-1") + "\n");
  EXPECT_EQ(run(program("secret-tool"), {"lookup", "service", n.service, "account", n.account}).out,
            "token-1");  // as stored: no line end when stdout is not a terminal

  // Written by another process, read here.
  ASSERT_EQ(run(credential_tool(), {"set", n.service, n.account}, "token-2").out, "stored\n");
  EXPECT_EQ(entry->read(), bytes_of("token-2"));
  ASSERT_EQ(run(program("secret-tool"),
                {"store", "--label=by hand", "service", n.service, "account", n.account}, "token-3")
                .status,
            0);
  EXPECT_EQ(entry->read(), bytes_of("token-3"));

  ASSERT_EQ(run(credential_tool(), {"delete", n.service, n.account}).out, "deleted\n");
  EXPECT_EQ(entry->read().error().kind, Kind::NoEntry);
}

// No session bus (nor one to derive from the runtime folder): every operation fails, and nothing
// is written anywhere in the home folder instead.
TEST(SecretServiceStore, WithoutASessionBusNothingWorksAndNothingIsWritten) {
  char pattern[] = "/tmp/no-bus.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "home");
  fs::create_directories(root / "runtime");
  auto env = current_environment();
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  env.erase("DISPLAY");
  env["HOME"] = (root / "home").string();
  env["XDG_RUNTIME_DIR"] = (root / "runtime").string();
  env["XDG_DATA_HOME"] = (root / "home" / ".local" / "share").string();
  for (const char* op : {"set", "get", "delete"}) {
    const Finished r = run(credential_tool(), {op, "Zavik-test", "no-bus"}, "secret", env);
    EXPECT_EQ(r.status, 1) << op << ": " << r.out;
    EXPECT_TRUE(r.out.starts_with("error the Secret Service cannot be reached"))
        << op << ": " << r.out;
  }
  EXPECT_TRUE(fs::is_empty(root / "home"));
  EXPECT_TRUE(fs::is_empty(root / "runtime"));
  fs::remove_all(root);
}

TEST(SecretServiceStore, NamesMustBeText) {
  SecretServiceCredentialStore store;
  EXPECT_EQ(store.open("Zavik\xff", "a").error().kind, Kind::Failure);
  EXPECT_EQ(store.open("Zavik", std::string("a\0b", 3)).error().kind, Kind::Failure);
}

}  // namespace
}  // namespace platform
