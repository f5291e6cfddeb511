// The GTK backend's tray. Without a StatusNotifier host it is an XEmbed status icon, whose
// button events are fed to it as an X tray would; with one (a stand-in watcher on the session
// bus) it is an AppIndicator item, read back over D-Bus as a host reads it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gtk_support.h"

namespace platform {
namespace {

using namespace testing;

// Builds the spec both tray tests use: a tooltip, a two-item menu with ids "show" and "quit", a
// 16x16 RGBA image, and callbacks that append to the caller's vectors, captured by reference so
// those vectors must outlive the icon. menu_on_left_click is off, so a left click should not open
// the menu.
TrayIconSpec tray_spec(std::vector<std::string>& menu_events,
                       std::vector<TrayIconEvent>& icon_events,
                       std::span<const std::uint8_t> pixels) {
  TrayIconSpec spec;
  spec.tooltip = "Zavik background agent";
  spec.menu.items = {{"show", "打开 Zavik"}, {"quit", "完全退出"}};
  spec.menu_on_left_click = false;
  spec.icon = RgbaImage{16, 16, pixels};
  spec.on_menu_event = [&](DesktopApp&, std::string_view id) { menu_events.emplace_back(id); };
  spec.on_icon_event = [&](DesktopApp&, const TrayIconEvent& e) { icon_events.push_back(e); };
  return spec;
}

// What an X tray delivers for one button action, on the status icon.
void press(GObject* icon, GdkWindow* window, GdkEventType type, guint button) {
  // The event takes its own reference on the window because gdk_event_free releases it; the device
  // is the default seat's pointer. The signal name follows only whether the type is a release, so
  // a GDK_2BUTTON_PRESS goes out as a press, and every emission must come back handled.
  GdkEvent* event = gdk_event_new(type);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.button = button;
  event->button.time = GDK_CURRENT_TIME;
  gdk_event_set_device(
      event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gboolean handled = FALSE;
  g_signal_emit_by_name(icon,
                        type == GDK_BUTTON_RELEASE ? "button-release-event" : "button-press-event",
                        &event->button, &handled);
  EXPECT_TRUE(handled);
  gdk_event_free(event);
}

TEST(GtkTray, WithoutAHostTheStatusIconTakesEveryClickAndOpensTheMenuOnTheRight) {
  TestApp t;
  build_and_load(t);
  std::vector<std::string> menu_events;
  std::vector<TrayIconEvent> icon_events;
  const std::vector<std::uint8_t> pixels(16 * 16 * 4, 0xff);
  // A second tray icon is refused while one already exists.
  ASSERT_TRUE(t.app->add_tray_icon(tray_spec(menu_events, icon_events, pixels)));
  ASSERT_EQ(t.app->tray_kind(), TrayKind::StatusIcon);
  EXPECT_FALSE(t.app->add_tray_icon(tray_spec(menu_events, icon_events, pixels)));

  // GtkStatusIcon is deprecated, so its calls are wrapped to silence the deprecation warnings.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = GTK_STATUS_ICON(t.app->native_tray());
  gchar* tooltip = gtk_status_icon_get_tooltip_text(icon);
  EXPECT_STREQ(tooltip, "Zavik background agent");
  g_free(tooltip);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* menu = t.app->native_tray_menu();
  // The main window supplies the GdkWindow that each synthetic button event carries.
  GdkWindow* window = gtk_widget_get_window(t.app->native_window("main"));

  using K = TrayIconEventKind;
  using B = MouseButton;
  using S = MouseButtonState;
  struct Case {
    const char* name;
    std::vector<std::pair<GdkEventType, guint>> events;
    std::vector<std::tuple<K, B, S>> expected;  // state Up for double clicks
    bool menu_opens;
  };
  // A double click arrives as press, release, press, 2-button press, release; only the 2-button
  // press should map to DoubleClick (with state Up), the rest to plain clicks. Only the right
  // press opens the menu, since menu_on_left_click is off.
  const Case cases[] = {
      {"left click",
       {{GDK_BUTTON_PRESS, 1}, {GDK_BUTTON_RELEASE, 1}},
       {{K::Click, B::Left, S::Down}, {K::Click, B::Left, S::Up}},
       false},
      {"double click",
       {{GDK_BUTTON_PRESS, 1},
        {GDK_BUTTON_RELEASE, 1},
        {GDK_BUTTON_PRESS, 1},
        {GDK_2BUTTON_PRESS, 1},
        {GDK_BUTTON_RELEASE, 1}},
       {{K::Click, B::Left, S::Down},
        {K::Click, B::Left, S::Up},
        {K::Click, B::Left, S::Down},
        {K::DoubleClick, B::Left, S::Up},
        {K::Click, B::Left, S::Up}},
       false},
      {"middle click",
       {{GDK_BUTTON_PRESS, 2}, {GDK_BUTTON_RELEASE, 2}},
       {{K::Click, B::Middle, S::Down}, {K::Click, B::Middle, S::Up}},
       false},
      {"right click", {{GDK_BUTTON_PRESS, 3}}, {{K::Click, B::Right, S::Down}}, true},
  };
  // Each case starts with no icon events; a menu that opened is popped down so the next case
  // starts with it unmapped. Cases that must not open it pump for 100 ms to give a wrongly opened
  // menu time to map.
  for (const Case& c : cases) {
    icon_events.clear();
    for (const auto& [type, button] : c.events) press(G_OBJECT(icon), window, type, button);
    std::vector<std::tuple<K, B, S>> got;
    for (const TrayIconEvent& e : icon_events) got.emplace_back(e.kind, e.button, e.button_state);
    EXPECT_EQ(got, c.expected) << c.name;
    if (c.menu_opens) {
      EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(menu); })) << c.name;
      gtk_menu_popdown(GTK_MENU(menu));
    } else {
      pump_for(100ms);
      EXPECT_FALSE(gtk_widget_get_mapped(menu)) << c.name;
    }
  }

