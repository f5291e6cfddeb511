// The model call budget: the cost rule, and reservations checked against the real budget row.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "run_support.h"
#include "zavik/runtime/model_call_budget.h"
#include "zavik/runtime/runtime_error.h"

namespace zavik::runtime {
namespace {

using testing::RunFixture;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

ModelProfile priced(double input, double output) {
  ModelProfile p = captured_model_profile();
  p.input_usd_per_million_tokens = input;
  p.output_usd_per_million_tokens = output;
  return p;
}

TEST(ModelBudgetTest, CostOfACall) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    double input_price, output_price;
    std::uint64_t input, output, cost;
  };
  const std::vector<Case> cases = {
      {"default prices on the default reservation", 1.0, 3.0, 92416, 16384, 141568},
      // 0.000255 * 1000000 is a little above 255 in double precision; the ceiling takes it up.
      {"rounding up", 2.5, 0.0, 102, 0, 256},
      {"free model", 0.0, 0.0, 1000, 1000, 0},
      {"no tokens", 1.0, 3.0, 0, 0, 0},
      {"negative price", -1.0, 0.0, 1000, 0, 0},
      {"negative total", 1.0, -3.0, 10, 10, 0},
      {"price not a number", nan, 3.0, 10, 10, 0},
      {"infinite price", inf, 0.0, 10, 0, 0},
      {"overflowing total", 1e300, 0.0, kMax, 0, 0},
      {"clamped", 1e6, 0.0, kMax, 0, kMax},
      {"one token at a fraction of a micro-dollar", 0.001, 0.0, 1, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_call_cost_microusd(priced(c.input_price, c.output_price), c.input, c.output), c.cost) << c.name;
  }
  EXPECT_EQ(model_call_reserved_tokens(captured_model_profile(), 92416), 108800u);
  EXPECT_EQ(model_call_reserved_tokens(captured_model_profile(), kMax - 1), kMax);
}

TEST(ModelBudgetTest, RunUsageGrowsByTheSettledCall) {
  RunUsage usage;
  add_run_usage(usage, captured_model_profile(), 10, 2);
  add_run_usage(usage, captured_model_profile(), 5, 0);
  EXPECT_EQ(usage.input_tokens, 15u);
  EXPECT_EQ(usage.output_tokens, 2u);
  EXPECT_DOUBLE_EQ(usage.cost_usd, 16e-6 + 5e-6);

  usage.input_tokens = kMax - 1;
  add_run_usage(usage, priced(0, 0), 5, 0);
  EXPECT_EQ(usage.input_tokens, kMax);
  EXPECT_DOUBLE_EQ(usage.cost_usd, 21e-6);
}

// A run's budget row: {tokens, cost} remaining as the store holds them.
class ModelBudgetRowTest : public ::testing::Test {
 protected:
  void SetUp() override { make_budget(SessionBudget{.tokens = 200000, .cost_microusd = 1000000, .wall_ms = 600000, .tool_calls = 4}); }

  void make_budget(SessionBudget budget) {
    ASSERT_TRUE(f_.store()->create_session_budget(f_.run().session_id, f_.run().run_id, budget, base::now_epoch_ms()));
  }

  std::pair<std::int64_t, std::int64_t> row() const {
    return {f_.query_int("SELECT remaining_tokens FROM session_budgets").value_or(-1),
            f_.query_int("SELECT remaining_cost_microusd FROM session_budgets").value_or(-1)};
  }

  ModelBudgetReservation reserve(std::uint64_t tokens, std::uint64_t cost) {
    auto r = reserve_model_call_budget(f_.store(), f_.run().session_id, f_.run().run_id, tokens, cost);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? std::move(*r) : ModelBudgetReservation();
  }

  RunFixture f_;
  using Row = std::pair<std::int64_t, std::int64_t>;
};

TEST_F(ModelBudgetRowTest, SettleCreditsBackWhatTheCallDidNotUseOnce) {
  ModelBudgetReservation r = reserve(108800, 141568);
  EXPECT_TRUE(r.armed());
  EXPECT_EQ(r.reserved_tokens(), 108800u);
  EXPECT_EQ(r.reserved_cost_microusd(), 141568u);
  EXPECT_EQ(row(), Row(200000 - 108800, 1000000 - 141568));

  ASSERT_TRUE(settle_model_call_budget(r, 15, 9).has_value());
  EXPECT_FALSE(r.armed());
  EXPECT_EQ(row(), Row(200000 - 15, 1000000 - 9));

  auto again = settle_model_call_budget(r, 15, 9);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "session budget is unavailable or exceeded");
  EXPECT_EQ(row(), Row(200000 - 15, 1000000 - 9));
}

TEST_F(ModelBudgetRowTest, AnUnsettledReservationIsReleasedInFullExactlyOnce) {
  {
    ModelBudgetReservation r = reserve(1000, 500);
    EXPECT_EQ(row(), Row(199000, 999500));
  }
  EXPECT_EQ(row(), Row(200000, 1000000));

  // Moving hands the reservation over; the moved-from one gives nothing back.
  ModelBudgetReservation moved;
  {
    ModelBudgetReservation r = reserve(1000, 500);
    moved = std::move(r);
    EXPECT_FALSE(r.armed());
    EXPECT_TRUE(moved.armed());
  }
  EXPECT_EQ(row(), Row(199000, 999500));
  ModelBudgetReservation constructed(std::move(moved));
  EXPECT_FALSE(moved.armed());
  EXPECT_EQ(row(), Row(199000, 999500));

  // Assigning over an armed reservation releases it first.
  constructed = reserve(300, 30);
  EXPECT_EQ(row(), Row(199700, 999970));
  constructed = ModelBudgetReservation();
  EXPECT_EQ(row(), Row(200000, 1000000));
}

