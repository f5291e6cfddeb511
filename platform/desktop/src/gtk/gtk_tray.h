// The GTK backend's tray entry: a StatusNotifier item through libayatana-appindicator when a
// StatusNotifier host is on the session bus, else an XEmbed GtkStatusIcon. See
// gtk_desktop_app.h for what each one does with clicks.
//
// Loop thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/desktop_app.h"
#include "platform/desktop/gtk_desktop_app.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GDBusConnection GDBusConnection;

namespace platform {

// Whether a StatusNotifier host is registered with the watcher on `bus` (null: no session
// bus). Never starts a watcher.
bool status_notifier_host_present(GDBusConnection* bus);

class GtkTray {
 public:
  struct Options {
    std::string identifier;             // the item's id
    std::filesystem::path runtime_dir;  // where the item's icon file goes
    GdkPixbuf* icon = nullptr;          // borrowed; null: no image
  };
  using MenuHandler = std::function<void(std::string_view item_id)>;
  using IconHandler = std::function<void(const TrayIconEvent&)>;

  // Builds the menu from `spec` and the entry the session supports.
  static std::expected<std::unique_ptr<GtkTray>, std::string> create(const TrayIconSpec& spec,
                                                                     const Options& options,
                                                                     MenuHandler on_menu,
                                                                     IconHandler on_icon);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  TrayKind kind() const { return kind_; }
  GObject* object() const { return object_; }
  GtkWidget* menu() const { return menu_; }

 private:
  friend struct TrayCallbacks;
  GtkTray() = default;

  // The session bus, held while the tray lives. Dropping the last reference to the shared
  // connection just before libayatana-appindicator fetches it (asynchronously) now and then left
  // the item without a connection, never registered with the host.
  GDBusConnection* bus_ = nullptr;
  TrayKind kind_ = TrayKind::None;
  GObject* object_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool menu_on_left_click_ = false;
  MenuHandler on_menu_;
  IconHandler on_icon_;
};

// Writes `icon` as a PNG file into `folder` (made 0700 when missing), replacing the file by a
// rename so a reader never sees half of it; the file's path.
std::expected<std::filesystem::path, std::string> write_tray_icon_png(
    GdkPixbuf* icon, const std::filesystem::path& folder);

}  // namespace platform
