/*
 * Gives the GTK backend its tray entry. When the session bus reports a registered StatusNotifier
 * host, the entry is an app indicator that gets the icon as a PNG file and the shared GTK menu.
 * Otherwise it is a deprecated GtkStatusIcon that gets the pixbuf directly, and its press and
 * release signals go to TrayCallbacks::button. That callback opens the menu itself and reports
 * each click to the icon handler. In both cases, activating a menu entry reaches item_activated,
 * which reads the entry's id back from the widget. The destructor disconnects the handlers and
 * releases the icon object, the menu and the bus connection.
 */
#include "gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace platform {

namespace {

// This well-known bus name serves as the call's destination and also as the interface name whose
// property is read.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Each menu entry keeps its own copy of its id under this key, freed with g_free when the entry
// goes, so one signal handler can serve every entry.
constexpr const char* kItemIdKey = "zavik-tray-item-id";

// Maps GDK buttons 1, 2 and 3 to MouseButton. Any other button, such as a side button, gives
// nullopt, and button() then swallows the event without reporting it.
std::optional<MouseButton> button_of(guint button) {
  switch (button) {
    case GDK_BUTTON_PRIMARY:
      return MouseButton::Left;
    case GDK_BUTTON_MIDDLE:
      return MouseButton::Middle;
    case GDK_BUTTON_SECONDARY:
      return MouseButton::Right;
    default:
      return std::nullopt;
  }
}

}  // namespace

struct TrayCallbacks {
  static void item_activated(GtkMenuItem* item, gpointer data) {
    auto* tray = static_cast<GtkTray*>(data);
    // The id is read from the entry that fired. A null id or an empty on_menu_ means the
    // activation is dropped.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id != nullptr && tray->on_menu_) tray->on_menu_(id);
  }

  // Every press and release of the status icon comes here, and nothing reaches GTK's own
  // handling, which would open the menu on a left click ("activate") by itself.
  static gboolean button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<GtkTray*>(data);
    std::optional<MouseButton> button = button_of(event->button);
    // TRUE is returned even here, so an unmapped button still never reaches GTK's default
    // handling.
    if (!button) return TRUE;
    TrayIconEvent e;
    e.button = *button;
    switch (event->type) {
      case GDK_BUTTON_PRESS:
        e.kind = TrayIconEventKind::Click;
        e.button_state = MouseButtonState::Down;
        break;
      case GDK_BUTTON_RELEASE:
        e.kind = TrayIconEventKind::Click;
        e.button_state = MouseButtonState::Up;
        break;
      // GDK delivers this after the second press of a double click, which has already been
      // reported as a Click Down. The DoubleClick event keeps the default button_state.
      case GDK_2BUTTON_PRESS:
        e.kind = TrayIconEventKind::DoubleClick;
        break;
      default:
        // Other types, such as a triple press, are swallowed without an event.
        return TRUE;
    }
    // The menu opens as the button goes down, as menus do.
    if (event->type == GDK_BUTTON_PRESS &&
        (e.button == MouseButton::Right ||
         (e.button == MouseButton::Left && tray->menu_on_left_click_))) {
      // Passing the triggering event lets GTK place the menu at the pointer and tie its grab to
      // this press.
      gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), reinterpret_cast<GdkEvent*>(event));
    }
    // The handler hears of every press, release and double click, whether or not the menu opened.
    if (tray->on_icon_) tray->on_icon_(e);
    return TRUE;
  }
};

// Makes a blocking Properties.Get of IsStatusNotifierHostRegistered with a 2000 ms timeout. Any
// failure, such as no watcher owning the name or a timeout, counts as no host.
bool status_notifier_host_present(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  // With "(v)", g_variant_get hands out its own reference to the inner value, which is released
  // below.
  g_variant_get(reply, "(v)", &value);
  // A value that is not a boolean counts as not registered.
  const bool registered =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

std::expected<std::filesystem::path, std::string> write_tray_icon_png(
    GdkPixbuf* icon, const std::filesystem::path& folder) {
  // g_mkdir_with_parents also succeeds when the folder already exists. The 0700 mode applies only
  // to folders it creates.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return std::unexpected("the tray icon folder " + folder.string() + " cannot be made");
  }
  const std::filesystem::path file = folder / "tray-icon.png";
  // The temporary name carries the process id, so two processes writing into the same folder never
  // share a temporary file; for process 4242 it is tray-icon.png.4242.
  const std::filesystem::path temp = folder / ("tray-icon.png." + std::to_string(::getpid()));
  GError* error = nullptr;
  if (!gdk_pixbuf_save(icon, temp.c_str(), "png", &error, nullptr)) {
    std::string message = "the tray icon cannot be written: ";
    message += error->message;
    g_error_free(error);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  std::error_code ec;
  // The rename replaces any older tray-icon.png in one step, since both names are in the same
  // folder.
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    ::unlink(temp.c_str());
    return std::unexpected("the tray icon cannot be written: " + ec.message());
  }
  return file;
}