// A run that died holding reservations (nothing of it left to release them): a dispatched
// recovery gives back what its own end would have, judged from its recorded events, and giving
// back twice gives nothing more.
TEST_F(ModelBudgetRowTest, ADeadRunsReservationsAreGivenBackOnce) {
  SessionStore& store = *f_.store();
  const std::string session = f_.run().session_id, run = f_.run().run_id;
  auto event = [&](std::string_view type, std::string_view call, std::vector<std::pair<std::string, std::uint64_t>> n) {
    json::Object payload;
    payload.insert("modelCallId", json::Value(call));
    for (auto& [key, value] : n) payload.insert(key, json::Value::from_u64(value));
    ASSERT_TRUE(store.append_runtime_event(session, run, type, json::Value(std::move(payload))));
  };
  // Reserved through the store alone, as a killed process leaves it.
  auto reserve_raw = [&](std::string_view call, std::uint64_t tokens, std::uint64_t cost) {
    ASSERT_TRUE(store.reserve_model_budget(session, run, tokens, cost, base::now_epoch_ms()));
    event("budget.model.reserved", call, {{"tokens", tokens}, {"costMicrousd", cost}});
  };
  auto release = [&] { ASSERT_TRUE(release_unsettled_model_budget(store, session, run, base::now_epoch_ms())); };

  // Died before its call answered: all of it back, once.
  reserve_raw("m1", 108800, 141568);
  EXPECT_EQ(row(), Row(200000 - 108800, 1000000 - 141568));
  release();
  EXPECT_EQ(row(), Row(200000, 1000000));
  release();
  EXPECT_EQ(row(), Row(200000, 1000000));

  // A settled call keeps its usage; a call that died streaming keeps its reservation.
  reserve_raw("m2", 1000, 500);
  ASSERT_TRUE(store.credit_model_budget(session, run, 1000, 500, 15, 9, base::now_epoch_ms()));
  event("budget.model.settled", "m2", {{"inputTokens", 10}, {"outputTokens", 5}, {"costMicrousd", 9}});
  reserve_raw("m3", 2000, 700);
  event("message.delta", "m3", {});
  release();
  EXPECT_EQ(row(), Row(200000 - 15 - 2000, 1000000 - 9 - 700));

  // ... unless the run went on past it (a steer cut the stream; the run gave it back itself),
  // and then died with the next call reserved.
  ASSERT_TRUE(store.credit_model_budget(session, run, 2000, 700, 0, 0, base::now_epoch_ms()));
  event("session.steer.applied", "m3", {});
  event("turn.started", "m4", {});
  reserve_raw("m4", 3000, 100);
  release();
  EXPECT_EQ(row(), Row(200000 - 15, 1000000 - 9));

  // A refused settlement credited nothing: its reservation stays spent.
  reserve_raw("m5", 500, 50);
  event("budget.model.settled", "m5", {{"inputTokens", 600}, {"outputTokens", 0}, {"costMicrousd", 1}});
  release();
  EXPECT_EQ(row(), Row(200000 - 15 - 500, 1000000 - 9 - 50));

  // A row that is no longer active is left alone.
  reserve_raw("m6", 4000, 10);
  ASSERT_TRUE(store.set_budget_state(session, run, "failed", base::now_epoch_ms()));
  release();
  EXPECT_EQ(row(), Row(200000 - 15 - 500 - 4000, 1000000 - 9 - 50 - 10));
}

TEST_F(ModelBudgetRowTest, RefusalsAndOverruns) {
  // More than the row holds: refused, nothing taken, class session_budget.
  auto refused = reserve_model_call_budget(f_.store(), f_.run().session_id, f_.run().run_id, 200001, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(runtime_error_class(RuntimeError(refused.error())), "session_budget");
  EXPECT_EQ(row(), Row(200000, 1000000));

  // A call that used more than it reserved fails settlement and leaves the row charged.
  ModelBudgetReservation r = reserve(100, 100);
  auto overrun = settle_model_call_budget(r, 101, 1);
  ASSERT_FALSE(overrun.has_value());
  EXPECT_EQ(runtime_error_class(RuntimeError(overrun.error())), "session_budget");
  EXPECT_FALSE(r.armed());
  EXPECT_EQ(row(), Row(199900, 999900));

  // Settling what never was reserved.
  ModelBudgetReservation none;
  EXPECT_EQ(settle_model_call_budget(none, 0, 0).error().kind(), StoreErrorKind::BudgetUnavailable);

  // A run without a budget row is a store failure, not a budget refusal.
  auto missing = reserve_model_call_budget(f_.store(), f_.run().session_id, "run_without_budget", 1, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(runtime_error_class(RuntimeError(missing.error())), "session_store_error");
}

TEST(ModelBudgetTest, WithoutACostLimitCostIsNeitherHeldNorChecked) {
  RunFixture f;
  ASSERT_TRUE(f.store()->create_session_budget(f.run().session_id, f.run().run_id,
                                               SessionBudget{.tokens = 1000, .cost_microusd = 0, .wall_ms = 600000,
                                                             .tool_calls = 1},
                                               base::now_epoch_ms()));
  auto r = reserve_model_call_budget(f.store(), f.run().session_id, f.run().run_id, 500, 141568);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reserved_cost_microusd(), 0u);
  EXPECT_TRUE(settle_model_call_budget(*r, 500, 999999999).has_value());
  EXPECT_EQ(f.query_int("SELECT remaining_tokens FROM session_budgets"), 500);
}

}  // namespace
}  // namespace zavik::runtime
