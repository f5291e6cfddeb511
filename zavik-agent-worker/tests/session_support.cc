/*
 * Helpers for tests that drive the real worker process over its pipes and read its store file.
 * SessionHost writes request lines with ids numbered from one counter and reads frames, filing
 * event frames in `seen`, other replies by id, and dropping fillers. `hold` backs the worker's
 * output up with oversized filler replies; `step` and `settle` then release it one frame at a
 * time, polling the main thread's system call between reads. StoreView reads the store through a
 * read-only SQLite connection. The free functions build start params, signed grants and expected
 * frames.
 */
#include "session_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "json/parse.h"
#include "json/writer.h"
#include "base/crypto.h"
#include "json/codec.h"
#include "zavik/runtime/permission_grant.h"
#include "zavik/tools/grant_verifier.h"
#include "zavik/runtime/event_frame.h"
#include "zavik/runtime/projection_store.h"

namespace zavik::worker::testing {
namespace {

// A filler's id: large enough that the writer, once inside its reply, cannot finish it before
// the test reads it, even with one pipe's worth read ahead.
constexpr std::size_t kFillerIdBytes = 256 * 1024;
// The worker's frame queue size; hold derives its filler count from it.
constexpr int kQueueSlots = 128;

// An SQLite URI filename with mode=ro, so the test's connection never writes while the worker
// does.
std::string read_only_uri(const std::filesystem::path& path) { return "file:" + path.string() + "?mode=ro"; }

}  // namespace

// Quoting goes through the JSON writer, so escapes match what the worker parses.
std::string json_quote(std::string_view text) { return json::to_string(json::Value(text)); }

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  // A failed parse shows at most the first 300 characters and yields a default Value, so callers
  // go on instead of crashing.
  EXPECT_TRUE(v.has_value()) << text.substr(0, 300);
  return v ? std::move(*v) : json::Value();
}

std::string start_params(std::string_view session_id, std::string_view run_id, std::string_view content,
                         std::string_view extra) {
  // `extra` is spliced raw after "content". It must be whole members with no leading comma: extra
  // `"a":1` gives `...,"content":"x","a":1}`.
  std::string p = R"({"projectId":"proj-1","sessionId":)" + json_quote(session_id) + R"(,"runId":)" + json_quote(run_id) +
                  R"(,"content":)" + json_quote(content);
  if (!extra.empty()) p += "," + std::string(extra);
  return p + "}";
}

SessionHost::SessionHost(const WorkerSandbox& sb) : sb_(sb), worker_({}, sb.env) {
  auto init = worker_.request(sb.initialize_line());
  // Initialization is only checked for a "result" member in the reply.
  EXPECT_TRUE(init.has_value() && init->find(R"("result")") != std::string::npos) << init.value_or("no reply");
}

void SessionHost::send(std::string_view id, std::string_view method, std::string_view params) {
  // The request id is "host-N" with N pre-incremented, so the first is host-1. Fillers use the
  // same counter, so no two lines share a request id.
  ASSERT_TRUE(worker_.write_line(sb_.line(id, method, "host-" + std::to_string(++next_request_), params)));
  if (fillers_pending_ > 0) unsettled_ = true;
}

std::string SessionHost::call(std::string_view id, std::string_view method, std::string_view params) {
  send(id, method, params);
  return read_reply(id);
}

void SessionHost::take(std::string frame) {
  // Frames are recognized by their leading bytes, so an event must start with "kind" and a filler
  // reply with its id.
  if (frame.starts_with(R"({"kind":"event")")) {
    seen.push_back(std::move(frame));
    return;
  }
  if (frame.starts_with(R"({"id":"fill-)")) {
    --fillers_pending_;
    return;
  }
  json::Value reply = parse(frame);
  const json::Value* reply_id = reply.get("id");
  // A reply without a string id is kept under "" and can only be read by read_reply("").
  early_replies_.emplace_back(reply_id != nullptr && reply_id->is_string() ? reply_id->as_string() : "",
                              std::move(frame));
}

std::string SessionHost::read_reply(std::string_view id) {
  // Lines sent under a hold are routed by the main loop before any frame read here frees a queue
  // slot.
  settle_if_sent();
  for (;;) {
    for (auto it = early_replies_.begin(); it != early_replies_.end(); ++it) {
      if (it->first == id) {
        std::string frame = std::move(it->second);
        // Returning right after the erase avoids using the invalidated iterator.
        early_replies_.erase(it);
        return frame;
      }
    }
    auto frame = worker_.read_frame();
    if (!frame) {
      ADD_FAILURE() << "no reply " << id;
      return "";
    }
    take(std::move(*frame));
  }
}

