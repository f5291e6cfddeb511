// Model call budget: each model call of a run is paid for from the run's budget row in two
// steps. Before the request goes out the run reserves the most the call could use (the whole
// input budget of the compiled context plus the model's output limit, in tokens and micro-USD);
// once the stream has finished it settles the reservation with the usage the provider reported,
// and the store credits back the rest. A reservation that is never settled (the run failed or
// was cancelled in between) gives everything back when it is destroyed, so a budget never stays
// charged for a call that did not complete.
//
// Thread-safety: a ModelBudgetReservation belongs to the run thread that made it (move-only,
// not shared). The functions are otherwise stateless; the store serialises the row updates.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zavik/runtime/budget_restore.h"
#include "zavik/runtime/model_profile.h"
#include "zavik/runtime/run_result.h"
#include "zavik/runtime/runtime_event.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/store_error.h"

namespace zavik::runtime {

// The cost of a call in micro-USD: usd = (i * input price + o * output price) / 1000000 in
// double precision; 0 unless usd is finite and above zero; otherwise ceil(usd * 1000000),
// clamped to the largest unsigned 64-bit value.
std::uint64_t model_call_cost_microusd(const ModelProfile& profile, std::uint64_t input_tokens,
                                       std::uint64_t output_tokens);

// The tokens a call reserves: the compiled context's input budget plus the model's output
// limit, saturating.
std::uint64_t model_call_reserved_tokens(const ModelProfile& profile, std::uint64_t budget_tokens);

class ModelBudgetReservation {
 public:
  // A disarmed reservation that holds nothing.
  ModelBudgetReservation() = default;
  ModelBudgetReservation(std::shared_ptr<SessionStore> store, std::string session_id, std::string run_id,
                         ReservedBudget reserved);
  // The moved-from reservation is disarmed; assigning over an armed one releases it first.
  ModelBudgetReservation(ModelBudgetReservation&& other) noexcept;
  ModelBudgetReservation& operator=(ModelBudgetReservation&& other) noexcept;
  ModelBudgetReservation(const ModelBudgetReservation&) = delete;
  ModelBudgetReservation& operator=(const ModelBudgetReservation&) = delete;
  // An armed reservation credits the whole reserved amount back; an error of that is ignored.
  ~ModelBudgetReservation();

  bool armed() const { return armed_; }
  // The amounts as the store granted them (cost 0 when the budget has no cost limit).
  std::uint64_t reserved_tokens() const { return reserved_.tokens; }
  std::uint64_t reserved_cost_microusd() const { return reserved_.cost_microusd; }

 private:
  friend std::expected<void, StoreError> settle_model_call_budget(ModelBudgetReservation& reservation,
                                                                  std::uint64_t actual_tokens,
                                                                  std::uint64_t actual_cost_microusd);
  void release() noexcept;

  bool armed_ = false;
  ReservedBudget reserved_;
  std::string session_id_;
  std::string run_id_;
  std::shared_ptr<SessionStore> store_;
};

// Takes `tokens` and `cost_microusd` from the run's budget row; the store's budget error when
// it refuses (the run then ends with the class "session_budget").
std::expected<ModelBudgetReservation, StoreError> reserve_model_call_budget(std::shared_ptr<SessionStore> store,
                                                                           std::string session_id,
                                                                           std::string run_id, std::uint64_t tokens,
                                                                           std::uint64_t cost_microusd);

// Credits back what the call did not use. Disarms the reservation in every case: a reservation
// that was not armed fails with the budget error, and so does actual usage above the reserved
// tokens (or above a non-zero reserved cost), after which nothing is credited back.
std::expected<void, StoreError> settle_model_call_budget(ModelBudgetReservation& reservation,
                                                         std::uint64_t actual_tokens,
                                                         std::uint64_t actual_cost_microusd);

// What the model calls recorded in a run's events have taken from its budget row, had every
// reservation the run still held at its end been handed back: a settled call its usage (or the
// whole reservation when its settlement was refused), an unsettled one nothing, unless the run
// stopped while its stream was under way (a message.delta of that call and nothing after that
// shows the run going on): then nobody knows what the provider counted, and the reservation
// stays charged. `cost_limited`: the row has a cost limit (otherwise no cost is ever charged).
struct ModelBudgetCharge {
  std::uint64_t tokens = 0;
  std::uint64_t cost_microusd = 0;
};
ModelBudgetCharge model_budget_charged(std::span<const RuntimeEvent> events, std::string_view run_id,
                                       bool cost_limited);

// The run's budget row, its remaining amounts as they are once release_unsettled_model_budget
// has run; none when the run has no budget row.
std::expected<std::optional<BudgetRow>, StoreError> budget_after_release(SessionStore& store,
                                                                         std::string_view session_id,
                                                                         std::string_view run_id);

// For a run that died (its process killed or ended) while it held a model-call reservation,
// which its own end would have handed back: hands it back now, on the run's "active" row. Any
// number of times; a row that is not "active" is left alone.
std::expected<void, StoreError> release_unsettled_model_budget(SessionStore& store, std::string_view session_id,
                                                               std::string_view run_id, std::uint64_t now);

// Adds a settled call to the run's usage: tokens saturating, the dollar cost unrounded.
void add_run_usage(RunUsage& usage, const ModelProfile& profile, std::uint64_t input_tokens,
                   std::uint64_t output_tokens);

}  // namespace zavik::runtime
