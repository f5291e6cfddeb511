// The shell's command surface: the twelve commands the web UI may call, matched by exact name.
//
//   command                       arguments (key: type)                            runs
//   talvo_health                  none (any are ignored)                           at once
//   talvo_api_request             app; request: TalvoApiRequest                    task
//   talvo_api_stream              app; request: TalvoApiRequest; onEvent: channel  task
//   talvo_api_download            app; request: TalvoApiRequest                    task
//   talvo_kernel_diagnose         none                                             task
//   talvo_kernel_repair           app                                              task
//   zavik_session_get             none                                             at once
//   zavik_session_set             token: text                                      at once
//   zavik_session_delete          none                                             at once
//   talvo_background_exit         app                                              at once
//   talvo_quor_core_status        none                                             at once
//   talvo_quor_core_facade_smoke  none                                             at once
//
// `app` is the shell's AppHandle, never sent by the page. Arguments are decoded in the order
// above (a task's inside its task, before its body runs); a missing or undecodable one answers
// argument_error and the body does not run. Commands that run at once are answered before the
// dispatcher returns, on the loop thread; each task command runs on a thread of its own and is
// answered when it finishes. Success is the result as JSON (bytes for talvo_api_download), a
// failure one error text, to which the dispatcher adds nothing.
//
// Thread-safety: desktop_command_dispatch runs on the loop thread. CommandTasks may be used from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/desktop/desktop_app.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/talvo_api_request.h"

namespace talvo::shell {

// Counts the task threads the dispatcher started (it keeps no handle on them).
class CommandTasks {
 public:
  void started();
  void finished();
  // True once no task runs; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

// What the commands work on. Everything outlives every task.
struct CommandSurface {
  platform::DesktopApp& desktop;
  AppHandle& app;
  CommandTasks& tasks;
};

// "invalid args `KEY` for command `COMMAND`: REASON".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The call's `key` argument as a TalvoApiRequest (object or four-element array), or the argument
// error whose reason is the JSON reader's text.
std::expected<TalvoApiRequest, std::string> decode_request_argument(
    const platform::CommandCall& call, std::string_view key = "request");

// The command handler: false for a name that is none of the twelve (the backend then answers its
// unknown-command text); true when the call was taken, and it is answered exactly once.
bool desktop_command_dispatch(CommandSurface& surface, platform::CommandCall& call,
                              platform::CommandReply& reply);

}  // namespace talvo::shell
