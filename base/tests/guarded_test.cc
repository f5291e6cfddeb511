#include "base/guarded.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Guarded, SerialisesAccess) {
  Guarded<int> g(0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) ASSERT_TRUE(g.with([](int& v) { ++v; }));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(g.with([](int& v) { return v; }).value(), 40000);
}

TEST(Guarded, ExceptionInsideCriticalSectionPoisonsEveryLaterLock) {
  Guarded<std::map<std::string, int>> g;
  ASSERT_TRUE(g.with([](auto& m) { m["a"] = 1; }));
  EXPECT_THROW(g.with([](auto& m) {
    m["b"] = 2;
    throw std::runtime_error("half-updated");
  }),
               std::runtime_error);
  EXPECT_TRUE(g.is_poisoned());
  EXPECT_FALSE(g.lock().has_value());
  EXPECT_FALSE(g.with([](auto&) {}).has_value());
}

TEST(Guarded, ExceptionCaughtInsideDoesNotPoison) {
  Guarded<int> g(1);
  {
    auto l = g.lock();
    ASSERT_TRUE(l);
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
    **l = 2;
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(**g.lock(), 2);
}

TEST(Guarded, ExplicitPoison) {
  Guarded<int> g(1);
  g.lock()->poison();
  EXPECT_FALSE(g.lock().has_value());
}

}  // namespace
}  // namespace base