void SessionHost::hold(int free_slots) {
  // One filler blocks the writer mid-write and the rest fill queue slots. free_slots 0 gives 129
  // fillers (one in the writer, 128 queued); free_slots 2 gives 127.
  const int fillers = 1 + kQueueSlots - free_slots;
  std::string batch;
  for (int i = 0; i < fillers; ++i) {
    std::string id = "fill-" + std::to_string(next_request_) + "-";
    // The counter keeps each filler id unique; the 'f' padding brings it to kFillerIdBytes.
    id.resize(kFillerIdBytes, 'f');
    batch += sb_.line(id, "health", "host-" + std::to_string(++next_request_)) + "\n";
  }
  // The whole batch goes in one write, so the fillers reach the worker before any later request
  // line.
  ASSERT_TRUE(worker_.write(batch));
  fillers_pending_ += fillers;
}

void SessionHost::step(int slots) {
  settle_if_sent();
  for (int i = 0; i < slots; ++i) {
    auto frame = worker_.read_frame();
    ASSERT_TRUE(frame.has_value());
    // Each frame read frees one slot. Settling after each lets the woken producer take it before
    // the next is freed.
    take(std::move(*frame));
    settle();
  }
}

void SessionHost::settle_if_sent() {
  if (!unsettled_) return;
  // Cleared before settling, so a settle is not repeated until another line is sent under a hold.
  unsettled_ = false;
  settle();
}

