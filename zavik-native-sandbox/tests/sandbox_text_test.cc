// Pure text rules, with Windows strings where the rule is about Windows paths.
#include <gtest/gtest.h>

#include <random>

#include "platform/sandbox/command_line_split.h"
#include "zavik/sandbox/command_text.h"
#include "zavik/sandbox/path_text.h"
#include "zavik/sandbox/process_start.h"

namespace zavik::sandbox {
namespace {

// Shorthands for the two path styles each rule is checked under.
constexpr PathStyle kWin = PathStyle::windows;
constexpr PathStyle kPosix = PathStyle::posix;

// The limit is 64 characters, and the empty name passes. Letters, digits, space, dot, hyphen and
// underscore pass. Non-ASCII text, slash, backslash and tab fail.
TEST(ProfileName, Rule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"Agent box.v1-test_2", true}, {"", true},
      {"caf\xc3\xa9", false},        {"a/b", false},                {"a\tb", false},                {"a\\b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_profile_name(c.name), c.ok) << c.name;
}

// The UNC verbatim form becomes a "\\server\share" path. Paths without the prefix are returned
// unchanged.
TEST(PathText, StripVerbatimPrefix) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\work\\project"), "C:\\work\\project");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share\\dir"), "\\\\srv\\share\\dir");
  EXPECT_EQ(strip_verbatim_prefix("C:\\work"), "C:\\work");
  EXPECT_EQ(strip_verbatim_prefix("/home/u/project"), "/home/u/project");
}

// Windows style needs a drive letter and colon, "C:" alone included, and rejects UNC shares. POSIX
// style needs a leading slash.
TEST(PathText, LocalDriveCheck) {
  EXPECT_TRUE(is_local_drive_path("C:\\work", kWin));
  EXPECT_TRUE(is_local_drive_path("C:", kWin));
  EXPECT_FALSE(is_local_drive_path("\\\\srv\\share\\dir", kWin));
  EXPECT_FALSE(is_local_drive_path("C", kWin));
  EXPECT_TRUE(is_local_drive_path("/home/u", kPosix));
  EXPECT_FALSE(is_local_drive_path("home/u", kPosix));
}

// drive_root adds the separator and drive_text removes it. In POSIX style the letter becomes a
// top-level folder, "X:" to "/X/". escaped_form doubles each backslash.
TEST(PathText, DriveRootsAndEscapes) {
  EXPECT_EQ(drive_root("X:", kWin), "X:\\");
  EXPECT_EQ(drive_text("X:\\", kWin), "X:");
  EXPECT_EQ(drive_root("X:", kPosix), "/X/");
  EXPECT_EQ(drive_text("/X/", kPosix), "/X");
  EXPECT_EQ(escaped_form("C:\\work\\project"), "C:\\\\work\\\\project");
  EXPECT_EQ(escaped_form("/home/u"), "/home/u");
}

// Drive-relative "C:tool.exe" and root-relative "\tool.exe" are not absolute. A bare name has no
// separator and no drive, and the empty string is neither absolute nor bare.
TEST(PathText, AbsoluteAndBareNames) {
  struct Case {
    std::string path;
    PathStyle style;
    bool absolute, bare;
  } cases[] = {
      {"cmd.exe", kWin, false, true},        {"bin\\tool.exe", kWin, false, false}, {"C:tool.exe", kWin, false, false},
      {"C:\\tool.exe", kWin, true, false},   {"\\\\srv\\share\\t", kWin, true, false}, {"\\tool.exe", kWin, false, false},
      {"..\\other\\t.exe", kWin, false, false}, {"tool", kPosix, false, true},     {"./tool", kPosix, false, false},
      {"../x", kPosix, false, false},        {"/usr/bin/true", kPosix, true, false}, {"", kPosix, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_absolute_path(c.path, c.style), c.absolute) << c.path;
    EXPECT_EQ(is_bare_name(c.path, c.style), c.bare) << c.path;
  }
}