  // The menu's items in order, each reporting its id.
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  ASSERT_EQ(g_list_length(items), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "打开 Zavik");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->next->data)), "完全退出");
  // Activating in reverse order shows each item reports its own id rather than its position.
  gtk_menu_item_activate(GTK_MENU_ITEM(items->next->data));
  gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
  g_list_free(items);
  EXPECT_EQ(menu_events, (std::vector<std::string>{"quit", "show"}));
}

// A StatusNotifier watcher with a registered host, on a connection and thread of its own, that
// records the items registering with it.
class FakeWatcher {
 public:
  FakeWatcher() {
    // A member, not a local: set_value may still be running when the waiter wakes.
    auto ready = ready_.get_future();
    // The constructor blocks until serve has connected, exported the object and requested the
    // name, so an item registering after construction finds the watcher.
    thread_ = std::thread([this] { serve(ready_); });
    ready.wait();
  }
  ~FakeWatcher() {
    // Quitting the loop lets serve release its connection, loop and context on its own thread
    // before join returns.
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // Runs `call` on a thread of its own (a synchronous D-Bus call from the loop thread would wait
  // for itself) while the loop runs.
  template <typename F>
  auto off_loop(F call) {
    // The test thread keeps pumping the GTK loop while waiting, which is what lets the app side
    // answer the call; if the guard runs out the expectation fails and get() then blocks until the
    // call itself ends.
    auto result = std::async(std::launch::async, call);
    EXPECT_TRUE(pump_until(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return result.get();
  }

  // (service, object path) of the first item registered.
  std::optional<std::pair<std::string, std::string>> item() {
    // Locked because method() writes item_ on the watcher thread.
    std::lock_guard lock(mu_);
    return item_;
  }
  GDBusConnection* connection() { return connection_; }

 private:
  // Introspection data for the watcher interface; the handlers below answer the methods and
  // properties, and this class never emits any of the listed signals.
  static constexpr const char* kXml = R"(<node>
    <interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
    </interface></node>)";

  void serve(std::promise<void>& ready) {
    // A private context is made thread default before the connection is created, so the
    // connection's dispatch and the exported object's calls run on this thread's loop, not on the
    // test thread's GTK loop.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A new connection of its own to the session bus, with its own unique name, separate from
    // other connections in the process.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FakeWatcher::method, &FakeWatcher::property, nullptr, {}};
    // Exported at /StatusNotifierWatcher with `this` as user data, which the static handlers cast
    // back.
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Requests the watcher's well-known name so an item looking for a watcher reaches this object;
    // only the reply's reference is released.
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    // Set only after the name request has returned, so the constructor's wait covers the whole
    // setup.
    ready.set_value();
    g_main_loop_run(loop_);
    // Reached after the destructor quits the loop; everything is released in reverse order of
    // creation.
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Records only the first RegisterStatusNotifierItem: an argument starting with '/' is an object
  // path on the caller's own connection, anything else a service name with the default path
  // "/StatusNotifierItem". For example "/org/x" sent from ":1.42" gives (":1.42", "/org/x"). Every
  // method, RegisterStatusNotifierHost included, gets an empty reply.
  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* name, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string_view(name) == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(parameters, "(&s)", &arg);
      std::lock_guard lock(self->mu_);
      if (!self->item_) {
        self->item_ = arg[0] == '/'
                          ? std::make_pair(std::string(sender), std::string(arg))
                          : std::make_pair(std::string(arg), std::string("/StatusNotifierItem"));
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Reports a registered host and protocol 0; every other property, such as the item list, reads
  // as an empty string array.
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
    const std::string_view p(name);
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::promise<void> ready_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mu_;
  std::optional<std::pair<std::string, std::string>> item_;
};

// Reads one StatusNotifierItem property through the Properties interface with a 5 s timeout,
// giving "<no answer>" when the call fails and "<not a text>" for values that are neither strings
// nor object paths. As a synchronous call it has to go through off_loop.
std::string item_property(GDBusConnection* bus, const std::pair<std::string, std::string>& item,
                          const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return "<no answer>";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "<not a text>";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

TEST(GtkTray, WithAHostItIsAStatusNotifierItemWithTheMenuAndTheIconFile) {
  // The watcher is created before the app adds its icon, so the app finds a registered host.
  FakeWatcher watcher;
  TestApp t;
  build_and_load(t);
  std::vector<std::string> menu_events;
  std::vector<TrayIconEvent> icon_events;
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 0);
  pixels[0] = 0xff, pixels[3] = 0xff;  // one opaque red pixel in the corner
  ASSERT_TRUE(t.app->add_tray_icon(tray_spec(menu_events, icon_events, pixels)));
  ASSERT_EQ(t.app->tray_kind(), TrayKind::StatusNotifierItem);
  // The registration reaches the watcher thread asynchronously, so the test pumps until the item
  // is recorded.
  ASSERT_TRUE(pump_until([&] { return watcher.item().has_value(); }));
  const auto item = *watcher.item();
  GDBusConnection* bus = watcher.connection();

  EXPECT_EQ(watcher.off_loop([&] { return item_property(bus, item, "Title"); }),
            "Zavik background agent");
  // The icon: the pixels written once as a PNG file in the runtime folder.
  const std::string theme_path =
      watcher.off_loop([&] { return item_property(bus, item, "IconThemePath"); });
  const std::string icon_name =
      watcher.off_loop([&] { return item_property(bus, item, "IconName"); });
  const std::string file =
      std::filesystem::path(g_get_user_runtime_dir()) / "org.zavik.gtk-test" / "tray-icon.png";
  // An item may give the icon as a full path or as a name within IconThemePath; either form must
  // resolve to the PNG under the app's identifier in the runtime folder.
  EXPECT_TRUE(icon_name == file || (theme_path + "/" + icon_name + ".png") == file)
      << icon_name << " in " << theme_path;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(png), 16);
  // The PNG's first four bytes must match the RGBA bytes written at offset 0, so the pixels were
  // stored unchanged.
  EXPECT_EQ(std::vector<std::uint8_t>(gdk_pixbuf_read_pixels(png), gdk_pixbuf_read_pixels(png) + 4),
            (std::vector<std::uint8_t>{0xff, 0, 0, 0xff}));
  g_object_unref(png);

  // The menu as a host reads it, and an item chosen there.
  const std::string menu_path = watcher.off_loop([&] { return item_property(bus, item, "Menu"); });
  struct Entry {
    int id;
    std::string label;
  };
  // GetLayout from the root id 0 with depth -1 and no property filter; the reply's child 1 is the
  // root layout and that layout's child 2 is its array of boxed children, each an (id, properties,
  // children) tuple whose label is looked up by key.
  const std::vector<Entry> entries = watcher.off_loop([&] {
    std::vector<Entry> out;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item.first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      // Entries without a label are skipped.
      if (g_variant_lookup(props, "label", "&s", &label)) out.push_back({id, label});
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "打开 Zavik");
  EXPECT_EQ(entries[1].label, "完全退出");
  // Sends a "clicked" event for the second entry by its menu id, with int32 0 as data and 0 as the
  // last field.
  watcher.off_loop([&] {
    GVariant* r = g_dbus_connection_call_sync(
        bus, item.first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entries[1].id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    return 0;
  });
  // The menu callback runs on the GTK loop, so it is pumped until the click arrives; a menu click
  // must produce no icon event.
  EXPECT_TRUE(pump_until([&] { return !menu_events.empty(); }));
  EXPECT_EQ(menu_events, std::vector<std::string>{"quit"});
  EXPECT_TRUE(icon_events.empty());
}

}  // namespace
}  // namespace platform
