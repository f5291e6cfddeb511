/*
 * Turns a page's dialog commands ("plugin:dialog|message", "|open", "|save") into typed requests,
 * and turns dialog results back into JSON answers. Arguments are checked key by key, and the first
 * wrong one ends the parse with an error naming the key and the command. Absent or null optional
 * keys take defaults. A startup script sends the page's alert and confirm through the message
 * command, so the native dialog takes their place.
 */
#include "platform/desktop/dialog_plugin.h"

#include "json/writer.h"

namespace platform {

namespace {

constexpr std::string_view kPrefix = "plugin:dialog|";

// Error text names the key and the command, e.g. "invalid args `title` for command
// `plugin:dialog|message`: expected a string".
std::string bad_argument(const CommandCall& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command +
         "`: " + std::string(reason);
}

// Three outcomes: no text when the key is absent or null (or `from` is not an object), the text
// when it is a string, and an error for any other type.
std::expected<std::optional<std::string>, std::string> optional_text(const CommandCall& call,
                                                                    const json::Value& from,
                                                                    std::string_view key) {
  const json::Value* v = from.is_object() ? from.get(key) : nullptr;
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(bad_argument(call, key, "expected a string"));
  return std::optional<std::string>(v->as_string());
}

// Absent or null counts as false; any other non-boolean value is an error rather than a guess.
std::expected<bool, std::string> optional_flag(const CommandCall& call, const json::Value& from,
                                               std::string_view key) {
  const json::Value* v = from.is_object() ? from.get(key) : nullptr;
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) return std::unexpected(bad_argument(call, key, "expected a boolean"));
  return v->as_bool();
}

// Named standard sets. An unknown name returns no buttons, which the caller reports as an unknown
// button set.
std::vector<DialogButton> standard_buttons(std::string_view set) {
  if (set == "OkCancel") return {{"OK", "Ok"}, {"Cancel", "Cancel"}};
  if (set == "YesNo") return {{"Yes", "Yes"}, {"No", "No"}};
  if (set == "YesNoCancel") return {{"Yes", "Yes"}, {"No", "No"}, {"Cancel", "Cancel"}};
  if (set == "Ok") return {{"OK", "Ok"}};
  return {};
}

std::expected<std::vector<DialogButton>, std::string> custom_buttons(const CommandCall& call,
                                                                     const json::Object& o) {
  // One label must be a bare string; two or three labels must be an array of exactly that many
  // strings.
  auto labels = [&](const json::Value& v, std::size_t n) -> std::optional<std::vector<std::string>> {
    if (n == 1) {
      if (!v.is_string()) return std::nullopt;
      return std::vector<std::string>{v.as_string()};
    }
    if (!v.is_array() || v.as_array().size() != n) return std::nullopt;
    std::vector<std::string> out;
    for (const json::Value& e : v.as_array()) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.as_string());
    }
    return out;
  };
  // Only a single-key object is a custom set. For example {"OkCancelCustom": ["Save", "Discard"]}
  // gives two buttons, each carrying its label in both strings. Any other key, shape or count is
  // an unknown button set.
  if (o.size() == 1) {
    const auto& [name, value] = *o.begin();
    std::size_t n = name == "OkCustom" ? 1 : name == "OkCancelCustom" ? 2 : name == "YesNoCancelCustom" ? 3 : 0;
    if (n != 0) {
      if (auto l = labels(value, n)) {
        std::vector<DialogButton> out;
        for (std::string& label : *l) out.push_back({label, label});
        return out;
      }
    }
  }
  return std::unexpected(bad_argument(call, "buttons", "unknown button set"));
}

std::expected<DialogRequest, std::string> read_message(const CommandCall& call) {
  const json::Value& a = call.arguments;
  MessageDialogRequest r;
  const json::Value* message = a.is_object() ? a.get("message") : nullptr;
  // `message` is the one required key; an empty string is accepted.
  if (message == nullptr) return std::unexpected(bad_argument(call, "message", "missing required key `message`"));
  if (!message->is_string()) return std::unexpected(bad_argument(call, "message", "expected a string"));
  r.message = message->as_string();
  auto title = optional_text(call, a, "title");
  if (!title) return std::unexpected(title.error());
  r.title = title->value_or("");
  auto kind = optional_text(call, a, "kind");
  if (!kind) return std::unexpected(kind.error());
  // With no `kind`, r.kind keeps the value MessageDialogRequest gives it.
  if (*kind) {
    if (**kind == "info") {
      r.kind = MessageKind::Info;
    } else if (**kind == "warning") {
      r.kind = MessageKind::Warning;
    } else if (**kind == "error") {
      r.kind = MessageKind::Error;
    } else {
      return std::unexpected(bad_argument(call, "kind", "unknown variant `" + **kind +
                                                            "`, expected one of `info`, `warning`, `error`"));
    }
  }
  // `buttons` is a set name, a custom object, or absent or null. Only in the last case are
  // okButtonLabel and cancelButtonLabel read: that gives an OK button, labelled "OK" unless told
  // otherwise, plus a Cancel button only when a cancel label is given.
  const json::Value* buttons = a.is_object() ? a.get("buttons") : nullptr;
  if (buttons != nullptr && buttons->is_string()) {
    r.buttons = standard_buttons(buttons->as_string());
    if (r.buttons.empty()) return std::unexpected(bad_argument(call, "buttons", "unknown button set"));
  } else if (buttons != nullptr && buttons->is_object()) {
    auto custom = custom_buttons(call, buttons->as_object());
    if (!custom) return std::unexpected(custom.error());
    r.buttons = std::move(*custom);
  } else if (buttons != nullptr && !buttons->is_null()) {
    return std::unexpected(bad_argument(call, "buttons", "unknown button set"));
  } else {
    auto ok = optional_text(call, a, "okButtonLabel");
    if (!ok) return std::unexpected(ok.error());
    auto cancel = optional_text(call, a, "cancelButtonLabel");
    if (!cancel) return std::unexpected(cancel.error());
    r.buttons.push_back({ok->value_or("OK"), "Ok"});
    if (*cancel) r.buttons.push_back({**cancel, "Cancel"});
  }
  return r;
}

