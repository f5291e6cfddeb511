// The real talvo-project-agent as a black box inside the desktop test session, with the fake
// sidecar as TALVO_API_SIDECAR: its window as the X server lists it, the sidecar's start with
// the bridge variables and the vault key from the Secret Service, the autostart entry, the
// sidecar ending with a killed shell, the key read again by the next run; and the runs that
// cannot work: no session bus, no display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/testing/pipe_process.h"
#include "local_support.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace talvo::shell {
namespace {

using namespace testing;

fs::path program() {
  if (const char* p = std::getenv("TALVO_PROJECT_AGENT")) return p;
  return TALVO_PROJECT_AGENT;
}

// A program on the PATH by its full path.
std::string tool(std::string_view name) {
  for (std::string_view path : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    fs::path candidate = fs::path(path) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string(name);
}

// A tool's standard output (the harness's "no line end" mark dropped), or nothing when it
// failed.
std::optional<std::string> output_of(const std::string& name,
                                     const std::vector<std::string>& args) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (auto eq = v.find('='); eq != std::string_view::npos) {
      env.emplace(v.substr(0, eq), v.substr(eq + 1));
    }
  }
  base::testing::PipeProcess p(tool(name), args, env);
  p.close_stdin();
  if (p.wait_exit() != 0) return std::nullopt;
  std::string out;
  for (std::string line : p.remaining_frames()) {
    if (line.ends_with("<no line end>")) line.resize(line.size() - 13);
    out += line + "\n";
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kGuard) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The shell's folders, outside the session's own: HOME stays empty unless something falls back
// to it.
struct ShellFolders {
  TempDir root;
  fs::path home() const { return root / "home"; }
  fs::path sidecar() const { return root / "bin" / "sidecar"; }
  fs::path sidecar_log() const {
    return root / "data" / "com.talvo.project-agent" / "logs" / "talvo-api-sidecar.log";
  }
  fs::path autostart_entry() const {
    return root / "config" / "autostart" / "com.talvo.project-agent.desktop";
  }
  ShellFolders() {
    install_fake(sidecar());
    fs::create_directories(home());
  }
};

// The shell started with the session's variables and its own folders; stdout and stderr go to
// files.
class Shell {
 public:
  Shell(const ShellFolders& f, const std::map<std::string, std::string>& changes = {})
      : folders_(f) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (auto eq = v.find('='); eq != std::string_view::npos) {
        env_.set(std::string(v.substr(0, eq)), std::string(v.substr(eq + 1)));
      }
    }
    env_.set("HOME", f.home().string())
        .set("XDG_DATA_HOME", (f.root / "data").string())
        .set("XDG_CONFIG_HOME", (f.root / "config").string())
        .set("XDG_CACHE_HOME", (f.root / "cache").string())
        .set("TALVO_API_SIDECAR", f.sidecar().string());
    for (const auto& [k, v] : changes) {
      if (v.empty()) {
        env_.unset(k);
      } else {
        env_.set(k, v);
      }
    }
    const fs::path out = f.root / ("shell-" + std::to_string(++runs_) + ".err");
    err_path_ = out;
    platform::UniqueFd err(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::LaunchOptions options;
    options.program = program();
    options.stderr_fd = err.get();
    auto child = launcher_.start(options);
    EXPECT_TRUE(child) << child.error().message;
    if (child) child_ = std::move(*child);
  }
  ~Shell() {
    if (child_) ::kill(child_->pid(), SIGKILL), (void)child_->wait_for(kGuard);
  }
  int pid() const { return child_ ? child_->pid() : -1; }
  std::string stderr_text() const { return read_file(err_path_); }
  // The exit status once it has ended on its own.
  std::optional<platform::ExitStatus> wait(std::chrono::milliseconds limit = kGuard) {
    auto status = child_->wait_for(limit);
    if (!status || !*status) return std::nullopt;
    child_.reset();
    return **status;
  }
  void kill_hard() {
    ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);  // the shell alone, not its process group
    EXPECT_TRUE(wait(kGuard).has_value());
  }

 private:
  static inline int runs_ = 0;
  const ShellFolders& folders_;
  platform::MapEnvironment env_;
  platform::LinuxProcessLauncher launcher_{env_};
  fs::path err_path_;
  std::unique_ptr<platform::ChildProcess> child_;
};

