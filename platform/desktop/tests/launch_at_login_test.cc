/*
 * Checks how one argument is written into the Exec line of an autostart desktop entry, and how
 * XdgAutostart places, writes and fails to write that entry. Each fixture test works in a fresh
 * folder under the system temp directory, with HOME and XDG_CONFIG_HOME pointed inside it through
 * a MapEnvironment and the executable's path taken from a FakePathService, so entry_path,
 * entry_text and enable see only that fake state.
 */
#include "platform/desktop/launch_at_login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/uuid.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopExecArgument, QuotesAndEscapesAsTheEntryFormatNeeds) {
  struct Case {
    std::string argument;
    std::string exec;  // as it appears in the file
  };
  // Worked through: "/x/a\b" is quoted although it holds no space, its backslash is escaped inside
  // the quotes to two, and the value's escaping doubles each, giving four in the file; % is
  // doubled whether or not the word is quoted, and an empty argument still becomes an empty quoted
  // word.
  const Case cases[] = {
      {"/opt/zavik/talvo-project-agent", "/opt/zavik/talvo-project-agent"},
      {"/home/a b/shell", "\"/home/a b/shell\""},
      {"/x/it's", "\"/x/it's\""},
      // Escapes inside the quotes, whose backslashes the value's own escaping doubles.
      {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},
      {"/x/$HOME`id`", "\"/x/\\\\$HOME\\\\`id\\\\`\""},
      {"/x/a\\b", "\"/x/a\\\\\\\\b\""},
      {"/x/100%", "/x/100%%"},
      {"/x/%u y", "\"/x/%%u y\""},
      {"", "\"\""},
      {"/x/日本", "/x/日本"},
  };
  for (const Case& c : cases) {
    auto got = desktop_exec_argument(c.argument);
    ASSERT_TRUE(got) << c.argument;
    EXPECT_EQ(*got, c.exec) << c.argument;
  }
  // Newline, tab, NUL and DEL cannot be written into the line, so no value comes back; the NUL
  // case is built with an explicit length so the NUL stays in the string.
  for (std::string bad : {std::string("/x/a\nExec=evil"), std::string("/x/\t"),
                          std::string("/x/\0", 4), std::string("/x/\x7f")}) {
    EXPECT_FALSE(desktop_exec_argument(bad)) << bad;
  }
}

class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() {
    // A uuid in the name gives each fixture a folder of its own, and the destructor deletes it
    // with whatever the test left there.
    root_ = fs::temp_directory_path() / ("autostart-test-" + base::uuid_v7());
    fs::create_directories(root_);
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    // The space in "bin dir" is what makes the expected Exec value quoted.
    paths_.exe = root_ / "bin dir" / "shell";
  }
  ~AutostartTest() override { fs::remove_all(root_); }

  XdgAutostart entry(std::vector<std::string> args = {}) {
    return XdgAutostart(env_, paths_, "com.example.app", "Zavik", std::move(args));
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
  MapEnvironment env_;
  FakePathService paths_;
};

TEST_F(AutostartTest, WritesTheEntryAfreshOverWhateverIsThere) {
  const fs::path file = root_ / "config" / "autostart" / "com.example.app.desktop";
  ASSERT_TRUE(entry().enable());
  const std::string expected =
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Zavik\nComment=Zavik startup script\n"
      "Exec=\"" +
      (root_ / "bin dir" / "shell").string() + "\"\nStartupNotify=false\nTerminal=false\n";
  EXPECT_EQ(read(file), expected);

  // A user's "Hidden=true", a removed entry, and a link planted in its place all give way.
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  ASSERT_TRUE(entry().enable());
  EXPECT_EQ(read(file), expected);
  fs::remove(file);
  ASSERT_TRUE(entry().enable());
  EXPECT_EQ(read(file), expected);
  const fs::path target = root_ / "elsewhere";
  std::ofstream(target) << "keep";
  fs::remove(file);
  // enable must replace the link itself: afterwards the entry is a regular file and the link's
  // target keeps its text.
  fs::create_symlink(target, file);
  ASSERT_TRUE(entry().enable());
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read(file), expected);
  EXPECT_EQ(read(target), "keep");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AutostartTest, ArgumentsFollowTheProgram) {
  // Each argument follows the program on the Exec line, quoted by the same rule, so "a b" appears
  // in quotes.
  auto text = entry({"--minimized", "a b"}).entry_text();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(" --minimized \"a b\"\n"), std::string::npos) << *text;
}

TEST_F(AutostartTest, ConfigFolderFollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> expected;  // none: an error
  };
  const std::string abs = (root_ / "x").string();
  // A relative, empty or unset XDG_CONFIG_HOME falls back to HOME/.config, and without an absolute
  // HOME there is no path at all.
  const Case cases[] = {
      {abs, "/h", fs::path(abs) / "autostart" / "com.example.app.desktop"},
      {"relative/cfg", "/h", fs::path("/h/.config/autostart/com.example.app.desktop")},
      {std::nullopt, "/h", fs::path("/h/.config/autostart/com.example.app.desktop")},
      {"", "/h", fs::path("/h/.config/autostart/com.example.app.desktop")},
      {std::nullopt, "relative", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MapEnvironment env;
    if (c.xdg) env.set("XDG_CONFIG_HOME", *c.xdg);
    if (c.home) env.set("HOME", *c.home);
    XdgAutostart a(env, paths_, "com.example.app", "Zavik", {});
    auto path = a.entry_path();
    EXPECT_EQ(path.has_value(), c.expected.has_value())
        << c.xdg.value_or("-") << " " << c.home.value_or("-");
    if (path && c.expected) {
      EXPECT_EQ(*path, *c.expected);
    }
  }
}

TEST_F(AutostartTest, FailuresAreReportedNotHidden) {
  // The entry's place is a folder: the rename cannot replace it.
  fs::create_directories(root_ / "config" / "autostart" / "com.example.app.desktop");
  EXPECT_FALSE(entry().enable());
  // The autostart folder cannot be created.
  std::ofstream(root_ / "file") << "x";
  env_.set("XDG_CONFIG_HOME", (root_ / "file").string());
  EXPECT_FALSE(entry().enable());
  // An executable path that cannot be written into the entry.
  env_.set("XDG_CONFIG_HOME", (root_ / "config2").string());
  // A newline in the executable path fails before anything is written, so no entry file appears in
  // the new config folder.
  paths_.exe = root_ / "a\nb";
  EXPECT_FALSE(entry().enable());
  EXPECT_FALSE(fs::exists(root_ / "config2" / "autostart" / "com.example.app.desktop"));
  // An executable path the path service cannot resolve also makes enable fail.
  paths_.exe = std::unexpected(unresolved_folder());
  EXPECT_FALSE(entry().enable());
}

}  // namespace
}  // namespace platform
