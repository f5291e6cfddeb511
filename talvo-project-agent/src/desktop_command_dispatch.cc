/*
 * Routes desktop command calls by name to their handlers and turns each handler's result into the
 * call's reply. desktop_command_dispatch finds the name in kCommands. Entries marked as tasks move
 * the call and reply into a shared Task run on a detached thread, counted by CommandTasks so a
 * caller can wait with wait_idle; the rest run on the calling thread. Either way run_command runs
 * run_body, which decodes the arguments it needs, calls the handler and answers with JSON text,
 * bytes or an error text. An unknown name returns false and leaves the reply untouched.
 */
#include "talvo/shell/desktop_command_dispatch.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "talvo/shell/api_bridge.h"
#include "talvo/shell/bridge_response.h"
#include "talvo/shell/core_facade_smoke.h"
#include "talvo/shell/core_status.h"
#include "talvo/shell/desktop_window.h"
#include "talvo/shell/kernel_diagnosis.h"
#include "talvo/shell/kernel_repair.h"
#include "talvo/shell/session_vault.h"

namespace talvo::shell {

namespace {

enum class Command {
  Health,
  ApiRequest,
  ApiStream,
  ApiDownload,
  KernelDiagnose,
  KernelRepair,
  SessionGet,
  SessionSet,
  SessionDelete,
  BackgroundExit,
  CoreStatus,
  CoreFacadeSmoke,
};

struct CommandEntry {
  std::string_view name;
  Command command;
  bool task;  // runs on a thread of its own
};

// The first entry whose name equals the call's command wins; no two names in this table are equal.
constexpr CommandEntry kCommands[] = {
    {"talvo_health", Command::Health, false},
    {"talvo_api_request", Command::ApiRequest, true},
    {"talvo_api_stream", Command::ApiStream, true},
    {"talvo_api_download", Command::ApiDownload, true},
    {"talvo_kernel_diagnose", Command::KernelDiagnose, true},
    {"talvo_kernel_repair", Command::KernelRepair, true},
    {"zavik_session_get", Command::SessionGet, false},
    {"zavik_session_set", Command::SessionSet, false},
    {"zavik_session_delete", Command::SessionDelete, false},
    {"talvo_background_exit", Command::BackgroundExit, false},
    {"talvo_quor_core_status", Command::CoreStatus, false},
    {"talvo_quor_core_facade_smoke", Command::CoreFacadeSmoke, false},
};

constexpr std::string_view kRequestKey = "request";
constexpr std::string_view kOnEventKey = "onEvent";
constexpr std::string_view kTokenKey = "token";
constexpr std::string_view kNull = "null";

// Arguments that are not a JSON object are treated as if every key were missing.
const json::Value* find_argument(const platform::CommandCall& call, std::string_view key) {
  return call.arguments.is_object() ? call.arguments.as_object().find(key) : nullptr;
}

// E.g. "invalid args `token` for command `zavik_session_set`: missing required key `token`".
std::string missing_argument(const platform::CommandCall& call, std::string_view key) {
  return argument_error(call.command, key, "missing required key `" + std::string(key) + "`");
}

// A present key whose value is not a JSON string fails with the decoder's rendered error, in the
// same argument_error format.
std::expected<std::string, std::string> decode_text_argument(const platform::CommandCall& call,
                                                             std::string_view key) {
  const json::Value* value = find_argument(call, key);
  if (value == nullptr) return std::unexpected(missing_argument(call, key));
  auto text = json::from_value<std::string>(*value);
  if (!text) return std::unexpected(argument_error(call.command, key, text.error().render()));
  return std::move(*text);
}

// The desktop opens the event channel from the argument value; its failure text is wrapped the
// same way as decoding errors.
std::expected<std::shared_ptr<platform::EventChannel>, std::string> decode_channel_argument(
    platform::DesktopApp& desktop, const platform::CommandCall& call, std::string_view key) {
  const json::Value* value = find_argument(call, key);
  if (value == nullptr) return std::unexpected(missing_argument(call, key));
  auto channel = desktop.open_channel(call, *value);
  if (!channel) return std::unexpected(argument_error(call.command, key, channel.error()));
  return std::move(*channel);
}

// A command's record result as its JSON text, or its error text.
template <class T>
void answer_record(platform::CommandReply& reply, std::expected<T, std::string> result) {
  if (result) {
    reply.json(json::to_text(*result));
  } else {
    reply.error(std::move(result).error());
  }
}

// Success is answered with the JSON literal null.
void answer_null(platform::CommandReply& reply, std::expected<void, std::string> result) {
  if (result) {
    reply.json(std::string(kNull));
  } else {
    reply.error(std::move(result).error());
  }
}

void answer_bridge_response(platform::CommandReply& reply,
                            std::expected<BridgeResponse, std::string> response) {
  if (response) {
    reply.json(write_bridge_response(*response));
  } else {
    reply.error(std::move(response).error());
  }
}

void run_body(CommandSurface& surface, Command command, platform::CommandCall& call,
              platform::CommandReply& reply) {
  switch (command) {
    case Command::Health:
      reply.json("\"ok\"");
      return;
    case Command::ApiRequest: {
      auto request = decode_request_argument(call, kRequestKey);
      if (!request) return reply.error(std::move(request).error());
      return answer_bridge_response(reply, talvo_api_request(surface.app, std::move(*request)));
    }
    case Command::ApiStream: {
      auto request = decode_request_argument(call, kRequestKey);
      if (!request) return reply.error(std::move(request).error());
      auto channel = decode_channel_argument(surface.desktop, call, kOnEventKey);
      if (!channel) return reply.error(std::move(channel).error());
      // The stream lives as long as the page that asked for it, and not past the shell's exit.
      const base::CancellationToken page_gone = (*channel)->page_gone();
      // The sink owns the channel, so the channel stays open for as long as the stream keeps the
      // sink; each send result goes back to the stream.
      StreamSink sink = [channel = std::move(*channel)](std::string json_text) {
        return channel->send(std::move(json_text));
      };
      auto streamed = talvo_api_stream(surface.app, std::move(*request), sink, page_gone);
      if (!streamed) return reply.error(std::move(streamed).error());
      // Streamed data goes through the channel; the command itself only answers null once the
      // stream returns.
      return reply.json(std::string(kNull));
    }
    case Command::ApiDownload: {
      auto request = decode_request_argument(call, kRequestKey);
      if (!request) return reply.error(std::move(request).error());
      auto bytes = talvo_api_download(surface.app, std::move(*request));
      if (!bytes) return reply.error(std::move(bytes).error());
      // Downloads are answered as raw bytes, not JSON text.
      return reply.bytes(std::move(*bytes));
    }
    case Command::KernelDiagnose:
      return answer_record(reply, talvo_kernel_diagnose(surface.app));
    case Command::KernelRepair:
      return answer_record(reply, talvo_kernel_repair(surface.app));
    case Command::SessionGet:
      return answer_record(reply, zavik_session_get(surface.app.credentials()));
    case Command::SessionSet: {
      auto token = decode_text_argument(call, kTokenKey);
      if (!token) return reply.error(std::move(token).error());
      return answer_null(reply, zavik_session_set(surface.app.credentials(), *token));
    }
    case Command::SessionDelete:
      return answer_null(reply, zavik_session_delete(surface.app.credentials()));
    case Command::BackgroundExit:
      // Replies only after exit_application returns.
      exit_application(surface.desktop, surface.app);
      return reply.json(std::string(kNull));
    case Command::CoreStatus:
      return answer_bridge_response(
          reply, BridgeResponse{200, talvo_quor_core_status(surface.app.environment())});
    case Command::CoreFacadeSmoke: {
      auto report = talvo_quor_core_facade_smoke();
      if (!report) return reply.error(std::move(report).error());
      return answer_bridge_response(reply, BridgeResponse{200, std::move(*report)});
    }
  }
}

// No exception leaves a command: it becomes the call's error.
void run_command(CommandSurface& surface, Command command, platform::CommandCall& call,
                 platform::CommandReply& reply) {
  try {
    run_body(surface, command, call, reply);
  } catch (const std::exception& e) {
    // E.g. "talvo_api_request failed: " followed by the exception's message; only std::exception
    // types are caught here.
    reply.error(call.command + " failed: " + e.what());
  }
}

// Owns everything a detached thread needs: the surface is copied in and the call and reply are
// moved in, so nothing refers to the caller's frame.
struct Task {
  CommandSurface surface;
  Command command;
  platform::CommandCall call;
  platform::CommandReply reply;
};

void spawn_task(CommandSurface& surface, Command command, platform::CommandCall& call,
                platform::CommandReply& reply) {
  auto task = std::make_shared<Task>(Task{surface, command, std::move(call), std::move(reply)});
  // Counted before the thread exists, so the count cannot reach zero while the task is still
  // pending.
  surface.tasks.started();
  try {
    std::thread([task]() mutable {
      run_command(task->surface, task->command, task->call, task->reply);
      // The counter reference is taken first because task->surface can no longer be reached after
      // the reset. The thread drops its hold on the Task before calling finished.
      CommandTasks& tasks = task->surface.tasks;
      task.reset();
      tasks.finished();
    }).detach();
  } catch (const std::system_error& e) {
    surface.tasks.finished();
    task->reply.error(std::string("unable to start a task for ") + task->call.command + ": " +
                      e.what());
  }
}

}  // namespace

void CommandTasks::started() {
  std::lock_guard lock(mu_);
  ++running_;
}

void CommandTasks::finished() {
  std::lock_guard lock(mu_);
  // Waiters are woken only when the count drops to zero.
  if (--running_ == 0) idle_.notify_all();
}

// True once no task is running, immediately if none is; false if the limit passes first.
bool CommandTasks::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

// Builds e.g. "invalid args `request` for command `talvo_api_request`: " followed by the reason.
std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

// Same lookup and error format as decode_text_argument, decoding into a TalvoApiRequest instead.
std::expected<TalvoApiRequest, std::string> decode_request_argument(
    const platform::CommandCall& call, std::string_view key) {
  const json::Value* value = find_argument(call, key);
  if (value == nullptr) return std::unexpected(missing_argument(call, key));
  auto request = json::from_value<TalvoApiRequest>(*value);
  if (!request) return std::unexpected(argument_error(call.command, key, request.error().render()));
  return std::move(*request);
}

// Returns true once a known command has run or been handed to a task, and false for an unknown
// name.
bool desktop_command_dispatch(CommandSurface& surface, platform::CommandCall& call,
                              platform::CommandReply& reply) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name != call.command) continue;
    if (entry.task) {
      spawn_task(surface, entry.command, call, reply);
    } else {
      run_command(surface, entry.command, call, reply);
    }
    return true;
  }
  return false;
}

}  // namespace talvo::shell