// The remainder exists only when the folder ends at a component boundary. A path equal to the
// folder gives "", and a root folder gives the rest without its leading separator.
TEST(PathText, ContainmentComparesWholeComponents) {
  struct Case {
    std::string path, folder;
    PathStyle style;
    std::optional<std::string> rest;
  } cases[] = {
      {"\\\\?\\C:\\work\\project\\bin\\tool.exe", "\\\\?\\C:\\work\\project", kWin, "bin\\tool.exe"},
      {"\\\\?\\C:\\work\\project", "\\\\?\\C:\\work\\project", kWin, ""},
      {"\\\\?\\C:\\work\\project2\\x", "\\\\?\\C:\\work\\project", kWin, std::nullopt},
      {"\\\\?\\C:\\work\\proj", "\\\\?\\C:\\work\\project", kWin, std::nullopt},
      {"\\\\?\\C:\\work\\x", "\\\\?\\C:\\", kWin, "work\\x"},
      {"/a/b/c", "/a/b", kPosix, "c"},
      {"/a/bc", "/a/b", kPosix, std::nullopt},
      {"/x/y", "/", kPosix, "x/y"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_remainder(c.path, c.folder, c.style), c.rest) << c.path;
  EXPECT_EQ(join_path("X:\\", "bin\\tool.exe", kWin), "X:\\bin\\tool.exe");
  EXPECT_EQ(join_path("/Z/", "bin/tool", kPosix), "/Z/bin/tool");
  // join_path does not collapse "..", so escape checks must resolve the joined path afterwards.
  EXPECT_EQ(join_path("/w/project", "../x", kPosix), "/w/project/../x");
}

// The record sits in the scratch folder's parent as "." + name + ".zavik-native-sandbox-mounts". A
// root scratch folder or a name that is not UTF-8 is an error.
TEST(PathText, MountRecordPath) {
  struct Case {
    std::string scratch;
    PathStyle style;
    std::string expected;  // the path, or the failure message
  } cases[] = {
      {"\\\\?\\C:\\work\\scratch", kWin, "\\\\?\\C:\\work\\.scratch.zavik-native-sandbox-mounts"},
      {"\\\\?\\C:\\scratch", kWin, "\\\\?\\C:\\.scratch.zavik-native-sandbox-mounts"},
      {"\\\\?\\UNC\\srv\\share\\s", kWin, "\\\\?\\UNC\\srv\\share\\.s.zavik-native-sandbox-mounts"},
      {"\\\\?\\C:\\", kWin, "sandbox scratch path has no parent"},
      {"/home/u/scratch", kPosix, "/home/u/.scratch.zavik-native-sandbox-mounts"},
      {"/s", kPosix, "/.s.zavik-native-sandbox-mounts"},
      {"/", kPosix, "sandbox scratch path has no parent"},
      {"/home/\xff", kPosix, "sandbox scratch path has no UTF-8 name"},
  };
  for (const Case& c : cases) {
    auto got = mount_record_path(c.scratch, c.style);
    // Success and error are compared through one string, so each case's expected value is either a
    // path or a message.
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.scratch;
  }
}

// Quoting happens only for empty text, white space (no-break space included) or a quote.
// Backslashes are doubled only where they precede a quote or the closing quote.
TEST(Quoting, WindowsArgument) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\xc2\xa0" "b", "\"a\xc2\xa0" "b\""},  // no-break space is white space
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\", "C:\\dir\\"},                 // nothing to quote: backslashes stay
      {"a b\\", "\"a b\\\\\""},                   // trailing backslash doubled before the quote
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},         // 2 backslashes + quote -> 5 + quote
      {"\\\\srv\\x y", "\"\\\\srv\\x y\""},       // backslashes before other characters stay
  };
  for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.in), c.out) << c.in;
  // Arguments are joined to the program with single spaces, each quoted by the rule above.
  EXPECT_EQ(build_command_line("X:\\bin\\tool.exe", {"", "a b", "x"}), "X:\\bin\\tool.exe \"\" \"a b\" x");
}