void SessionHost::settle() {
  // The main thread's system call from /proc: futex (202 on x86-64) while it waits on the frame
  // queue, read (0) of descriptor 0 while it waits for the next line. Anything else, or
  // "running", means it is still at work. Several readings in a row make sure it is not a
  // passing lock wait; a run that took a slot meanwhile has also committed and waits again.
  const std::string path = "/proc/" + std::to_string(worker_.pid()) + "/syscall";
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  int calm = 0;
  // Five waiting readings in a row, 10 ms apart, are needed; any busy reading resets the run to
  // zero. At the kGuard deadline it returns without failing.
  while (calm < 5 && std::chrono::steady_clock::now() < give_up) {
    std::ifstream f(path);
    std::string call;
    if (!std::getline(f, call)) {
      // Not readable here: a plain pause instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    }
    const bool waiting = call.starts_with("202 ") || call.starts_with("0 0x0 ");
    calm = waiting ? calm + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int SessionHost::finish() {
  worker_.close_stdin();
  return worker_.wait_exit();
}

StoreView::StoreView(const std::filesystem::path& store) {
  auto db = runtime::sqlite::Db::open(read_only_uri(store));
  EXPECT_TRUE(db.has_value()) << store;
  if (db) db_ = std::move(*db);
}

std::int64_t StoreView::count(std::string_view sql) {
  auto row = db_.query_row(sql);
  if (!row) return -1;
  // -1 marks no row or a non-integer, kept apart from a real count of zero.
  return row->integer(0).value_or(-1);
}

std::string StoreView::text(std::string_view sql) {
  auto row = db_.query_row(sql);
  if (!row) return "";
  return row->text(0).value_or("");
}

std::vector<runtime::RuntimeEvent> StoreView::events(std::string_view session_id) {
  std::vector<runtime::RuntimeEvent> out;
  // The column order here fixes the indices read below.
  auto stmt = db_.prepare(
      "SELECT event_id, worker_instance_id, scope_id, session_id, run_id, turn_id, model_call_id, tool_call_id, "
      "idempotency_key, sequence, causation_id, correlation_id, event_type, payload_json FROM runtime_events "
      "WHERE session_id = ?1 ORDER BY sequence");
  EXPECT_TRUE(stmt.has_value());
  if (!stmt) return out;
  stmt->bind_all(session_id);
  // Both the end of rows and a step error end the loop.
  while (stmt->step().value_or(false)) {
    runtime::RuntimeEvent e;
    e.event_id = stmt->text(0).value_or("");
    e.worker_instance_id = stmt->text(1).value_or("");
    e.scope_id = stmt->text(2).value_or("");
    e.session_id = stmt->text(3).value_or("");
    e.run_id = stmt->text(4).value_or("");
    // Nullable columns: a read error becomes nullopt, the same as NULL.
    e.turn_id = stmt->optional_text(5).value_or(std::nullopt);
    e.model_call_id = stmt->optional_text(6).value_or(std::nullopt);
    e.tool_call_id = stmt->optional_text(7).value_or(std::nullopt);
    e.idempotency_key = stmt->optional_text(8).value_or(std::nullopt);
    // A failed read gives -1, which the cast turns into the largest uint64.
    e.sequence = static_cast<std::uint64_t>(stmt->integer(9).value_or(-1));
    e.causation_id = stmt->text(10).value_or("");
    e.correlation_id = stmt->text(11).value_or("");
    e.event_type = stmt->text(12).value_or("");
    e.payload = parse(stmt->text(13).value_or(""));
    out.push_back(std::move(e));
  }
  return out;
}

std::int64_t StoreView::event_count(std::string_view session_id) {
  auto row = db_.query_row("SELECT COUNT(*) FROM runtime_events WHERE session_id = ?1", session_id);
  if (!row) return -1;
  // -1 on failure, which held_at's `< n` treats as not there yet.
  return row->integer(0).value_or(-1);
}

std::string StoreView::run_state(std::string_view session_id, std::string_view run_id) {
  auto row = db_.query_row("SELECT state FROM session_run_inputs WHERE session_id = ?1 AND run_id = ?2", session_id,
                           run_id);
  return row ? row->text(0).value_or("") : "";
}

std::string StoreView::budget_state(std::string_view session_id, std::string_view run_id) {
  auto row = db_.query_row("SELECT state FROM session_budgets WHERE session_id = ?1 AND run_id = ?2", session_id,
                           run_id);
  return row ? row->text(0).value_or("") : "";
}

bool StoreView::held_at(std::string_view session_id, std::int64_t n) {
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  // Polls every 2 ms until kGuard. Example: n = 3, the count reaches 3 and is still 3 after the 50
  // ms pause, so true; a 4 gives false.
  while (event_count(session_id) < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Held: nothing more is committed while the run waits for a queue slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return event_count(session_id) == n;
}

std::string frame_of(const runtime::RuntimeEvent& event) {
  std::string out;
  // Uses the worker's own serializer, so the result can be compared byte for byte with frames in
  // `seen`.
  runtime::serialize_event_frame(runtime::EventFrame{event}, out);
  return out;
}

std::string event_type_of(std::string_view frame) {
  // The prefix check keeps replies from being parsed.
  if (!frame.starts_with(R"({"kind":"event")")) return "";
  json::Value v = parse(frame);
  const json::Value* type = v.get("eventType");
  return type != nullptr && type->is_string() ? type->as_string() : "";
}

std::int64_t projected_count(const std::filesystem::path& store, std::string_view session_id) {
  auto db = runtime::sqlite::Db::open(read_only_uri(runtime::projection_store_path(store)));
  if (!db) return -1;
  // Only receipts whose event also has a projected row are counted. -1 when the projection
  // database cannot be opened.
  auto row = db->query_row(
      "SELECT COUNT(*) FROM projection_receipts r JOIN projected_events p ON p.event_id = r.event_id "
      "WHERE r.session_id = ?1",
      session_id);
  return row ? row->integer(0).value_or(-1) : -1;
}

std::string signed_worker_grant(const WorkerSandbox& sb, std::vector<std::string> allow) {
  runtime::PermissionGrant grant;
  grant.grant_id = "grant_worker";
  grant.user_id = "user-1";
  grant.tenant_id = "tenant-1";
  grant.project_id = "proj-1";
  grant.role = "owner";
  grant.membership_version = "mv-1";
  grant.mode = runtime::PermissionMode::Delegated;
  grant.allow = std::move(allow);
  grant.issued_at_ms = 1700000000000;
  grant.expires_at_ms = 4102444800000;
  grant.source = runtime::GrantSource::AuthenticatedUser;
  // The same sha256-of-token key, passed twice, as in the executor test's Harness::sign.
  const base::Digest key = base::sha256(sb.token);
  return json::to_text(tools::sign_permission_grant(tools::new_grant_verifier(key, key), std::move(grant)));
}

}  // namespace zavik::worker::testing
