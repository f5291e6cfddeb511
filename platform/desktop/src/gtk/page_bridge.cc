/*
 * Encodes what the GTK host sends to the page through the bridge script. A command's answer
 * becomes a one-letter tag followed by a payload, which the script's answerOf splits back apart. A
 * batch of channel messages becomes one script that calls the bridge's frozen __deliver for each
 * message in turn. That script does nothing on a page where the bridge never installed.
 */
#include "page_bridge.h"

#include "base/encoding.h"
#include "base/utf8.h"
#include "json/writer.h"

namespace platform::page_bridge {

// Installed at document start in every top-level page, before any of the page's scripts. It
// captures the message handler at once, so a page cannot swap it afterwards, and the bridge
// object is frozen on a property that cannot be redefined.
const char kScript[] = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.vessa;
  if (!handler || window.__VESSA_BRIDGE__) return;
  var post = handler.postMessage.bind(handler);

  // A channel passed to a call is kept for the page's life: a command may send on it for as
  // long as it likes, as the host keeps its messages in order.
  var channels = new Map();
  var nextChannel = 1;
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
    }
    toJSON() {
      channels.set(this.id, this);
      return { $channel: this.id };
    }
  }

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }
  function bytesOf(base64) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(base64);
    var text = atob(base64);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  }
  function answerOf(reply) {
    if (typeof reply === "string" && reply[0] === "b") return bytesOf(reply.slice(1));
    if (typeof reply === "string" && reply[0] === "j") return JSON.parse(reply.slice(1));
    throw "the host sent an answer the bridge cannot read";
  }

  function invoke(command, args) {
    var pending;
    try {
      pending = post(JSON.stringify({ command: String(command), args: args === undefined ? {} : args }));
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return pending.then(answerOf, function (error) { throw errorText(error); });
  }

  // Called by the host; a handler's exception is reported without stopping the batch.
  function deliver(id, text) {
    var channel = channels.get(id);
    if (!channel || typeof channel.onmessage !== "function") return;
    var message = text;
    try { message = JSON.parse(text); } catch (error) { /* handed on as it came */ }
    try {
      channel.onmessage(message);
    } catch (error) {
      setTimeout(function () { throw error; });
    }
  }

  Object.defineProperty(window, "__VESSA_BRIDGE__", {
    value: Object.freeze({ invoke: invoke, Channel: Channel, __deliver: deliver }),
    writable: false, enumerable: false, configurable: false,
  });
})();
)JS";

// The 'j' tag goes first and the JSON text follows unchanged; reserving size + 1 makes room for
// both in one allocation. For example, {"ok":true} becomes j{"ok":true}, and the page removes the
// tag and JSON.parses the rest.
std::string json_answer(std::string_view json_text) {
  std::string answer;
  answer.reserve(json_text.size() + 1);
  answer += 'j';
  answer += json_text;
  return answer;
}

// The 'b' tag is followed by standard Base64, which the page decodes into a Uint8Array with
// fromBase64 where available, or atob otherwise.
std::string bytes_answer(std::span<const std::uint8_t> bytes) {
  return "b" + base::base64_encode(bytes);
}

// For one message (3, {"a":1}), the result is
// (function(d){if(!d)return;d(3,"{\"a\":1}");})(window.__VESSA_BRIDGE__&&window.__VESSA_BRIDGE__.__deliver);.
// When the bridge object is missing, d is falsy and the whole batch is skipped.
std::string delivery_script(std::span<const std::pair<std::uint64_t, std::string>> messages) {
  std::string script = "(function(d){if(!d)return;";
  for (const auto& [channel, text] : messages) {
    script += "d(";
    // The channel id is written as a bare JSON number, which matches the numeric keys the page's
    // channel map was filled with.
    json::write_u64(channel, script);
    script += ',';
    // Written as a string literal, never as code: whatever the text holds stays data.
    if (base::is_valid_utf8(text)) {
      json::write_string(text, script);
    } else {
      // JSON strings need UTF-8, so invalid bytes are replaced before quoting rather than
      // rejected. The page's JSON.parse of the text may then fail, in which case it hands the
      // string on as it came.
      json::write_string(base::to_utf8_lossy(text), script);
    }
    script += ");";
  }
  script += "})(window.__VESSA_BRIDGE__&&window.__VESSA_BRIDGE__.__deliver);";
  return script;
}

}  // namespace platform::page_bridge