// The id of the top-level window titled "Zavik" at 1240 x 860 in the X server's tree.
std::optional<std::string> zavik_window() {
  auto tree = output_of("xwininfo", {"-root", "-tree"});
  if (!tree) return std::nullopt;
  static const std::regex line(R"re((0x[0-9a-f]+) "Zavik": \(.*\)\s+1240x860\+)re");
  std::smatch m;
  if (!std::regex_search(*tree, m, line)) return std::nullopt;
  return m[1].str();
}

std::string sidecar_key_hash(const fs::path& log, std::size_t nth) {
  auto start = wait_for_event(log, "start", nth);
  return start ? text_of(*start, "secretStoreKeySha256") : "";
}

TEST(GtkProgram, WindowSidecarWithTheVaultKeyAutostartAndDeathTogether) {
  ShellFolders folders;
  std::string first_hash;
  {
    Shell shell(folders);
    std::optional<std::string> window;
    ASSERT_TRUE(eventually([&] { return (window = zavik_window()).has_value(); }))
        << "no window named Zavik appeared; stderr: " << shell.stderr_text();
    auto props = output_of("xprop", {"-id", *window, "WM_NAME", "_NET_WM_PID"});
    ASSERT_TRUE(props);
    EXPECT_TRUE(std::regex_search(*props, std::regex(R"(WM_NAME\(\w+\) = "Zavik")"))) << *props;
    EXPECT_NE(props->find("_NET_WM_PID(CARDINAL) = " + std::to_string(shell.pid())),
              std::string::npos)
        << *props;

    // The sidecar got the bridge variables and the vault key, which is the one in the keyring.
    auto start = wait_for_event(folders.sidecar_log(), "start");
    ASSERT_TRUE(start) << shell.stderr_text();
    std::vector<std::string> names;
    for (const json::Value& n : start->get("envNames")->as_array()) names.push_back(n.as_string());
    for (const char* name : {"PORT", "TALVO_API_PORT", "TALVO_DESKTOP_BRIDGE_SECRET",
                             "TALVO_DESKTOP_BRIDGE_EPOCH", "TALVO_SECRET_STORE_KEY"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    auto key = output_of("secret-tool",
                         {"lookup", "service", "Zavik", "account", "local-secret-vault-master"});
    ASSERT_TRUE(key);
    if (key->ends_with('\n')) key->pop_back();
    EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{64}")))
        << "a new key is 64 lowercase hex digits";
    first_hash = text_of(*start, "secretStoreKeySha256");
    EXPECT_EQ(first_hash, base::hex_encode(base::sha256(*key)));

    const std::string entry = read_file(folders.autostart_entry());
    EXPECT_NE(entry.find("Exec=" + program().string() + "\n"), std::string::npos) << entry;

    // Killed outright, the shell still takes its sidecar along.
    const int sidecar = static_cast<int>(start->get("pid")->as_u64());
    ASSERT_TRUE(wait_for_event(folders.sidecar_log(), "listening"));
    shell.kill_hard();
    EXPECT_TRUE(ends_within(sidecar, 2s));
  }
  // The next run reads the key the first one made.
  Shell again(folders);
  EXPECT_EQ(sidecar_key_hash(folders.sidecar_log(), 1), first_hash) << again.stderr_text();
}

// However the shell dies, what its local API started dies with it: a packaged sidecar's own
// child, and in development npm with the node server it runs.
TEST(GtkProgram, KilledShellTakesTheLocalApisWholeTreeAlong) {
  for (const bool development : {false, true}) {
    SCOPED_TRACE(development ? "npm and node" : "sidecar and its child");
    ShellFolders folders;
    fs::path log = folders.sidecar_log();
    std::map<std::string, std::string> changes{{"FAKE_SIDECAR_MODE", "grandchild"}};
    if (development) {
      log = folders.root / "node.log";
      install_stand_in_npm(folders.root / "npm", folders.root / "npm.pid");
      fs::create_directories(folders.root / "repo");
      changes = {{"TALVO_API_SIDECAR", ""},
                 {"TALVO_REPO_ROOT", (folders.root / "repo").string()},
                 {"PATH", (folders.root / "npm").string() + ":" + std::getenv("PATH")},
                 {"FAKE_SIDECAR_LOG", log.string()}};
    }
    Shell shell(folders, changes);
    ASSERT_TRUE(wait_for_event(log, "listening")) << shell.stderr_text();
    std::vector<int> tree{static_cast<int>(wait_for_event(log, "start")->get("pid")->as_u64())};
    if (development) {
      tree.push_back(std::stoi(read_file(folders.root / "npm.pid")));
    } else {
      auto grandchild = wait_for_event(log, "grandchild");
      ASSERT_TRUE(grandchild);
      tree.push_back(static_cast<int>(grandchild->get("pid")->as_u64()));
    }
    for (int pid : tree) ASSERT_FALSE(process_ended(pid)) << pid;
    shell.kill_hard();
    for (int pid : tree) EXPECT_TRUE(ends_within(pid, 2s)) << pid;
  }
}

// The session's X server keeps its state when its last client leaves: one that resets then
// drops a client that connects during the reset.
TEST(GtkProgram, SessionsXServerDoesNotResetWhenItsLastClientLeaves) {
  ASSERT_TRUE(output_of("xprop", {"-root", "-f", "ZAVIK_SESSION_PROBE", "8s", "-set",
                                  "ZAVIK_SESSION_PROBE", "kept"}));
  auto read = output_of("xprop", {"-root", "ZAVIK_SESSION_PROBE"});
  ASSERT_TRUE(read) << "the second client could not connect";
  EXPECT_NE(read->find("\"kept\""), std::string::npos) << *read;
}

// The shell's data and log folders and the sidecar's log are this user's alone.
TEST(GtkProgram, DataAndLogAreThisUsersAlone) {
  ShellFolders folders;
  Shell shell(folders);
  ASSERT_TRUE(wait_for_event(folders.sidecar_log(), "listening")) << shell.stderr_text();
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  const fs::path data = folders.root / "data" / "com.talvo.project-agent";
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "logs"), 0700u);
  EXPECT_EQ(mode(folders.sidecar_log()), 0600u);
}

