#include "platform/desktop/desktop_app.h"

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

std::string unknown_command_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace platform
