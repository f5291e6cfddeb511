/*
 * Helpers shared by the desktop back ends. They give each plugin kind its command name, split
 * "plugin:<name>|<command>" strings, and word the unknown-command error. They also answer the
 * built-in "app" plugin, which returns the configured version, product name or identifier as a
 * JSON string.
 */
#include "platform/desktop/desktop_app.h"

#include "json/writer.h"

namespace platform {

std::string_view plugin_name(PluginKind kind) {
  switch (kind) {
    case PluginKind::Dialog:
      return "dialog";
    case PluginKind::Updater:
      return "updater";
    case PluginKind::LaunchAtLogin:
      return "autostart";
  }
  return "unknown";
}

std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(
    std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  command.remove_prefix(kPrefix.size());
  const std::size_t bar = command.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  // Only the first bar splits: "plugin:dialog|open" gives ("dialog", "open"), and "plugin:a|b|c"
  // gives ("a", "b|c"). Without a bar the command has no plugin part and nothing is returned.
  return std::pair{command.substr(0, bar), command.substr(bar + 1)};
}

std::string unknown_command_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::optional<std::string> app_plugin_answer(const DesktopConfig& config, std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:app|";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  command.remove_prefix(kPrefix.size());
  const std::string* value = command == "version"      ? &config.version
                             : command == "name"       ? &config.product_name
                             : command == "identifier" ? &config.identifier
                                                       : nullptr;
  // An unknown key, or a configured value left empty, answers nothing, so the caller goes on
  // routing the command.
  if (value == nullptr || value->empty()) return std::nullopt;
  std::string text;
  json::write_string(*value, text);
  return text;
}

}  // namespace platform
