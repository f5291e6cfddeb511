// The context thread, and how the shell ends when the context cannot be made.

#include "talvo/shell/context_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "talvo/shell/app_context.h"

namespace talvo::shell {
namespace {

TEST(ContextThread, RunsWithItsNameAndAnEightMebibyteStack) {
  // New threads get 8 MiB by default on most systems; make the default something else so the
  // size seen below is the one asked for.
  pthread_attr_t previous;
  // The process-wide default attributes are saved here so they can be put back after the run.
  // Without that, later tests would see the 2 MiB default.
  ASSERT_EQ(pthread_getattr_default_np(&previous), 0);
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 2u * 1024 * 1024);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);

  std::string name;
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The body writes into captured locals that are read only after run_on_context_thread returns.
  // The test therefore relies on the call having waited for the thread to finish.
  auto ran = run_on_context_thread([&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    char buf[64] = {};
    // Linux limits thread names to 16 bytes including the terminator; the expected name has 15
    // characters, so it fits.
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) name = buf;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  });
  // The default is restored before any assertion, because a failing ASSERT returns from the test
  // and would otherwise leave the small default in place.
  pthread_setattr_default_np(&previous);
  pthread_attr_destroy(&previous);
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(name, "generated vessa");
  EXPECT_EQ(stack, 8u * 1024 * 1024);
}

TEST(ContextThread, AThreadThatCannotStartReportsTheSystemError) {
  bool ran_body = false;
  // More stack than the address space holds.
  constexpr std::size_t kImpossible = std::size_t{1} << 52;
  // The second argument asks for a stack of 2^52 bytes, so thread creation fails and the body must
  // never run.
  auto ran = run_on_context_thread([&] { ran_body = true; }, kImpossible);
  ASSERT_FALSE(ran.has_value());
  EXPECT_FALSE(ran_body);
  EXPECT_EQ(ran.error().kind, ContextThreadError::Kind::StartFailed);
  // os_error carries the non-zero system error code from the failed thread start.
  EXPECT_NE(ran.error().os_error, 0);

  // The same failing size sent through try_create_app_context must come back as fixed prefix text
  // followed by a non-empty system message.
  auto ctx = try_create_app_context(EmbeddedAssetTable{}, kAppContextConstants, kImpossible);
  ASSERT_FALSE(ctx.has_value());
  const std::string text = ctx.error().text();
  const std::string prefix = "unable to create thread with 8MiB stack: ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_GT(text.size(), prefix.size()) << "no system error";
}

TEST(ContextThread, AnExceptionOnTheThreadIsAFailedBuildNotATermination) {
  // An exception thrown inside the body is caught and reported as the Panicked kind, rather than
  // escaping the thread and ending the process.
  auto ran = run_on_context_thread([] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind, ContextThreadError::Kind::Panicked);
  EXPECT_EQ(ContextCreationError{ran.error()}.text(),
            "the generated Vessa `Context` panicked during creation");
}

TEST(ContextThread, TheDefaultConstantsBuildOnTheThread) {
  auto ctx = try_create_app_context(EmbeddedAssetTable{});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  EXPECT_EQ(ctx->config.windows.at(0).label, "main");
}

TEST(ContextThreadDeathTest, ABrokenConstantEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AppContextConstants broken = kAppContextConstants;
  broken.version = "0.1.12.0";
  EXPECT_EXIT(create_app_context(EmbeddedAssetTable{}, broken), testing::ExitedWithCode(101),
              testing::Eq("the generated Vessa `Context` panicked during creation\n"));
}

}  // namespace
}  // namespace talvo::shell