// A round-trip property: for random words, splitting the built line must give back the program and
// each argument exactly. The fixed seed makes every failure reproducible.
TEST(Quoting, SplittingTheCommandLineGivesBackTheWords) {
  const std::vector<std::string> alphabet = {"a", "Z", " ", "\t", "\"", "\\", "\\\\", "\xc3\xa9", "\xc2\xa0", "-", "\n"};
  std::mt19937 rng(26);
  for (int round = 0; round < 3000; ++round) {
    // Between 1 and 5 words; the first stands for the program, and any word may be empty.
    std::vector<std::string> words(1 + rng() % 5);
    for (std::string& w : words) {
      std::size_t len = rng() % 7;
      for (std::size_t i = 0; i < len; ++i) w += alphabet[rng() % alphabet.size()];
    }
    std::vector<std::string> args(words.begin() + 1, words.end());
    std::string line = build_command_line(words[0], args);
    ASSERT_EQ(platform::sandbox::split_command_line(line), words) << line;
  }
}

// Folder texts are rewritten only at a start, after ';' or a quote, and only where a component
// ends. Matching is case-sensitive, so "c:" is left alone. The whole project becomes "X:" without
// a separator.
TEST(Rewriting, BoundaryRuleAndOrder) {
  SandboxRequest request;
  request.project_folder = "\\\\?\\C:\\work\\project";
  request.scratch_folder = "\\\\?\\C:\\work\\scratch";
  PathTexts t = path_texts(request, "X:\\", "Y:\\", kWin);
  struct Case {
    std::string value, env, argument;
  } cases[] = {
      {"C:\\work\\project\\src", "X:\\src", "X:\\src"},
      {"C:\\work\\project", "X:", "X:"},
      {"C:\\work\\project2", "C:\\work\\project2", "C:\\work\\project2"},
      {"C:\\work\\project.old", "C:\\work\\project.old", "C:\\work\\project.old"},
      {"C:\\work\\project;C:\\x", "X:;C:\\x", "X:;C:\\x"},
      {"\"C:\\work\\project\"", "\"X:\"", "\"X:\""},
      {"xC:\\work\\project", "xC:\\work\\project", "xC:\\work\\project"},
      {"c:\\work\\project", "c:\\work\\project", "c:\\work\\project"},
      {"C:\\work\\project2;C:\\work\\project", "C:\\work\\project2;X:", "C:\\work\\project2;X:"},
      {"C:\\work\\project;C:\\work\\scratch\\t", "X:;Y:\\t", "X:;Y:\\t"},
      // Escaped forms are rewritten in the environment only.
      {"C:\\\\work\\\\project\\\\src", "X:\\\\src", "C:\\\\work\\\\project\\\\src"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_value(c.value, t), c.env) << c.value;
    EXPECT_EQ(map_argument_paths(c.value, t), c.argument) << c.value;
  }

  // A scratch folder inside the project goes through the project drive (replaced first).
  request.scratch_folder = "\\\\?\\C:\\work\\project\\tmp";
  // Because the project is replaced first, a scratch path inside it is reached through X: rather
  // than Y:.
  PathTexts nested = path_texts(request, "X:\\", "Y:\\", kWin);
  EXPECT_EQ(rewrite_value("C:\\work\\project\\tmp\\a", nested), "X:\\tmp\\a");
  EXPECT_EQ(map_argument_paths("C:\\work\\project\\tmp\\a", nested), "X:\\tmp\\a");
}

TEST(Rewriting, PosixDrivesAreNotRewrittenTwice) {
  // Host folders whose names are drive paths: each value is rewritten once.
  SandboxRequest request;
  request.project_folder = "/Y";
  request.scratch_folder = "/Z";
  PathTexts t = path_texts(request, "/Z/", "/Y/", kPosix);
  // "/Y" maps to "/Z/" and "/Z" to "/Y/". Here "/Y/a" becomes "/Z/a" and stays so, where a second
  // pass would turn it back.
  EXPECT_EQ(rewrite_value("/Y/a", t), "/Z/a");
}

// Overlong forms, surrogate encodings, truncated sequences and stray bytes are rejected;
// well-formed multi-byte sequences are accepted.
TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xef\xbf\xbd"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
}

}  // namespace
}  // namespace zavik::sandbox
