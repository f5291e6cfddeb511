#include "zavik/worker/session_start.h"

#include <optional>
#include <utility>

#include "base/clock.h"
#include "zavik/runtime/budget_tree.h"
#include "zavik/runtime/session_claims.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/session_tree.h"
#include "zavik/runtime/store_error.h"

namespace zavik::worker {
namespace {

using runtime::BudgetTreeOutcome;
using runtime::RegisterOutcome;

// Whether the store already holds a run input for this session and run id.
std::expected<bool, WorkerError> run_input_exists(runtime::SessionStore& store, std::string_view session_id,
                                                  std::string_view run_id) {
  auto found = store.with_connection([&](runtime::sqlite::Db& db) -> std::expected<bool, runtime::StoreError> {
    auto row = db.query_row(
        "SELECT EXISTS(SELECT 1 FROM session_run_inputs WHERE session_id = ?1 AND run_id = ?2)", session_id, run_id);
    if (!row) return std::unexpected(runtime::store_error(std::move(row.error())));
    auto value = row->integer(0);
    if (!value) return std::unexpected(runtime::store_error(std::move(value.error())));
    return *value != 0;
  });
  if (!found) return std::unexpected(WorkerError::store(runtime::format_store_error(found.error())));
  return *found;
}

}  // namespace

const runtime::SessionBudget& session_budget_of(const runtime::SessionStartInput& input) {
  return input.session_budget ? *input.session_budget : runtime::kDefaultSessionBudget;
}

std::expected<SessionRunJob, WorkerError> start_session_run(WorkerState& state, std::string request_id,
                                                            runtime::SessionStartInput input, bool child) {
  const WorkerConfig& config = state.config;
  const std::string& session_id = input.session_id;

  // 1-2. Scope: the project, and the binding's role and membership version.
  if (input.project_id != config.project_id) return std::unexpected(WorkerErrorKind::WrongProject);
  if (input.agent_session && (input.agent_session->role != config.role ||
                              input.agent_session->membership_version != config.membership_version)) {
    return std::unexpected(WorkerErrorKind::AuthenticationFailed);
  }

  // 3-4. The parent: a named parent that runs now. A child start needs one; a plain start
  //      without one starts at the top level.
  std::optional<std::string> parent;
  if (input.agent_session && input.agent_session->parent_session_id &&
      runtime::is_session_active(state.session_tree, *input.agent_session->parent_session_id)) {
    parent = *input.agent_session->parent_session_id;
  }
  if (child && !parent) return std::unexpected(WorkerError::invalid_request(std::string(kChildNeedsParentText)));

  // 5. Registration.
  const std::optional<std::string_view> parent_view =
      parent ? std::optional<std::string_view>(*parent) : std::nullopt;
  switch (runtime::register_session(state.session_tree, config.project_id, session_id, parent_view)) {
    case RegisterOutcome::Registered:
      break;
    case RegisterOutcome::AlreadyRegistered:
      return std::unexpected(WorkerErrorKind::DuplicateSession);
    case RegisterOutcome::ParentNotActive:
      return std::unexpected(WorkerError::invalid_request(std::string(kParentNotActiveText)));
    default:
      return std::unexpected(WorkerErrorKind::SessionCapacity);
  }
  auto unregister = [&] { runtime::unregister_session(state.session_tree, session_id); };

  // A run id this session has used before would overwrite that run's stored input and state.
  auto used = run_input_exists(*state.store, session_id, input.run_id);
  if (!used || *used) {
    unregister();
    if (!used) return std::unexpected(used.error());
    return std::unexpected(WorkerError::invalid_request(std::string(kRunIdUsedText)));
  }

  // 6-7. The budget node and the node it hangs under: the parent's, or the root.
  std::string node_id = input.agent_session ? input.agent_session->budget_node_id
                                            : std::string(kBudgetNodePrefix) + session_id;
  std::string parent_node_id(runtime::kProjectWorkerBudgetNodeId);
  if (parent) {
    bool poisoned = false;
    std::optional<std::string> found;
    {
      auto runs = state.active_runs.lock();
      if (!runs) {
        poisoned = true;
      } else if (auto it = (*runs)->find(*parent); it != (*runs)->end()) {
        found = it->second.budget_node_id;
      }
    }
    if (poisoned || !found) {
      unregister();
      if (poisoned) return std::unexpected(WorkerErrorKind::NotInitialized);
      return std::unexpected(WorkerError::invalid_request(std::string(kParentBudgetUnavailableText)));
    }
    parent_node_id = std::move(*found);
  }

  // 8. The budget: a given one must grant tokens, time and tool calls (cost 0 is no limit).
  if (input.session_budget &&
      (input.session_budget->tokens == 0 || input.session_budget->wall_ms == 0 ||
       input.session_budget->tool_calls == 0)) {
    unregister();
    return std::unexpected(WorkerErrorKind::SessionBudgetExceeded);
  }
  const runtime::SessionBudget& budget = session_budget_of(input);

  // 9. Attach and reserve the node. Only a node this start attached is released on failure:
  //    an id that already exists belongs to another running session.
  if (runtime::check_budget_child(state.budget_tree, parent_node_id, node_id) != BudgetTreeOutcome::Done) {
    unregister();
    return std::unexpected(WorkerErrorKind::SessionBudgetExceeded);
  }
  auto release = [&] { (void)runtime::release_budget_node(state.budget_tree, parent_node_id, node_id); };
  if (runtime::reserve_budget_node(state.budget_tree, parent_node_id, node_id, budget) != BudgetTreeOutcome::Done) {
    unregister();
    release();
    return std::unexpected(WorkerErrorKind::SessionBudgetExceeded);
  }

  // 10. The session's row, and the session itself among every worker on this store: the run's
  //     input is stored and the session's lock taken in one write transaction, so a start of the
  //     same session in another worker is refused here as it is in this one.
  auto claim = state.store->claim_session_run(input, base::now_epoch_ms(),
                                              runtime::session_lock_path(config.session_store));
  if (!claim || claim->outcome != runtime::SessionClaim::Outcome::Claimed) {
    unregister();
    release();
    if (!claim) return std::unexpected(WorkerError::store(runtime::format_store_error(claim.error())));
    if (claim->outcome == runtime::SessionClaim::Outcome::RunIdUsed) {
      return std::unexpected(WorkerError::invalid_request(std::string(kRunIdUsedText)));
    }
    return std::unexpected(WorkerErrorKind::DuplicateSession);
  }
  auto hold = std::make_shared<runtime::SessionHold>(std::move(claim->hold));

  // 11. The run's token, its control and its (empty) queue.
  base::CancellationToken cancel;
  auto control = runtime::new_run_control(cancel);
  auto steering = runtime::new_steering_queue();

  // 12. The active-run entry.
  {
    auto runs = state.active_runs.lock();
    if (!runs) {
      unregister();
      release();
      return std::unexpected(WorkerErrorKind::NotInitialized);
    }
    (**runs)[session_id] = ActiveRun{node_id, parent_node_id, cancel, control, steering, std::move(hold)};
  }

  // 13. The job.
  return SessionRunJob{std::move(request_id), std::move(input), std::move(cancel), std::move(control),
                       state.runtime, std::move(steering)};
}

}  // namespace zavik::worker
