#include "zavik/worker/request_router.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "json/reader.h"
#include "zavik/worker/handshake.h"
#include "zavik/worker/host_replies.h"
#include "zavik/runtime/recovery_assessment.h"
#include "zavik/runtime/recovery_decision.h"
#include "zavik/runtime/store_error.h"
#include "zavik/worker/recovery_dispatch.h"
#include "zavik/worker/rpc_request.h"
#include "zavik/worker/session_control.h"
#include "zavik/worker/session_start.h"

namespace zavik::worker {
namespace {

// Whether a number, which a skipped member checks for form only, might be beyond the range of a
// double, which a whole-value read refuses. Only a number with an exponent or hundreds of
// digits can be; those are left to the full read rather than judged here.
bool number_may_overflow(std::string_view number) {
  return number.size() > 300 || number.find_first_of("eE") != std::string_view::npos;
}

// Whether a whole-value read of the line can be predicted from a successful request read: it
// cannot when the line nests as deep as a whole-value read refuses (an unknown member is
// skipped without a depth limit), when a string holds a surrogate escape (a skipped string is
// not checked for lone surrogates), or when a number may be out of range. A cheap scan, so
// that a large line is not parsed twice.
bool whole_read_predictable(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // "\uD800" to "\uDFFF", in either case.
        std::string_view esc = text.substr(i + 1, 3);
        if (esc.size() == 3 && esc[0] == 'u' && (esc[1] == 'd' || esc[1] == 'D') &&
            std::string_view("89abcdefABCDEF").find(esc[2]) != std::string_view::npos) {
          return false;
        }
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= json::Reader::kNestingLimit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      if (number_may_overflow(text.substr(i, stop - i))) return false;
      i = stop - 1;
    }
  }
  return true;
}

// After a successful read of the request in object form, the raw id is the request's own id
// when a whole-value read of the line would succeed too, and none when it would fail; when
// that cannot be told cheaply the hint stays unset and the caller reads the line again.
void note_raw_id(RawIdHint* hint, std::string_view line, const RpcRequest& req) {
  if (hint == nullptr) return;
  std::size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '{') return;  // array form: unknown
  if (!whole_read_predictable(line)) return;
  hint->known = true;
  hint->id = req.id;
}

}  // namespace

std::expected<RequestOutcome, WorkerError> handle_host_request(WorkerState& state,
                                                               std::string_view line,
                                                               RawIdHint* hint) {
  // 1. Frame size; nothing is parsed.
  if (line.size() > kMaxFrameBytes) return std::unexpected(WorkerErrorKind::FrameTooLarge);

  // 2. Shape.
  auto parsed = parse_rpc_request(line);
  if (!parsed) return std::unexpected(WorkerError::invalid_request(std::move(parsed.error())));
  RpcRequest& req = *parsed;
  note_raw_id(hint, line, req);

  // 3. Protocol version.
  if (req.meta.protocol_version != kProtocolVersion) {
    return std::unexpected(WorkerErrorKind::IncompatibleVersion);
  }

  // 4. Credentials: the token in constant time, and both checked whatever the first gives.
  bool token_ok = base::constant_time_equal(req.meta.auth_token, state.config.auth_token);
  bool worker_ok = req.meta.worker_id == state.config.worker_id;
  if (!token_ok || !worker_ok) return std::unexpected(WorkerErrorKind::AuthenticationFailed);

  // 5. Repeated request id; a fresh id stays recorded whatever happens next.
  {
    auto guard = state.request_ids.lock();
    if (!guard) return std::unexpected(WorkerErrorKind::NotInitialized);
    if (!check_duplicate_request(**guard, req.meta.request_id, base::now_epoch_ms())) {
      return std::unexpected(WorkerErrorKind::DuplicateRequest);
    }
  }

  // 6. Handshake state.
  const std::string& method = req.method;
  if (method == "initialize") {
    if (auto ok = validate_handshake(req.params, state.config); !ok) {
      return std::unexpected(ok.error());
    }
    auto flag = state.initialized.lock();
    if (!flag) return std::unexpected(WorkerErrorKind::NotInitialized);
    **flag = true;
  } else {
    auto flag = state.initialized.lock();
    if (!flag || !**flag) return std::unexpected(WorkerErrorKind::NotInitialized);
  }

  // 7. Dispatch.
  const json::Value& params = req.params;
  if (method == "initialize") return Response{json_response_frame(req.id, initialize_result(state))};
  if (method == "health") return Response{json_response_frame(req.id, health_result(state))};
  if (method == "shutdown") {
    json::Object r;
    r.insert("accepted", json::Value(true));
    return Shutdown{json_response_frame(req.id, json::Value(std::move(r)))};
  }
  if (is_host_reply_method(method)) {
    auto result = answer_host_reply(state.host_bridge.get(), method, params);
    if (!result) return std::unexpected(std::move(result.error()));
    return Response{json_response_frame(req.id, std::move(*result))};
  }
  if (method == "recovery.inspect") {
    // Assessed afresh from the store, unlike the start-up list that health reports.
    auto assessments =
        offered_recovery_assessments(*state.store, state.runtime->model_backend->profile(), base::now_epoch_ms());
    if (!assessments) {
      return std::unexpected(WorkerError::store(runtime::format_store_error(assessments.error())));
    }
    json::Object r;
    r.insert("assessments", runtime::recovery_assessment_list_value(*assessments));
    return Response{json_response_frame(req.id, json::Value(std::move(r)))};
  }
  if (method == "session.start" || method == "session.child.start") {
    auto input = runtime::read_session_start_input(std::move(req.params));
    if (!input) return std::unexpected(WorkerError::invalid_request(input.error().render()));
    auto job = start_session_run(state, std::move(req.id), std::move(*input), method == "session.child.start");
    if (!job) return std::unexpected(std::move(job.error()));
    return Deferred{std::move(*job)};
  }
  if (method == "recovery.dispatch") {
    auto dispatched = dispatch_recovery(state, req.id, params);
    if (!dispatched) return std::unexpected(std::move(dispatched.error()));
    if (auto* job = std::get_if<SessionRunJob>(&*dispatched)) return Deferred{std::move(*job)};
    return Response{std::move(std::get<std::string>(*dispatched))};
  }
  using Handler = std::expected<json::Value, WorkerError> (*)(WorkerState&, const json::Value&);
  Handler handler = nullptr;
  if (method == "session.deliver") handler = deliver_to_session;
  if (method == "session.cancel") handler = cancel_session;
  if (method == "session.queue.clear") handler = clear_session_queue;
  if (method == "session.resume") handler = resume_session;
  if (method == "events.replay") handler = replay_events;
  if (handler != nullptr) {
    auto result = handler(state, params);
    if (!result) return std::unexpected(std::move(result.error()));
    return Response{json_response_frame(req.id, std::move(*result))};
  }
  return std::unexpected(WorkerError::invalid_request("unknown method"));
}

}  // namespace zavik::worker
