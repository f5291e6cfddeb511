/*
 * Tests the two Environment implementations. For MapEnvironment it checks how text, raw and
 * non_blank tell an absent value, bytes that are not Unicode and text apart, and that set and
 * unset keep the insertion order. For LinuxEnvironment it checks that the results match getenv.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

TEST(Environment, TellsAbsentNotUnicodeAndTextApart) {
  MapEnvironment env{
      {"TEXT", " caf\xc3\xa9 "}, {"BAD", "a\xff"}, {"BLANK", " \t\xe3\x80\x80"}, {"EMPTY", ""}};
  EXPECT_EQ(env.text("TEXT"), " caf\xc3\xa9 ");
  // A missing name and a name with bad bytes give different errors, yet raw still returns the bad
  // bytes.
  EXPECT_EQ(env.text("MISSING").error(), EnvError::Absent);
  EXPECT_EQ(env.text("BAD").error(), EnvError::NotUnicode);
  EXPECT_EQ(env.raw("BAD"), "a\xff");
  EXPECT_EQ(env.text("EMPTY"), "");

  // non_blank keeps the value untrimmed and treats every other case as nothing.
  EXPECT_EQ(env.non_blank("TEXT"), " caf\xc3\xa9 ");
  for (const char* name : {"MISSING", "BAD", "BLANK", "EMPTY"}) {
    EXPECT_EQ(env.non_blank(name), std::nullopt) << name;
  }
}

TEST(Environment, MapKeepsOrderAndReplacesInPlace) {
  MapEnvironment env{{"A", "1"}, {"B", "2"}, {"C", "3"}};
  // Setting an existing name keeps its position, a new name is appended, and unset removes the
  // name; set returns the environment, which allows the chaining.
  env.set("B", "20").set("D", "4").unset("A");
  EXPECT_EQ(env.variables(), (EnvVariables{{"B", "20"}, {"C", "3"}, {"D", "4"}}));
}

TEST(Environment, LinuxReadsTheProcessEnvironment) {
  LinuxEnvironment env;
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(env.raw("PATH"), path);
  auto all = env.variables();
  EXPECT_NE(std::find(all.begin(), all.end(), std::pair<std::string, std::string>("PATH", path)),
            all.end());
  // A name that getenv would cut or split never matches another variable.
  EXPECT_EQ(env.raw(std::string("PATH\0X", 6)), std::nullopt);
  // A name containing '=' or an empty name is reported absent rather than matched against a
  // prefix.
  EXPECT_EQ(env.raw("PATH=x"), std::nullopt);
  EXPECT_EQ(env.raw(""), std::nullopt);
}

}  // namespace
}  // namespace platform