TEST(GtkProgram, WithoutASessionBusTheCredentialStoreIsUnavailableAndNothingIsWritten) {
  ShellFolders folders;
  fs::create_directories(folders.root / "runtime");
  Shell shell(folders, {{"DBUS_SESSION_BUS_ADDRESS", ""},
                        {"XDG_RUNTIME_DIR", (folders.root / "runtime").string()}});
  const std::string expected =
      "Desktop startup failed to start local API: The system credential store is unavailable.\n";
  EXPECT_TRUE(eventually([&] { return shell.stderr_text().find(expected) != std::string::npos; }))
      << shell.stderr_text();
  // The window and the tray still come up; the sidecar never started.
  EXPECT_TRUE(eventually([&] { return zavik_window().has_value(); }));
  EXPECT_FALSE(fs::exists(folders.sidecar_log()));
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(folders.home()))
    written.push_back(e.path());
  EXPECT_EQ(written, std::vector<std::string>{});
}

TEST(GtkProgram, WithoutADisplayTheBuildFails) {
  ShellFolders folders;
  Shell shell(folders, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  auto status = shell.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (platform::ExitStatus{platform::ExitStatus::Kind::Exited, 101, 0}));
  EXPECT_EQ(shell.stderr_text(),
            "error while running Talvo Project Agent desktop shell: GTK cannot start: no display "
            "could be opened\n");
  EXPECT_FALSE(fs::exists(folders.sidecar_log()));
}

}  // namespace
}  // namespace talvo::shell
