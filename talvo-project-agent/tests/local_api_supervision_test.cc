/*
 * Drives the local API runtime through a TestApp whose process launcher can be made to fail on
 * chosen operations. The tests check where a start looks for the program, what it hands that
 * program, and what it records. Refused starts show the choice through the launcher's last options
 * and the last startup diagnostic without running anything. Real starts run the fake sidecar
 * script, which writes JSON events such as start and listening to its log, and the tests read
 * these back with wait_for_event. Further tests cover repeated and concurrent starts, an exit
 * before health, external mode, port rotation while stopped, stopping, and lock slots poisoned on
 * purpose.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "json/codec.h"
#include "local_support.h"
#include "platform/unique_fd.h"
#include "talvo/shell/local_api_process.h"
#include "talvo/shell/secret_vault_key.h"

namespace talvo::shell {
namespace {

using namespace testing;
using Op = platform::FaultyProcessLauncher::Operation;

// Operations failed with this error surface in the start's error text as a fixed prefix followed
// by this message, which is how the expected strings below are built.
const platform::SystemError kInjected{0, "injected failure"};

// Keeps overlay order, so comparing against an expected name list also checks the order in which
// the overlay is built.
std::vector<std::string> names_of(const platform::EnvVariables& vars) {
  std::vector<std::string> out;
  for (const auto& v : vars) out.push_back(v.first);
  return out;
}

// Returns the first entry with that name. The marker text stands in for a name missing from the
// overlay, so absence compares unequal to any real path.
std::string overlay_value(const platform::EnvVariables& vars, std::string_view name) {
  for (const auto& [k, v] : vars) {
    if (k == name) return v;
  }
  return "<absent>";
}

// Per the cases, is_dev_build respects case and skips empty and dot components between target and
// debug. A later .. does not undo a match, and in a path with target, release and then
// target/debug, only the first target is judged.
TEST(DevBuild, OnlyDebugRightAfterTargetCounts) {
  struct Case {
    const char* path;
    bool dev;
  } cases[] = {
      {"/w/target/debug/shell", true},
      {"target/debug/shell", true},
      {"/w/target/target/debug/shell", true},
      {"/w/target//debug/", true},
      {"/w/target/./debug/shell", true},
      {"/w/target/debug/../lib/talvo-project-agent", true},
      {"/w/Target/Debug/shell", false},
      {"/w/target/Debug/shell", false},
      {"/w/target/release/shell", false},
      {"/w/target/release/target/debug/shell", false},  // the first decides
      {"/w/debug/target", false},
      {"/w/targets/debug/shell", false},
      {"/w/debug/shell", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dev_build(c.path), c.dev) << c.path;
}

// Where the start looks, and what it would run: the launcher refuses every start, so the
// choice shows in what it was asked to run and in the diagnostic, without running anything.
TEST(LocalApiSupervision, SearchOrderAndWhatIsStarted) {
  // Expected texts for a refused launch: the prefix for the chosen runtime followed by kInjected's
  // message.
  const std::string sidecar_failed = std::string(kSidecarStartFailed) + "injected failure";
  const std::string node_failed = std::string(kNodeStartFailed) + "injected failure";
  // The exact order of overlay names the sidecar receives. The node server's list below lacks both
  // the repository root and the vault key.
  const std::vector<std::string> sidecar_overlay = {"TALVO_REPO_ROOT",
                                                    "PORT",
                                                    "TALVO_API_PORT",
                                                    "TALVO_SECRET_STORE_KEY",
                                                    "TALVO_DESKTOP_BRIDGE_SECRET",
                                                    "TALVO_DESKTOP_BRIDGE_EPOCH"};
  const std::vector<std::string> node_overlay = {
      "PORT", "TALVO_API_PORT", "TALVO_DESKTOP_BRIDGE_SECRET", "TALVO_DESKTOP_BRIDGE_EPOCH"};
  // For sidecar cases, program and root go through at_root below, and an empty root means the test
  // root itself.
  struct Case {
    const char* name;
    std::function<void(TestApp&)> setup;
    std::string error;    // the start's error text
    std::string source;   // empty: nothing asked of the launcher, no diagnostic
    std::string program;  // relative to the test root, or absolute
    std::string root;     // likewise
  } cases[] = {
      {"the variable wins",
       [](TestApp& t) {
         // Both the variable's target and a resource-folder sidecar exist, so picking custom/side
         // shows the variable is consulted first.
         install_fake(t.root / "custom" / "side");
         install_fake(t.root / "res" / std::string(kSidecarTargetName));
         t.env->set("TALVO_API_SIDECAR", (t.root / "custom" / "side").string());
       },
       sidecar_failed, "env", "custom/side", "custom"},
      {"the variable may name a link to the file",
       [](TestApp& t) {
         install_fake(t.root / "custom" / "side");
         // The expected program is the link path itself, and the resource root is the test root,
         // which holds the link, not the target's folder.
         fs::create_symlink(t.root / "custom" / "side", t.root / "link");
         t.env->set("TALVO_API_SIDECAR", (t.root / "link").string());
       },
       sidecar_failed, "env", "link", ""},
      {"a folder is refused and nothing else is tried",
       [](TestApp& t) {
         // A resource sidecar also exists, yet no launch happens: a variable naming something
         // unusable ends the search instead of falling through.
         fs::create_directories(t.root / "custom");
         t.install_resource_sidecar();
         t.env->set("TALVO_API_SIDECAR", (t.root / "custom").string());
       },
       "TALVO_API_SIDECAR does not point to an executable file: <root>/custom", "", "", ""},
      {"a missing file is refused",
       [](TestApp& t) {
         t.install_resource_sidecar();
         t.env->set("TALVO_API_SIDECAR", (t.root / "missing").string());
       },
       "TALVO_API_SIDECAR does not point to an executable file: <root>/missing", "", "", ""},
      {"a dangling link is refused",
       [](TestApp& t) {
         fs::create_symlink(t.root / "missing", t.root / "dangling");
         t.env->set("TALVO_API_SIDECAR", (t.root / "dangling").string());
       },
       "TALVO_API_SIDECAR does not point to an executable file: <root>/dangling", "", "", ""},
      {"the value is used untrimmed",
       [](TestApp& t) {
         install_fake(t.root / "side");
         // The trailing space is kept, so the path names no file and the error text ends in that
         // space.
         t.env->set("TALVO_API_SIDECAR", (t.root / "side").string() + " ");
       },
       "TALVO_API_SIDECAR does not point to an executable file: <root>/side ", "", "", ""},
      {"a blank variable is ignored",
       [](TestApp& t) {
         t.install_resource_sidecar();
         // A value of only whitespace counts as unset, so the search moves on to the resource
         // folder.
         t.env->set("TALVO_API_SIDECAR", " \t ");
       },
       sidecar_failed, "resource_dir", "res/talvo-api-sidecar", "res"},
      {"both names: the target-suffixed one",
       [](TestApp& t) {
         // With both names present in the resource folder, the target-suffixed name wins.
         t.install_resource_sidecar();
         install_fake(t.root / "res" / std::string(kSidecarTargetName));
       },
       sidecar_failed, "resource_dir", "res/talvo-api-sidecar-x86_64-unknown-linux-gnu", "res"},
      {"beside the executable",
       [](TestApp& t) { install_fake(t.root / "bin" / "talvo-api-sidecar"); }, sidecar_failed,
       "windows_installed_app", "bin/talvo-api-sidecar", "bin"},
      {"a folder with the sidecar's name is passed over",
       [](TestApp& t) {
         // A directory under the plain name is not a candidate, so the search reaches the folder
         // of the executable.
         fs::create_directories(t.root / "res" / "talvo-api-sidecar");
         install_fake(t.root / "bin" / "talvo-api-sidecar");
       },
       sidecar_failed, "windows_installed_app", "bin/talvo-api-sidecar", "bin"},
      {"no resource folder",
       [](TestApp& t) {
         // An unresolved resource folder is skipped rather than failing the start.
         t.paths->resource = std::unexpected(platform::unresolved_folder());
         install_fake(t.root / "bin" / "talvo-api-sidecar");
       },
       sidecar_failed, "windows_installed_app", "bin/talvo-api-sidecar", "bin"},
      {"a development build skips the packaged places",
       [](TestApp& t) {
         // An exe under target/debug makes this a development build. Both fakes, placed where the
         // packaged search would look, are ignored, and the node server is chosen with the working
         // folder (cwd) as its root.
         t.paths->exe = t.root / "target" / "debug" / "shell";
         t.paths->resource = t.root / "target" / "debug" / ".." / "lib" / "app";
         install_fake(t.root / "target" / "debug" / "talvo-api-sidecar");
         install_fake(t.root / "target" / "lib" / "app" / "talvo-api-sidecar");
       },
       node_failed, "node_dev_server", "/bin/sh", "cwd"},
      {"no sidecar in a packaged build: npm is not run", [](TestApp&) {},
       std::string(kNoPackagedSidecar), "", "", ""},
      {"no sidecar, a repository root given",
       [](TestApp& t) { t.env->set("TALVO_REPO_ROOT", (t.root / "repo").string()); }, node_failed,
       "node_dev_server", "/bin/sh", "repo"},
  };
  // A fresh TestApp per case with every launch refused, so nothing ever runs and only the request
  // shows.
  for (const auto& c : cases) {
    TestApp t;
    t.launcher->fail(Op::Start, kInjected);
    c.setup(t);
    const auto at_root = [&](const std::string& s) {
      if (s.empty()) return std::string();
      return s.starts_with("/") ? s : (t.root / s).string();
    };
    // <root> marks where the temporary root's path belongs, and six is the length of that marker.
    std::string error = c.error;
    if (auto p = error.find("<root>"); p != std::string::npos) {
      error.replace(p, 6, t.root.path().string());
    }
    auto r = t.start();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), error) << c.name;
    auto diagnostic = t.local_api().last_startup_diagnostic();
    if (c.source.empty()) {
      // A default program path shows the launcher was never asked to start anything.
      EXPECT_EQ(t.launcher->last_options().program, fs::path()) << c.name;
      EXPECT_EQ(diagnostic, std::nullopt) << c.name;
      continue;
    }
    const auto options = t.launcher->last_options();
    EXPECT_EQ(options.program, fs::path(at_root(c.program))) << c.name;
    ASSERT_TRUE(diagnostic) << c.name;
    EXPECT_EQ(diagnostic->runtime_source, c.source) << c.name;
    EXPECT_EQ(diagnostic->message, error) << c.name;  // the failure replaced "preparing"
    // The node server runs as /bin/sh -c "npm run server" inside the chosen root. Its record
    // carries no sidecar path and no log path.
    if (c.source == "node_dev_server") {
      EXPECT_EQ(options.arguments, (std::vector<std::string>{"-c", "npm run server"})) << c.name;
      EXPECT_EQ(options.working_directory, fs::path(at_root(c.root))) << c.name;
      EXPECT_EQ(names_of(options.environment_overlay), node_overlay) << c.name;
      EXPECT_EQ(diagnostic->sidecar_path, std::nullopt) << c.name;
      EXPECT_EQ(diagnostic->resource_root, at_root(c.root)) << c.name;
      EXPECT_EQ(diagnostic->log_path, std::nullopt) << c.name;
      continue;
    }
    // The sidecar is run with no arguments in the inherited working directory. Its resource root
    // is both recorded and passed to it as TALVO_REPO_ROOT.
    EXPECT_TRUE(options.arguments.empty()) << c.name;
    EXPECT_EQ(options.working_directory, std::nullopt) << c.name;
    EXPECT_EQ(names_of(options.environment_overlay), sidecar_overlay) << c.name;
    EXPECT_EQ(diagnostic->sidecar_path, at_root(c.program)) << c.name;
    // Empty root means the test root, which is the folder holding the link in the link case.
    std::string root = c.root.empty() ? t.root.path().string() : at_root(c.root);
    EXPECT_EQ(diagnostic->resource_root, root) << c.name;
    EXPECT_EQ(overlay_value(options.environment_overlay, "TALVO_REPO_ROOT"), root) << c.name;
    EXPECT_EQ(diagnostic->log_path, t.log_path().string()) << c.name;
  }
}

// If the shell's value is unset or not valid text (here it carries a 0xff byte), the overlay sets
// the root to the resource folder. A text value, even empty, is left out of the overlay.
TEST(LocalApiSupervision, SidecarInheritsTheShellsRepositoryRootOnlyWhenItIsText) {
  struct Case {
    std::optional<std::string> shell_value;
    bool overlaid;
  } cases[] = {{std::nullopt, true}, {"/elsewhere", false}, {"", false}, {"/bad\xff", true}};
  for (const auto& c : cases) {
    TestApp t;
    t.launcher->fail(Op::Start, kInjected);
    t.install_resource_sidecar();
    if (c.shell_value) t.env->set("TALVO_REPO_ROOT", *c.shell_value);
    ASSERT_FALSE(t.start());
    auto overlay = t.launcher->last_options().environment_overlay;
    EXPECT_EQ(overlay_value(overlay, "TALVO_REPO_ROOT"),
              c.overlaid ? (t.root / "res").string() : "<absent>")
        << c.shell_value.value_or("<absent>");
  }
}

// Each case fails before any launch and before a diagnostic is stored. Only the error's prefix is
// compared, since the system's own error text may follow it.
TEST(LocalApiSupervision, FailuresBeforeTheFirstRecordLeaveNoTrace) {
  struct Case {
    const char* name;
    std::function<void(TestApp&)> setup;
    std::string error_prefix;
  } cases[] = {
      {"log folder is a file",
       [](TestApp& t) {
         // A regular file where a folder is needed makes the log folder impossible to create.
         write_file(t.root / "plain-file", "x");
         t.paths->log = t.root / "plain-file" / "logs";
       },
       "无法创建 sidecar 日志目录 <root>/plain-file/logs："},
      {"log file is a folder", [](TestApp& t) { fs::create_directories(t.log_path()); },
       "无法打开 sidecar 日志 <root>/data/logs/talvo-api-sidecar.log：Is a directory (os error "
       "21)"},
      {"credential store unavailable",
       [](TestApp& t) { t.credentials->fail(platform::MemoryCredentialStore::Operation::Open); },
       std::string(kCredentialStoreUnavailable)},
      {"invalid stored key",
       [](TestApp& t) {
         // Three raw bytes stored under the vault key's service and account are rejected as a key.
         t.credentials->put(kVaultKeyService, kVaultKeyAccount, base::as_bytes("abc"));
       },
       std::string(kVaultKeyInvalid)},
  };
  for (const auto& c : cases) {
    TestApp t;
    t.install_resource_sidecar();
    c.setup(t);
    std::string prefix = c.error_prefix;
    if (auto p = prefix.find("<root>"); p != std::string::npos) {
      prefix.replace(p, 6, t.root.path().string());
    }
    auto r = t.start();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(prefix)) << c.name << ": " << r.error();
    EXPECT_EQ(t.launcher->last_options().program, fs::path()) << c.name;
    EXPECT_EQ(t.local_api().last_startup_diagnostic(), std::nullopt) << c.name;
  }
}

// With no log folder resolved, the log goes straight into the data folder, not into a logs
// subfolder.
TEST(LocalApiSupervision, LogFolderFallsBackToTheDataFolder) {
  TestApp t;
  t.launcher->fail(Op::Start, kInjected);
  t.install_resource_sidecar();
  t.paths->log = std::unexpected(platform::unresolved_folder());
  ASSERT_FALSE(t.start());
  EXPECT_EQ(t.local_api().last_startup_diagnostic()->log_path,
            (t.root / "data" / "talvo-api-sidecar.log").string());
}

// The sidecar's log and the folders it lies in are this user's alone, also when an earlier run
// left them open to others.
TEST(LocalApiSupervision, LogAndItsFoldersAreThisUsersAlone) {
  // A 022 mask by itself would give 0755 folders and 0644 files, so the expected 0700 and 0600
  // must come from the code. The old mask is restored at the end.
  const mode_t old_mask = ::umask(022);
  for (const bool earlier_run : {false, true}) {
    SCOPED_TRACE(earlier_run ? "left open by an earlier run" : "first run");
    TestApp t;
    t.install_resource_sidecar();
    if (earlier_run) {
      write_file(t.log_path(), "earlier\n");
      // Simulates an earlier run by opening up the existing folders and log, which the start must
      // then tighten.
      for (const fs::path& p : {t.root / "data", t.root / "data" / "logs"}) ::chmod(p.c_str(), 0755);
      ::chmod(t.log_path().c_str(), 0644);
    }
    ASSERT_TRUE(t.start());
    // The start event lying in the log proves the file was created and written before its mode is
    // read.
    ASSERT_TRUE(wait_for_event(t.log_path(), "start"));
    const auto mode = [](const fs::path& p) {
      struct stat st {};
      // A failed stat yields 01000, outside 0777, so it never matches an expected mode.
      return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
    };
    EXPECT_EQ(mode(t.root / "data"), 0700u);
    EXPECT_EQ(mode(t.root / "data" / "logs"), 0700u);
    EXPECT_EQ(mode(t.log_path()), 0600u);
    if (earlier_run) {
      // The existing log is appended to, not truncated.
      EXPECT_TRUE(read_file(t.log_path()).starts_with("earlier\n"));
    }
  }
  ::umask(old_mask);
}

// The real sidecar stand-in: what it was given, as it reports it.
TEST(LocalApiSupervision, SidecarGetsExactlyItsEnvironmentDescriptorsAndKey) {
  TestApp t;
  install_fake(t.root / "side" / "sidecar");
  t.env->set("TALVO_API_SIDECAR", (t.root / "side" / "sidecar").string());
  t.env->set("INHERITED_MARKER", "1");
  // Descriptors this process leaks to every exec; the sidecar must get neither.
  const fs::path marker = t.root / "leaked-marker";
  // Opened without O_CLOEXEC, so this descriptor would pass into any exec'd child unless the
  // launcher closes it.
  platform::UniqueFd leaked_file(::open(marker.c_str(), O_WRONLY | O_CREAT, 0600));
  // pipe() also leaves both ends without close-on-exec.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  platform::UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  struct stat pipe_stat;
  ASSERT_EQ(::fstat(pipe_fds[0], &pipe_stat), 0);
  // Linux shows a pipe descriptor's link target in this form, which is what the child's reported
  // targets are matched against.
  const std::string pipe_target = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";

  auto r = t.start();
  ASSERT_TRUE(r) << r.error();
  auto settings = t.local_api().local_api_settings().value();
  auto start = wait_for_event(t.log_path(), "start");
  ASSERT_TRUE(start);
  ASSERT_TRUE(wait_for_event(t.log_path(), "listening"));

  std::map<std::uint64_t, std::string> fds;
  // Each reported entry is a [number, target] pair, collected into a map by descriptor number.
  for (const auto& fd : start->get("fds")->as_array()) {
    fds[fd.as_array()[0].as_u64()] = fd.as_array()[1].as_string();
  }
  // Standard input is /dev/null, and both output and error go to the sidecar log.
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], t.log_path().string());
  EXPECT_EQ(fds[2], t.log_path().string());
  for (const auto& [n, target] : fds) {
    EXPECT_NE(target, marker.string()) << n;
    EXPECT_NE(target, pipe_target) << n;
    // Above 2 the log may not appear again: the child holds no extra copy of it.
    if (n > 2) {
      EXPECT_NE(target, t.log_path().string()) << n;
    }
  }

  // The port arrives under both names, and the repository root is the folder holding the chosen
  // program.
  const json::Value& env = *start->get("env");
  const std::string port = std::to_string(settings.port);
  EXPECT_EQ(text_of(env, "PORT"), port);
  EXPECT_EQ(text_of(env, "TALVO_API_PORT"), port);
  EXPECT_EQ(text_of(env, "TALVO_REPO_ROOT"), (t.root / "side").string());
  EXPECT_EQ(text_of(env, "TALVO_DESKTOP_BRIDGE_EPOCH"), settings.bridge_epoch);
  // Secrets are compared through their SHA-256 digests, which is all the child's report contains
  // of them.
  EXPECT_EQ(text_of(*start, "secretSha256"), base::sha256_hex(settings.bridge_secret));
  auto key = t.credentials->peek(kVaultKeyService, kVaultKeyAccount);
  ASSERT_TRUE(key);
  const std::string key_text(key->begin(), key->end());
  EXPECT_EQ(text_of(*start, "secretStoreKeySha256"), base::sha256_hex(key_text));
  // The sidecar keeps the shell's own working directory, unlike the node server.
  EXPECT_EQ(text_of(*start, "cwd"), fs::current_path().string());
  std::vector<std::string> names;
  for (const auto& n : start->get("envNames")->as_array()) names.push_back(n.as_string());
  // The exact names, in alphabetical order. PATH and INHERITED_MARKER come from the shell's
  // environment, TALVO_API_SIDECAR is inherited too, and the rest come from the overlay.
  EXPECT_EQ(names, (std::vector<std::string>{"INHERITED_MARKER", "PATH", "PORT", "TALVO_API_PORT",
                                             "TALVO_API_SIDECAR", "TALVO_DESKTOP_BRIDGE_EPOCH",
                                             "TALVO_DESKTOP_BRIDGE_SECRET", "TALVO_REPO_ROOT",
                                             "TALVO_SECRET_STORE_KEY"}));

  // It answers on the port with the proof over our challenge.
  const std::string challenge = os_random_hex(32).value();
  // The expected proof is HMAC-SHA256 keyed by the bridge secret over "health", the challenge and
  // the epoch joined by newlines, then hex encoded.
  auto reply = http_exchange(
      settings.port, "GET", "/api/health",
      {{"x-zavik-desktop-challenge", challenge}, {"x-zavik-desktop-epoch", settings.bridge_epoch}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("x-zavik-desktop-proof"),
            base::hex_encode(base::hmac_sha256(
                settings.bridge_secret, "health\n" + challenge + "\n" + settings.bridge_epoch)));

  // Neither secret shows anywhere the shell writes.
  const auto diagnostic = json::to_text(*t.local_api().last_startup_diagnostic());
  // Neither the vault key nor the bridge secret may occur in the log file or in the serialized
  // diagnostic.
  for (const std::string& secret : {key_text, settings.bridge_secret}) {
    EXPECT_EQ(read_file(t.log_path()).find(secret), std::string::npos);
    EXPECT_EQ(diagnostic.find(secret), std::string::npos);
  }
  // A successful launch leaves the preparing message in the record.
  EXPECT_EQ(t.local_api().last_startup_diagnostic()->message, kPreparingSidecar);
}

TEST(LocalApiSupervision, SecondStartWhileRunningChangesNothing) {
  TestApp t;
  t.install_resource_sidecar();
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(wait_for_event(t.log_path(), "listening"));
  const auto settings = t.local_api().local_api_settings().value();
  const auto diagnostic = t.local_api().last_startup_diagnostic();
  // Credentials are consumed by the first start, so they are no longer fresh.
  EXPECT_FALSE(settings.fresh_credentials);
  EXPECT_TRUE(t.local_api().local_api_process_running());
  // Rotation while a child is running reports no change.
  EXPECT_EQ(t.local_api().rotate_stopped_local_api_port().value(), std::nullopt);

  ASSERT_TRUE(t.start());
  EXPECT_EQ(t.local_api().local_api_settings().value(), settings);
  EXPECT_EQ(t.local_api().last_startup_diagnostic(), diagnostic);
  // The second start neither launches again nor rewrites the settings or the diagnostic.
  EXPECT_EQ(t.launcher->starts(), 1);
  EXPECT_EQ(t.local_api().check_local_api_exited(), std::nullopt);
}

// Six threads call start at once. All of them succeed, but only one child is launched.
TEST(LocalApiSupervision, ConcurrentStartsStartOneChild) {
  TestApp t;
  t.install_resource_sidecar();
  std::vector<std::thread> threads;
  std::vector<std::expected<void, std::string>> results(6);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = t.start(); });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_TRUE(r);
  EXPECT_EQ(t.launcher->starts(), 1);
  EXPECT_TRUE(t.local_api().local_api_process_running());
}

TEST(LocalApiSupervision, ExitBeforeHealthyThenARestartOnNewCredentials) {
  TestApp t;
  t.install_resource_sidecar();
  // The fake is told to exit with code 3, before it reports healthy.
  t.env->set("FAKE_SIDECAR_MODE", "exit").set("FAKE_SIDECAR_EXIT_CODE", "3");
  ASSERT_TRUE(t.start());
  const auto first = t.local_api().local_api_settings().value();

  std::optional<std::string> exited;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  // Polls check_local_api_exited every 10 ms until it reports the exit or kGuard runs out.
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    exited = t.local_api().check_local_api_exited();
    std::this_thread::sleep_for(10ms);
  }
  const std::string text = "Local API process exited before becoming healthy: exit code: 3";
  EXPECT_EQ(exited, text);
  EXPECT_EQ(t.local_api().last_startup_diagnostic()->message, text);
  EXPECT_EQ(t.local_api().check_local_api_exited(), std::nullopt);  // forgotten
  EXPECT_FALSE(t.local_api().local_api_process_running());

  t.env->set("FAKE_SIDECAR_MODE", "healthy");
  ASSERT_TRUE(t.start());
  const auto second = t.local_api().local_api_settings().value();
  // A restart after an exit draws a new port, secret and epoch.
  EXPECT_NE(second.port, first.port);
  EXPECT_NE(second.bridge_secret, first.bridge_secret);
  EXPECT_NE(second.bridge_epoch, first.bridge_epoch);
  // nth is zero-based, so 1 asks for the second start event in the shared log, the one from the
  // restart.
  auto started = wait_for_event(t.log_path(), "start", 1);
  ASSERT_TRUE(started);
  EXPECT_EQ(text_of(*started->get("env"), "PORT"), std::to_string(second.port));
  EXPECT_EQ(t.launcher->starts(), 2);
  EXPECT_EQ(t.local_api().last_startup_diagnostic()->message, kPreparingSidecar);
}

TEST(LocalApiSupervision, ExternalModeStartsNothing) {
  TestApp t;
  t.install_resource_sidecar();
  // External mode with port 8123 and supplied secret and epoch: nothing is launched.
  t.env->set("TALVO_DESKTOP_EXTERNAL_API", "1")
      .set("TALVO_API_PORT", "8123")
      .set("TALVO_DESKTOP_BRIDGE_SECRET", std::string(32, 's'))
      .set("TALVO_DESKTOP_BRIDGE_EPOCH", std::string(16, 'e'));
  ASSERT_TRUE(t.start());
  EXPECT_EQ(t.launcher->last_options().program, fs::path());
  auto d = t.local_api().last_startup_diagnostic();
  ASSERT_TRUE(d);
  // The expected record copies checked_at, since its value depends on the clock.
  EXPECT_EQ(*d, (LocalApiStartupDiagnostic{"explicit_external_dev_server", std::nullopt,
                                           std::nullopt, std::nullopt,
                                           std::string(kWaitingForExternal), d->checked_at}));
  EXPECT_TRUE(d->checked_at.starts_with("unix:"));
  const auto settings = t.local_api().local_api_settings().value();
  EXPECT_FALSE(settings.fresh_credentials);
  EXPECT_EQ(settings.port, 8123);
  EXPECT_EQ(t.local_api().rotate_stopped_local_api_port().value(), std::nullopt);
  // Stopping forgets the external settings, so a later rotation reports an uninitialized runtime.
  t.local_api().stop_local_api_process();
  EXPECT_FALSE(t.local_api().local_api_process_running());
  EXPECT_EQ(t.local_api().rotate_stopped_local_api_port().error(), kRuntimeNotInitialized);
}

TEST(LocalApiSupervision, RotationWhileStopped) {
  TestApp t;
  // Rotation is refused before any settings exist. Reading the settings creates them, and rotation
  // then returns the old and new port and marks the credentials fresh.
  EXPECT_EQ(t.local_api().rotate_stopped_local_api_port().error(), kRuntimeNotInitialized);
  const auto before = t.local_api().local_api_settings().value();
  auto change = t.local_api().rotate_stopped_local_api_port();
  ASSERT_TRUE(change && *change);
  EXPECT_EQ((*change)->first, before.port);
  const auto after = t.local_api().local_api_settings().value();
  EXPECT_EQ((*change)->second, after.port);
  EXPECT_TRUE(after.fresh_credentials);
  // A start consumes the fresh credentials rather than rotating once more.
  t.launcher->fail(Op::Start, kInjected);
  t.install_resource_sidecar();
  ASSERT_FALSE(t.start());
  auto consumed = t.local_api().local_api_settings().value();
  EXPECT_EQ(consumed.port, after.port);
  EXPECT_EQ(consumed.bridge_secret, after.bridge_secret);
  EXPECT_FALSE(consumed.fresh_credentials);
}

TEST(LocalApiSupervision, NodeServerRunsInTheRepositoryWithoutTheVaultKey) {
  TestApp t;
  // A stand-in npm on PATH that runs the fake as the development server.
  write_file(t.root / "npm-bin" / "npm",
             "#!/bin/sh\nexec node '" + fake_sidecar_script().string() + "'\n");
  fs::permissions(t.root / "npm-bin" / "npm", fs::perms::owner_all);
  fs::create_directories(t.root / "repo");
  t.env->set("PATH", (t.root / "npm-bin").string() + ":" + *t.env->raw("PATH"));
  t.env->set("TALVO_REPO_ROOT", (t.root / "repo").string());
  t.env->set("FAKE_SIDECAR_LOG", (t.root / "node.log").string());

  ASSERT_TRUE(t.start());
  auto start = wait_for_event(t.root / "node.log", "start");
  ASSERT_TRUE(start);
  EXPECT_EQ(text_of(*start, "cwd"), (t.root / "repo").string());
  // The node server gets no vault key, and none is even created in the credential store.
  EXPECT_TRUE(start->get("secretStoreKeySha256")->is_null());
  EXPECT_EQ(t.credentials->peek(kVaultKeyService, kVaultKeyAccount), std::nullopt);
  const auto& fds = start->get("fds")->as_array();
  // All three standard descriptors of the node server are /dev/null, since it has no sidecar log.
  for (int n = 0; n < 3; ++n) EXPECT_EQ(fds[n].as_array()[1].as_string(), "/dev/null") << n;
  EXPECT_EQ(t.local_api().last_startup_diagnostic(),
            (LocalApiStartupDiagnostic{"node_dev_server", std::nullopt, (t.root / "repo").string(),
                                       std::nullopt, std::string(kPreparingNode),
                                       t.local_api().last_startup_diagnostic()->checked_at}));

  // The recorded process is the shell; node runs below it and goes with its group.
  const int pid = static_cast<int>(start->get("pid")->as_u64());
  t.local_api().stop_local_api_process();
  // ends_within polls /proc for the reported pid for up to two seconds.
  EXPECT_TRUE(ends_within(pid, 2s));
  EXPECT_FALSE(t.local_api().local_api_process_running());
}

TEST(LocalApiSupervision, UninspectableChildStaysRecorded) {
  TestApp t;
  t.install_resource_sidecar();
  ASSERT_TRUE(t.start());
  // With TryWait failing, a repeated start reports that the child can't be inspected, and so does
  // the exit check.
  t.launcher->fail(Op::TryWait, kInjected);
  const std::string text = std::string(kUnableToInspect) + "injected failure";
  EXPECT_EQ(t.start().error(), text);
  EXPECT_EQ(t.local_api().check_local_api_exited(), text);
  // Running reads false while inspection fails, but the slot is kept: after healing it reads true
  // again, and no second launch happened.
  EXPECT_FALSE(t.local_api().local_api_process_running());
  t.launcher->heal(Op::TryWait);
  EXPECT_TRUE(t.local_api().local_api_process_running());
  EXPECT_EQ(t.launcher->starts(), 1);
}

TEST(LocalApiSupervision, StopClearsTheSlotEvenWhenTheChildWillNotDie) {
  TestApp t;
  t.install_resource_sidecar();
  ASSERT_TRUE(t.start());
  auto start = wait_for_event(t.log_path(), "start");
  ASSERT_TRUE(start);
  t.launcher->fail(Op::Kill, kInjected);
  t.launcher->fail(Op::WaitFor, kInjected);
  // Kill and wait both fail, yet stop still empties the slot, so running stays false and no exit
  // is pending afterwards.
  t.local_api().stop_local_api_process();
  t.launcher->heal(Op::Kill);
  t.launcher->heal(Op::WaitFor);
  EXPECT_FALSE(t.local_api().local_api_process_running());
  EXPECT_EQ(t.local_api().check_local_api_exited(), std::nullopt);
  // The one left behind is ours to clean up here.
  ::kill(static_cast<int>(start->get("pid")->as_u64()), SIGKILL);
}

// Each block poisons one lock slot. A poisoned process slot fails start and silences the process
// queries while settings still work. A poisoned settings slot fails everything that reads
// settings. A poisoned diagnostic slot only loses the record.
TEST(LocalApiSupervision, PoisonedLocksAreReportedOrSkipped) {
  using Slot = LocalApiRuntime::Slot;
  {
    TestApp t;
    // Settings are created first so that rotation has something to rotate.
    ASSERT_TRUE(t.local_api().local_api_settings());
    t.local_api().poison_for_testing(Slot::Process);
    EXPECT_EQ(t.start().error(), kProcessLockPoisoned);
    EXPECT_FALSE(t.local_api().local_api_process_running());
    EXPECT_EQ(t.local_api().check_local_api_exited(), std::nullopt);
    EXPECT_TRUE(t.local_api().rotate_stopped_local_api_port().value());
    t.local_api().stop_local_api_process();  // still forgets the settings
    EXPECT_EQ(t.local_api().rotate_stopped_local_api_port().error(), kRuntimeNotInitialized);
  }
  {
    TestApp t;
    t.local_api().poison_for_testing(Slot::Settings);
    EXPECT_EQ(t.local_api().local_api_settings().error(), kRuntimeLockPoisoned);
    EXPECT_EQ(t.local_api().local_api_url("/api/health", "").error(), kRuntimeLockPoisoned);
    EXPECT_EQ(t.start().error(), kRuntimeLockPoisoned);
    EXPECT_EQ(t.local_api().rotate_stopped_local_api_port().error(), kRuntimeLockPoisoned);
    t.local_api().stop_local_api_process();
  }
  {
    TestApp t;
    t.env->set("TALVO_DESKTOP_EXTERNAL_API", "1")
        .set("TALVO_API_PORT", "8123")
        .set("TALVO_DESKTOP_BRIDGE_SECRET", std::string(32, 's'))
        .set("TALVO_DESKTOP_BRIDGE_EPOCH", std::string(16, 'e'));
    t.local_api().poison_for_testing(Slot::Diagnostic);
    EXPECT_TRUE(t.start());  // the record is dropped, the start goes on
    EXPECT_EQ(t.local_api().last_startup_diagnostic(), std::nullopt);
  }
}

}  // namespace
}  // namespace talvo::shell