std::expected<DialogRequest, std::string> read_file(const CommandCall& call, bool save) {
  const json::Value* options = call.arguments.is_object() ? call.arguments.get("options") : nullptr;
  // Open and save take their options either under `options` or as the arguments themselves. The
  // check just below rejects an `options` of any other type before `o` is read.
  const json::Value& o = options != nullptr && options->is_object() ? *options : call.arguments;
  if (options != nullptr && !options->is_null() && !options->is_object()) {
    return std::unexpected(bad_argument(call, "options", "expected an object"));
  }
  FileDialogRequest r;
  r.save = save;
  auto title = optional_text(call, o, "title");
  if (!title) return std::unexpected(title.error());
  r.title = title->value_or("");
  auto path = optional_text(call, o, "defaultPath");
  if (!path) return std::unexpected(path.error());
  r.default_path = *path;
  // Only open reads `directory` and `multiple`; a save request keeps FileDialogRequest's own
  // values for them.
  if (!save) {
    auto directory = optional_flag(call, o, "directory");
    if (!directory) return std::unexpected(directory.error());
    r.directory = *directory;
    auto multiple = optional_flag(call, o, "multiple");
    if (!multiple) return std::unexpected(multiple.error());
    r.multiple = *multiple;
  }
  const json::Value* filters = o.is_object() ? o.get("filters") : nullptr;
  if (filters != nullptr && !filters->is_null()) {
    if (!filters->is_array()) return std::unexpected(bad_argument(call, "filters", "expected an array"));
    // Each filter must be {name: string, extensions: [strings]}; one bad filter or extension fails
    // the whole request.
    for (const json::Value& f : filters->as_array()) {
      const json::Value* name = f.is_object() ? f.get("name") : nullptr;
      const json::Value* ext = f.is_object() ? f.get("extensions") : nullptr;
      if (name == nullptr || !name->is_string() || ext == nullptr || !ext->is_array()) {
        return std::unexpected(bad_argument(call, "filters", "expected {name, extensions}"));
      }
      FileFilter filter{name->as_string(), {}};
      for (const json::Value& e : ext->as_array()) {
        if (!e.is_string()) return std::unexpected(bad_argument(call, "filters", "expected {name, extensions}"));
        filter.extensions.push_back(e.as_string());
      }
      r.filters.push_back(std::move(filter));
    }
  }
  return r;
}

}  // namespace

// Returns no value when the command is not one of the three dialog commands, so routing carries
// on. Otherwise it returns a request or the argument error to answer with.
std::optional<std::expected<DialogRequest, std::string>> read_dialog_request(
    const CommandCall& call) {
  std::string_view name = call.command;
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (name == "message") return read_message(call);
  if (name == "open") return read_file(call, false);
  if (name == "save") return read_file(call, true);
  return std::nullopt;
}

std::string file_dialog_answer(const FileDialogRequest& request,
                               const std::vector<std::string>& chosen) {
  // Nothing chosen (a cancelled dialog) answers null. A multiple open answers an array, e.g.
  // ["/a","/b"]. Every other case answers the first path alone as a string.
  if (chosen.empty()) return "null";
  std::string text;
  if (!request.save && request.multiple) {
    text += '[';
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (i > 0) text += ',';
      json::write_string(chosen[i], text);
    }
    text += ']';
    return text;
  }
  json::write_string(chosen.front(), text);
  return text;
}

std::string message_dialog_answer(std::string_view result) {
  std::string text;
  json::write_string(result, text);
  return text;
}

// Runs in a page before the page's own scripts, and only when the bridge object exists. alert and
// confirm then call the message command with the info kind and return promises: alert resolves to
// undefined, and confirm resolves true only when the result is "Ok".
const char kDialogStartupScript[] = R"JS((function () {
  "use strict";
  var bridge = window.__VESSA_BRIDGE__;
  if (!bridge) return;
  function show(message, buttons) {
    return bridge.invoke("plugin:dialog|message", {
      message: message === undefined ? "" : String(message),
      kind: "info",
      buttons: buttons,
    });
  }
  window.alert = function (message) {
    return show(message, "Ok").then(function () {});
  };
  window.confirm = function (message) {
    return show(message, "OkCancel").then(function (result) { return result === "Ok"; });
  };
})();
)JS";

}  // namespace platform
