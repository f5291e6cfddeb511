// The dialog plugin's commands, as both backends read and answer them:
//
//   plugin:dialog|message  {message, title?, kind?: "info" | "warning" | "error",
//                           buttons?: "Ok" | "OkCancel" | "YesNo" | "YesNoCancel"
//                                     | {OkCustom: label} | {OkCancelCustom: [ok, cancel]}
//                                     | {YesNoCancelCustom: [yes, no, cancel]},
//                           okButtonLabel?, cancelButtonLabel?}
//                          -> the chosen button's result: "Ok", "Cancel", "Yes", "No", or the
//                             custom label; closing the dialog chooses its last button
//   plugin:dialog|open     {options?: {title?, defaultPath?, filters?: [{name, extensions}],
//                           directory?, multiple?}} (the options may also stand at the top)
//                          -> the chosen path, an array of paths with `multiple`, or null
//   plugin:dialog|save     {options?: {title?, defaultPath?, filters?}} -> the path, or null
//
// The start-up script (kDialogStartupScript) makes the page's alert a message dialog and its
// confirm an "OkCancel" one whose answer, true for "Ok", the page awaits.
//
// Plain values and pure functions: any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "platform/desktop/desktop_command.h"

namespace platform {

enum class MessageKind { Info, Warning, Error };

struct DialogButton {
  std::string label;   // what the button shows
  std::string result;  // what choosing it answers
};

struct MessageDialogRequest {
  std::string title;  // empty: the window's title
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::vector<DialogButton> buttons;  // never empty; the last one is what closing chooses
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogRequest {
  bool save = false;
  std::string title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool directory = false;  // open only
  bool multiple = false;   // open only
};

using DialogRequest = std::variant<MessageDialogRequest, FileDialogRequest>;

// The request of a "plugin:dialog|..." command; none for a command the plugin does not have,
// the argument error for bad arguments.
std::optional<std::expected<DialogRequest, std::string>> read_dialog_request(
    const CommandCall& call);

// The JSON text a file dialog answers: null when nothing was chosen, a path, or the array of
// paths for a `multiple` open.
std::string file_dialog_answer(const FileDialogRequest& request,
                               const std::vector<std::string>& chosen);
// The JSON text of a message dialog's result.
std::string message_dialog_answer(std::string_view result);

// Installed in every page after the bridge when the plugin is added.
extern const char kDialogStartupScript[];

}  // namespace platform
