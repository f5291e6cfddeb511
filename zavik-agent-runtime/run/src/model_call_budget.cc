/*
 * Prices model calls and keeps a per-call budget hold against the session store.
 * reserve_model_call_budget takes the hold and returns a move-only ModelBudgetReservation.
 * settle_model_call_budget credits the hold back against actual usage; a reservation never settled
 * credits its whole hold back with zero usage when destroyed. model_budget_charged replays a run's
 * budget, text and turn events to work out what was really spent, and budget_after_release and
 * release_unsettled_model_budget use that total to correct the stored budget row. Token and
 * micro-USD sums saturate at the uint64 maximum instead of wrapping.
 */
#include "zavik/runtime/model_call_budget.h"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "base/clock.h"

namespace zavik::runtime {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping: with a = max - 1 and b = 5, a exceeds max - 5, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

double call_usd(const ModelProfile& profile, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  // Prices are per million tokens: 2,000 input tokens at 3.0 and 500 output tokens at 15.0 give
  // (6,000 + 7,500) / 1,000,000 = 0.0135 USD.
  return (static_cast<double>(input_tokens) * profile.input_usd_per_million_tokens +
          static_cast<double>(output_tokens) * profile.output_usd_per_million_tokens) /
         1000000.0;
}

}  // namespace

std::uint64_t model_call_cost_microusd(const ModelProfile& profile, std::uint64_t input_tokens,
                                       std::uint64_t output_tokens) {
  const double usd = call_usd(profile, input_tokens, output_tokens);
  // NaN, infinite, zero and negative amounts all cost nothing; the negated comparison is what lets
  // NaN through to this branch.
  if (!std::isfinite(usd) || !(usd > 0.0)) return 0;
  // Rounds up, so a fraction of a micro-dollar is charged as a whole one: 0.0135 USD gives 13,500,
  // and 0.0000001 USD gives 1.
  const double micro = std::ceil(usd * 1000000.0);
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (!(micro < 18446744073709551616.0)) return kMaxU64;
  return static_cast<std::uint64_t>(micro);
}

// The hold covers the whole input budget plus the profile's output limit, saturating if their sum
// overflows.
std::uint64_t model_call_reserved_tokens(const ModelProfile& profile, std::uint64_t budget_tokens) {
  return saturating_add(budget_tokens, profile.max_output_tokens);
}

// Starts armed: until it is settled, released or moved from, destroying it credits the whole hold
// back.
ModelBudgetReservation::ModelBudgetReservation(std::shared_ptr<SessionStore> store, std::string session_id,
                                               std::string run_id, ReservedBudget reserved)
    : armed_(true),
      reserved_(reserved),
      session_id_(std::move(session_id)),
      run_id_(std::move(run_id)),
      store_(std::move(store)) {}

// The source is disarmed, so only one object can ever credit this hold.
ModelBudgetReservation::ModelBudgetReservation(ModelBudgetReservation&& other) noexcept
    : armed_(std::exchange(other.armed_, false)),
      reserved_(other.reserved_),
      session_id_(std::move(other.session_id_)),
      run_id_(std::move(other.run_id_)),
      store_(std::move(other.store_)) {}

