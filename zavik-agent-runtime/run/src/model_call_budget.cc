#include "zavik/runtime/model_call_budget.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/clock.h"

namespace zavik::runtime {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

double call_usd(const ModelProfile& profile, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return (static_cast<double>(input_tokens) * profile.input_usd_per_million_tokens +
          static_cast<double>(output_tokens) * profile.output_usd_per_million_tokens) /
         1000000.0;
}

}  // namespace

std::uint64_t model_call_cost_microusd(const ModelProfile& profile, std::uint64_t input_tokens,
                                       std::uint64_t output_tokens) {
  const double usd = call_usd(profile, input_tokens, output_tokens);
  if (!std::isfinite(usd) || !(usd > 0.0)) return 0;
  const double micro = std::ceil(usd * 1000000.0);
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (!(micro < 18446744073709551616.0)) return kMaxU64;
  return static_cast<std::uint64_t>(micro);
}

std::uint64_t model_call_reserved_tokens(const ModelProfile& profile, std::uint64_t budget_tokens) {
  return saturating_add(budget_tokens, profile.max_output_tokens);
}

ModelBudgetReservation::ModelBudgetReservation(std::shared_ptr<SessionStore> store, std::string session_id,
                                               std::string run_id, ReservedBudget reserved)
    : armed_(true),
      reserved_(reserved),
      session_id_(std::move(session_id)),
      run_id_(std::move(run_id)),
      store_(std::move(store)) {}

ModelBudgetReservation::ModelBudgetReservation(ModelBudgetReservation&& other) noexcept
    : armed_(std::exchange(other.armed_, false)),
      reserved_(other.reserved_),
      session_id_(std::move(other.session_id_)),
      run_id_(std::move(other.run_id_)),
      store_(std::move(other.store_)) {}

ModelBudgetReservation& ModelBudgetReservation::operator=(ModelBudgetReservation&& other) noexcept {
  if (this != &other) {
    release();
    armed_ = std::exchange(other.armed_, false);
    reserved_ = other.reserved_;
    session_id_ = std::move(other.session_id_);
    run_id_ = std::move(other.run_id_);
    store_ = std::move(other.store_);
  }
  return *this;
}

ModelBudgetReservation::~ModelBudgetReservation() { release(); }

void ModelBudgetReservation::release() noexcept {
  if (!std::exchange(armed_, false) || !store_) return;
  try {
    // Nothing can be reported from here; a failed credit leaves the row as the store has it.
    (void)store_->credit_model_budget(session_id_, run_id_, reserved_.tokens, reserved_.cost_microusd, 0, 0,
                                      base::now_epoch_ms());
  } catch (...) {
  }
}

std::expected<ModelBudgetReservation, StoreError> reserve_model_call_budget(std::shared_ptr<SessionStore> store,
                                                                           std::string session_id,
                                                                           std::string run_id, std::uint64_t tokens,
                                                                           std::uint64_t cost_microusd) {
  auto reserved = store->reserve_model_budget(session_id, run_id, tokens, cost_microusd, base::now_epoch_ms());
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  return ModelBudgetReservation(std::move(store), std::move(session_id), std::move(run_id), *reserved);
}

std::expected<void, StoreError> settle_model_call_budget(ModelBudgetReservation& reservation,
                                                         std::uint64_t actual_tokens,
                                                         std::uint64_t actual_cost_microusd) {
  if (!std::exchange(reservation.armed_, false) || !reservation.store_) {
    return std::unexpected(StoreError::budget_unavailable());
  }
  return reservation.store_->credit_model_budget(reservation.session_id_, reservation.run_id_,
                                                 reservation.reserved_.tokens, reservation.reserved_.cost_microusd,
                                                 actual_tokens, actual_cost_microusd, base::now_epoch_ms());
}

void add_run_usage(RunUsage& usage, const ModelProfile& profile, std::uint64_t input_tokens,
                   std::uint64_t output_tokens) {
  usage.input_tokens = saturating_add(usage.input_tokens, input_tokens);
  usage.output_tokens = saturating_add(usage.output_tokens, output_tokens);
  usage.cost_usd += call_usd(profile, input_tokens, output_tokens);
}

}  // namespace zavik::runtime