std::expected<std::unique_ptr<GtkTray>, std::string> GtkTray::create(const TrayIconSpec& spec,
                                                                     const Options& options,
                                                                     MenuHandler on_menu,
                                                                     IconHandler on_icon) {
  // The constructor is private, which is why the object is made with new rather than make_unique.
  std::unique_ptr<GtkTray> tray(new GtkTray());
  tray->on_menu_ = std::move(on_menu);
  tray->on_icon_ = std::move(on_icon);
  tray->menu_on_left_click_ = spec.menu_on_left_click;

  tray->menu_ = gtk_menu_new();
  // Sinking the floating reference makes the tray the menu's owner, independent of the indicator
  // or a popup. The destructor both destroys it and drops this reference.
  g_object_ref_sink(tray->menu_);
  for (const TrayMenuItem& item : spec.menu.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
    // The raw tray pointer is the handler's data, so it stays valid only while the tray lives. The
    // destructor destroys the menu, and its entries with it.
    g_signal_connect(entry, "activate", G_CALLBACK(TrayCallbacks::item_activated), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), entry);
  }
  // The entries are shown before the menu is handed to the indicator or popped up, since hidden
  // entries would not appear.
  gtk_widget_show_all(tray->menu_);

  GError* error = nullptr;
  // If the session bus cannot be reached, the error is freed and bus_ stays null.
  // status_notifier_host_present then returns false and the status icon fallback is used.
  tray->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (tray->bus_ == nullptr) g_error_free(error);
  if (status_notifier_host_present(tray->bus_)) {
    std::string icon_file;
    if (options.icon != nullptr) {
      auto written = write_tray_icon_png(options.icon, options.runtime_dir);
      // An icon that cannot be written aborts creation. The half-built tray is then destroyed
      // through its unique_ptr, which releases the menu and the bus.
      if (!written) return std::unexpected(std::move(written).error());
      icon_file = written->string();
    }
    // Without a pixbuf, icon_file stays empty and the indicator is created with an empty icon
    // name.
    AppIndicator* indicator = app_indicator_new(options.identifier.c_str(), icon_file.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Hosts show the title where a tooltip would be.
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(tray->menu_));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray->kind_ = TrayKind::StatusNotifierItem;
    // object_ takes over the reference returned by app_indicator_new, which the destructor
    // releases.
    tray->object_ = G_OBJECT(indicator);
    return tray;
  }

  // GtkStatusIcon is deprecated for want of XEmbed trays on newer desktops; it is exactly the
  // fallback for the X11 trays that have no StatusNotifier host.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = options.icon != nullptr ? gtk_status_icon_new_from_pixbuf(options.icon)
                                                : gtk_status_icon_new();
  gtk_status_icon_set_tooltip_text(icon, spec.tooltip.c_str());
  gtk_status_icon_set_title(icon, spec.tooltip.c_str());
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(icon, "button-press-event", G_CALLBACK(TrayCallbacks::button), tray.get());
  g_signal_connect(icon, "button-release-event", G_CALLBACK(TrayCallbacks::button), tray.get());
  tray->kind_ = TrayKind::StatusIcon;
  tray->object_ = G_OBJECT(icon);
  return tray;
}

GtkTray::~GtkTray() {
  if (object_ != nullptr) {
    // Handlers whose data is this tray are disconnected before unref, so the object cannot call
    // into a freed tray if something else still holds a reference to it.
    g_signal_handlers_disconnect_by_data(object_, this);
    g_object_unref(object_);
  }
  if (menu_ != nullptr) {
    // gtk_widget_destroy detaches the menu from anything it is attached to; the unref then drops
    // the reference taken by g_object_ref_sink.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (bus_ != nullptr) g_object_unref(bus_);
}

}  // namespace platform