ModelBudgetReservation& ModelBudgetReservation::operator=(ModelBudgetReservation&& other) noexcept {
  if (this != &other) {
    // Any hold this object already carries is credited back first, so assigning over it does not
    // drop that hold; the self-check keeps a self-assignment from releasing its own hold.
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
  // Disarming first makes release run at most once, even if it is called again from the
  // destructor.
  if (!std::exchange(armed_, false) || !store_) return;
  // Credits the whole hold back with zero usage. Exceptions are swallowed because this is noexcept
  // and runs from the destructor.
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
  // The store decides whether the hold fits. On refusal its error is returned and no reservation
  // exists to release; on success the ReservedBudget it returns is what is later credited back.
  auto reserved = store->reserve_model_budget(session_id, run_id, tokens, cost_microusd, base::now_epoch_ms());
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  return ModelBudgetReservation(std::move(store), std::move(session_id), std::move(run_id), *reserved);
}

std::expected<void, StoreError> settle_model_call_budget(ModelBudgetReservation& reservation,
                                                         std::uint64_t actual_tokens,
                                                         std::uint64_t actual_cost_microusd) {
  // Disarmed before the credit, so the destructor never credits again, even when this credit
  // fails. Settling twice, or settling a moved-from reservation, gives budget_unavailable.
  if (!std::exchange(reservation.armed_, false) || !reservation.store_) {
    return std::unexpected(StoreError::budget_unavailable());
  }
  return reservation.store_->credit_model_budget(reservation.session_id_, reservation.run_id_,
                                                 reservation.reserved_.tokens, reservation.reserved_.cost_microusd,
                                                 actual_tokens, actual_cost_microusd, base::now_epoch_ms());
}

namespace {

// A missing key or a value that is not a u64 reads as zero.
std::uint64_t payload_u64(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.get(key);
  return v != nullptr && v->is_u64() ? v->as_u64() : 0;
}

struct CallRecord {
  std::uint64_t tokens = 0;
  std::uint64_t cost = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> settled;  // used tokens, used micro-USD
  bool streamed = false;
  bool went_on = false;  // the run moved past the call without settling it (a steer cut it)
};

}  // namespace

// Events of other runs are skipped, and events without a model call id are filed under the empty
// id. Each call is charged as follows. A settled call is charged its reported usage. A settled
// call that used more than it reserved is charged its whole hold. An unsettled call that streamed
// text, and that the run did not move past, is charged its whole hold. Any other call is charged
// nothing.
ModelBudgetCharge model_budget_charged(std::span<const RuntimeEvent> events, std::string_view run_id,
                                       bool cost_limited) {
  std::map<std::string, CallRecord, std::less<>> calls;
  CallRecord* latest = nullptr;  // the run's latest reserved call
  for (const RuntimeEvent& e : events) {
    if (e.run_id != run_id) continue;
    const std::string call_id = e.model_call_id.value_or("");
    if (e.event_type == "budget.model.reserved") {
      // A second reservation under the same call id overwrites the first one's amounts.
      CallRecord& record = calls[call_id];
      record.tokens = payload_u64(e.payload, "tokens");
      record.cost = payload_u64(e.payload, "costMicrousd");
      latest = &record;
    } else if (e.event_type == "budget.model.settled") {
      // Settlements and deltas for a call id that was never reserved are ignored.
      if (auto it = calls.find(call_id); it != calls.end()) {
        it->second.settled = std::pair{saturating_add(payload_u64(e.payload, "inputTokens"),
                                                      payload_u64(e.payload, "outputTokens")),
                                       payload_u64(e.payload, "costMicrousd")};
      }
    } else if (e.event_type == "message.delta") {
      if (auto it = calls.find(call_id); it != calls.end()) it->second.streamed = true;
    } else if (latest != nullptr && (e.event_type == "turn.started" || e.event_type == "session.steer.applied")) {
      // Only the most recent reservation is marked: a turn start or applied steer after it means
      // the run moved on without settling that call.
      latest->went_on = true;
    }
  }
  ModelBudgetCharge charged;
  for (const auto& [id, call] : calls) {
    // Without a cost limit, every call's cost counts as zero.
    const std::uint64_t granted_cost = cost_limited ? call.cost : 0;
    std::uint64_t tokens = 0;
    std::uint64_t cost = 0;
    if (call.settled) {
      const auto [used_tokens, used_cost] = *call.settled;
      // A refused settlement credited nothing back.
      const bool refused = used_tokens > call.tokens || (granted_cost != 0 && used_cost > granted_cost);
      tokens = refused ? call.tokens : used_tokens;
      cost = refused ? granted_cost : std::min(used_cost, granted_cost);
    } else if (call.streamed && !call.went_on) {
      tokens = call.tokens;
      cost = granted_cost;
    }
    charged.tokens = saturating_add(charged.tokens, tokens);
    charged.cost_microusd = saturating_add(charged.cost_microusd, cost);
  }
  return charged;
}

// Computes the row as it would read once unsettled holds are released, without writing it. Load
// errors, missing rows and rows that are not active are returned untouched.
std::expected<std::optional<BudgetRow>, StoreError> budget_after_release(SessionStore& store,
                                                                         std::string_view session_id,
                                                                         std::string_view run_id) {
  auto row = load_budget_row(store, session_id, run_id);
  if (!row || !*row || (*row)->state != "active") return row;
  auto events = store.read_events_after(session_id, 0);
  if (!events) return std::unexpected(std::move(events.error()));
  BudgetRow& b = **row;
  const ModelBudgetCharge charged = model_budget_charged(*events, run_id, b.cost_limit_microusd != 0);
  const auto floor_sub = [](std::uint64_t a, std::uint64_t c) { return a > c ? a - c : 0; };
  // Remaining only grows. With a limit of 100,000, a charge of 30,000 and 20,000 stored, it
  // becomes 70,000. floor_sub turns a charge above the limit into zero rather than wrapping.
  b.remaining_tokens = std::max(b.remaining_tokens, floor_sub(b.token_limit, charged.tokens));
  // A row without a cost limit always reports zero remaining cost.
  b.remaining_cost_microusd = b.cost_limit_microusd == 0
                                  ? 0
                                  : std::max(b.remaining_cost_microusd,
                                             floor_sub(b.cost_limit_microusd, charged.cost_microusd));
  return row;
}

// Same charge computation as budget_after_release, but the store is updated through
// restore_model_budget. A missing or inactive row succeeds with no change.
std::expected<void, StoreError> release_unsettled_model_budget(SessionStore& store, std::string_view session_id,
                                                               std::string_view run_id, std::uint64_t now) {
  auto row = load_budget_row(store, session_id, run_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->state != "active") return {};
  auto events = store.read_events_after(session_id, 0);
  if (!events) return std::unexpected(std::move(events.error()));
  const ModelBudgetCharge charged = model_budget_charged(*events, run_id, (*row)->cost_limit_microusd != 0);
  return restore_model_budget(store, session_id, run_id, charged.tokens, charged.cost_microusd, now);
}

void add_run_usage(RunUsage& usage, const ModelProfile& profile, std::uint64_t input_tokens,
                   std::uint64_t output_tokens) {
  usage.input_tokens = saturating_add(usage.input_tokens, input_tokens);
  usage.output_tokens = saturating_add(usage.output_tokens, output_tokens);
  // Cost accumulates as unrounded USD, unlike model_call_cost_microusd, which rounds each call up.
  usage.cost_usd += call_usd(profile, input_tokens, output_tokens);
}

}  // namespace zavik::runtime
