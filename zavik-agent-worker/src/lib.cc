// The worker's start-up, main loop and end sequence.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "zavik/worker/event_frames.h"
#include "zavik/worker/frame_sender.h"
#include "zavik/worker/host_bridge.h"
#include "zavik/worker/line_reader.h"
#include "zavik/worker/request_router.h"
#include "zavik/worker/session_task.h"
#include "zavik/worker/stderr_line.h"
#include "zavik/worker/worker_config.h"
#include "zavik/worker/worker_main.h"
#include "zavik/worker/worker_state.h"

namespace zavik::worker {
namespace {

constexpr std::chrono::milliseconds kDrain{20};
// How long the end sequence waits, after the drain, for the frames already queued to be written
// (the last replies and the shutdown reply among them), so that a host that keeps reading gets
// every reply; and then for a frame that is half written (one larger than the pipe, say) to be
// finished, so that the host never reads half a line. Both bounded, so a host that has stopped
// reading cannot keep the worker alive.
constexpr std::chrono::milliseconds kWriteQueued{5000};
constexpr std::chrono::milliseconds kFinishFrame{5000};

// Takes stdout over for the writer: the frames go to a private duplicate, and descriptor 1
// itself is pointed at /dev/null, so nothing else in the process can put bytes between frames.
int claim_stdout() {
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return STDOUT_FILENO;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  return fd;
}

// Starts a deferred session run as a detached thread holding its own state reference and
// sender; nothing waits for it.
void spawn_run(const std::shared_ptr<WorkerState>& state, const FrameSender& sender,
               SessionRunJob job) {
  auto body = [state, sender, job = std::move(job)]() mutable {
    run_session_task(sender, state, std::move(job));
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    // No thread to spare: run it here rather than lose the run and its reply.
    body();
  }
}

}  // namespace

int worker_main(int argc, char** argv) {
  // 1. The crash switch, looked for among all arguments (the program path included).
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--crash-on-start") return kExitCrash;
  }

  // 2. Configuration.
  auto config = load_worker_config();
  if (!config) {
    write_stderr("worker configuration failed: " + config.error() + "\n");
    return kExitConfig;
  }

  // 3. The frame queue and the one stdout writer. A host that closes stdout must not kill
  //    the worker: writes then fail with EPIPE and the writer stops.
  ::signal(SIGPIPE, SIG_IGN);
  auto channel = FrameChannel::make(kFrameQueueCapacity);
  FrameSender sender = channel.sender;
  try {
    start_stdout_writer(std::move(channel.receiver), claim_stdout());
  } catch (const std::system_error&) {
    write_stderr("fatal: failed to spawn thread (stdout writer)\n");
    return kExitPlatform;
  }

  // 4. The first line, before any state is built.
  LineReader reader(STDIN_FILENO, kMaxFrameBytes);
  auto first = reader.next_line();
  if (!first || !*first) return kExitInput;
  std::optional<LineItem> pending = std::move(**first);

  // 5. The EventSink: event frames over a clone of `sender`.
  auto sink = std::make_shared<FrameEventSink>(sender);

  // 6. The HostBridge over another clone, with the worker's identity set before anything else
  //    can see it.
  auto bridge = new_host_bridge(sender);
  bridge->set_worker_identity({config->tenant_id, config->project_id, config->worker_id});

  // 7. The worker state.
  auto built = build_worker_state(std::move(*config), std::move(sink), std::move(bridge));
  if (!built) {
    write_stderr("worker startup failed: " + worker_error_message(built.error()) + "\n");
    return kExitConfig;
  }
  std::shared_ptr<WorkerState> state = std::move(*built);

  // 8. The main loop: one line at a time, each routed to completion before the next is read.
  for (;;) {
    LineItem item;
    if (pending) {
      item = std::move(*pending);
      pending.reset();
    } else {
      auto next = reader.next_line();
      if (!next) return kExitInput;  // at once: no reply, no drain
      if (!*next) break;
      item = std::move(**next);
    }
    // A line over the size limit was not kept: its reply needs only its raw id.
    if (auto* oversized = std::get_if<OversizedLine>(&item)) {
      (void)sender.send(error_response_frame(oversized->raw_id, WorkerErrorKind::FrameTooLarge));
      continue;
    }
    const std::string& line = std::get<std::string>(item);
    RawIdHint hint;
    auto outcome = handle_host_request(*state, line, &hint);
    // A closed queue (the writer has stopped) drops the frame; the loop carries on.
    if (!outcome) {
      auto id = hint.known ? std::move(hint.id) : raw_request_id(line);
      (void)sender.send(error_response_frame(id, outcome.error()));
      continue;
    }
    if (auto* r = std::get_if<Response>(&*outcome)) {
      (void)sender.send(std::move(r->frame));
    } else if (auto* d = std::get_if<Deferred>(&*outcome)) {
      spawn_run(state, sender, std::move(d->job));
    } else if (auto* s = std::get_if<Shutdown>(&*outcome)) {
      (void)sender.send(std::move(s->frame));
      break;
    }
  }

  // End: 20 ms for what runs still in progress queue meanwhile (a run that ends within them
  // still gets its reply out); then every frame queued so far is written, or the frame being
  // written is finished when the bounded wait runs out, and the process exits without waiting
  // for frames queued later.
  std::this_thread::sleep_for(kDrain);
  (void)sender.wait_written(base::deadline_in(kWriteQueued));
  (void)sender.finish_frame_in_progress(base::deadline_in(kFinishFrame));
  return kExitOk;
}

}  // namespace zavik::worker
