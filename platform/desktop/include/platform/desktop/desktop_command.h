// The command bridge between a web page and native code: one call (CommandCall), its one
// answer (CommandReply), and the event channels a page hands to a command (EventChannel).
//
// A page passes a channel it created as an argument written {"$channel": N}, N a non-negative
// integer the page chose; the backend turns that reference into an EventChannel.
//
// Thread-safety: a CommandCall is a plain value. A CommandReply is owned by one thread at a time
// and may be moved to, and answered from, any thread. EventChannel::send may be called from any
// thread; sends from one thread arrive in the order they were made; page_gone may be called from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/cancellation.h"
#include "json/value.h"

namespace platform {

struct CommandCall {
  std::string command;    // the name exactly as the page called it
  json::Value arguments;  // the page's argument object
  std::string window_label;
  std::string webview_label;
  std::string origin;  // the calling page's URL
};

// What a call is answered with: a JSON text, raw bytes, or one error text.
struct CommandAnswer {
  struct Json {
    std::string text;
  };
  struct Bytes {
    std::vector<std::uint8_t> data;
  };
  struct Error {
    std::string text;
  };
  std::variant<Json, Bytes, Error> value;
};

// Answered when a reply is dropped unanswered, so that the page's promise always settles.
inline constexpr std::string_view kReplyDropped = "the command ended without an answer";

// The one answer of one call. The first answer is delivered and later ones are ignored; a reply
// destroyed without an answer delivers kReplyDropped.
class CommandReply {
 public:
  using Deliver = std::function<void(CommandAnswer)>;

  explicit CommandReply(Deliver deliver) : deliver_(std::move(deliver)) {}
  CommandReply(CommandReply&&) noexcept = default;
  CommandReply& operator=(CommandReply&& other) noexcept;
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply();

  void json(std::string text) { answer({CommandAnswer::Json{std::move(text)}}); }
  void bytes(std::vector<std::uint8_t> data) { answer({CommandAnswer::Bytes{std::move(data)}}); }
  void error(std::string text) { answer({CommandAnswer::Error{std::move(text)}}); }
  bool answered() const { return !deliver_; }

 private:
  void answer(CommandAnswer answer);
  Deliver deliver_;  // empty once answered
};

class EventChannel {
 public:
  virtual ~EventChannel() = default;
  // Sends one JSON text to the page; fails once the page that created the channel has gone.
  virtual std::expected<void, std::string> send(std::string json_text) = 0;
  // Cancelled the moment the page that created the channel goes, or the application is ending:
  // whatever feeds the channel stops then, whatever it is waiting for.
  virtual base::CancellationToken page_gone() const = 0;
};

// The channel id in a channel reference, or nothing when `value` is not one.
std::optional<std::uint64_t> channel_reference_id(const json::Value& value);

}  // namespace platform
