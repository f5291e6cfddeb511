// The dialog plugin on GTK, in the real window: the page's alert and confirm raise native
// message dialogs modal to the window, and the page awaits their answer; message, open and save
// called through the bridge raise their dialogs, which the test finds among the toplevels and
// answers or cancels as a user would.
#include <gtest/gtest.h>

#include <fstream>

#include "gtk_support.h"
#include "json/parse.h"

namespace platform {
namespace {

using namespace testing;

// The visible dialog of that type, or null.
GtkWidget* find_dialog(GType type) {
  // The last visible toplevel of that type wins; hidden dialogs are skipped, so one already
  // answered but not yet destroyed is not picked up again.
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    auto* widget = static_cast<GtkWidget*>(w->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && gtk_widget_get_visible(widget)) found = widget;
  }
  // The caller owns the list but not the windows in it, so only the list is freed.
  g_list_free(windows);
  return found;
}

// Runs the main loop until such a dialog shows; on timeout it records a failure and returns null,
// which callers assert against.
GtkWidget* wait_for_dialog(GType type) {
  GtkWidget* dialog = nullptr;
  EXPECT_TRUE(pump_until([&] { return (dialog = find_dialog(type)) != nullptr; }))
      << "no dialog appeared";
  return dialog;
}

std::string message_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  // g_object_get hands back a copy that must be freed; a null text reads as an empty string.
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::vector<std::string> button_labels(GtkWidget* dialog) {
  // Button n answers response n.
  std::vector<std::string> labels;
  // Stops at the first response id without a button, so this assumes buttons numbered from 0 with
  // no gaps; negative GTK_RESPONSE ids are never listed.
  for (gint i = 0;; ++i) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i);
    if (button == nullptr) break;
    labels.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  return labels;
}

// A script started in the page whose result comes later.
struct PendingScript {
  // Empty until the page's callback runs; once set, it holds either the script's JSON text or an
  // error.
  std::optional<std::expected<std::string, std::string>> result;
  json::Value value() {
    EXPECT_TRUE(pump_until([&] { return result.has_value(); }));
    // A timeout or a failed script yields the string "script failed", so the caller's comparison
    // fails and shows why.
    if (!result || !*result) return json::Value("script failed");
    return *json::parse(**result);
  }
};

std::unique_ptr<PendingScript> start(GtkDesktopApp& app, std::string body) {
  auto pending = std::make_unique<PendingScript>();
  // The callback keeps a raw pointer into the PendingScript, so the returned pointer must outlive
  // the script's answer.
  app.run_page_script("main", std::move(body), [p = pending.get()](auto r) { p->result = std::move(r); });
  return pending;
}

struct DialogApp {
  DialogApp() {
    // The dialog plugin is added before build_and_load; t is a member, so it already exists when
    // this body runs.
    EXPECT_TRUE(t.app->add_plugin({PluginKind::Dialog, {}}));
    build_and_load(t);
  }
  TestApp t;
};

TEST(GtkDialogs, AlertAndConfirmRaiseNativeDialogsThePageAwaits) {
  DialogApp d;
  GtkWindow* main = GTK_WINDOW(d.t.app->native_window("main"));

  auto alerted = start(*d.t.app, "await alert('Saved to disk'); return 'after alert';");
  GtkWidget* dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(message_text(dialog), "Saved to disk");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), main);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(button_labels(dialog), std::vector<std::string>{"OK"});
  // Pumping for a while with the dialog still open shows that the page is really waiting, not just
  // slow.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(alerted->result.has_value()) << "the page went on before the dialog was answered";
  gtk_dialog_response(GTK_DIALOG(dialog), 0);
  EXPECT_EQ(alerted->value(), json::Value("after alert"));

  struct Case {
    gint response;
    bool confirmed;
  };
  // Response 0 is OK and answers true; response 1 (Cancel) and closing the window both answer
  // false.
  for (Case c : {Case{0, true}, Case{1, false}, Case{GTK_RESPONSE_DELETE_EVENT, false}}) {
    SCOPED_TRACE(c.response);
    auto confirmed = start(*d.t.app, "return await confirm('Delete the draft?');");
    dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(message_text(dialog), "Delete the draft?");
    EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"OK", "Cancel"}));
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    EXPECT_EQ(confirmed->value(), json::Value(c.confirmed));
    // Waits for the dialog to disappear so the next round's wait_for_dialog cannot find this one
    // again.
    EXPECT_TRUE(pump_until([] { return find_dialog(GTK_TYPE_MESSAGE_DIALOG) == nullptr; }));
  }
}

TEST(GtkDialogs, MessageOpenAndSaveThroughTheBridge) {
  DialogApp d;
  const std::filesystem::path folder = d.t.root / "files";
  std::filesystem::create_directories(folder);
  // Each file holds its own name; the PDF is the one the Text filter should hide.
  for (const char* name : {"a.txt", "b.txt", "c.pdf"}) std::ofstream(folder / name) << name;

  auto message = start(*d.t.app,
                       "return await window.__VESSA_BRIDGE__.invoke('plugin:dialog|message', "
                       "{message: 'Overwrite?', title: 'Careful', kind: 'warning', "
                       "buttons: {OkCancelCustom: ['Overwrite', 'Keep']}});");
  GtkWidget* dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Careful");
  GtkMessageType type;
  g_object_get(dialog, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"Overwrite", "Keep"}));
  // Response 1 is the second custom button, and the page receives its label "Keep", not a number.
  gtk_dialog_response(GTK_DIALOG(dialog), 1);
  EXPECT_EQ(message->value(), json::Value("Keep"));

  // Open, two files chosen.
  auto opened = start(*d.t.app,
                      "return await window.__VESSA_BRIDGE__.invoke('plugin:dialog|open', {options: "
                      "{title: 'Pick', multiple: true, defaultPath: " +
                          std::string("'") + folder.string() +
                          "', filters: [{name: 'Text', extensions: ['txt']}]}});");
  dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)),
            GTK_WINDOW(d.t.app->native_window("main")));
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  ASSERT_NE(gtk_file_chooser_get_filter(chooser), nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(gtk_file_chooser_get_filter(chooser)), "Text");
  const std::string a = (folder / "a.txt").string(), b = (folder / "b.txt").string();
  // The folder loads in the background; the user picks once it shows.
  ASSERT_TRUE(pump_until([&] {
    gchar* current = gtk_file_chooser_get_current_folder(chooser);
    const bool there = current != nullptr && folder.string() == current;
    g_free(current);
    return there;
  }));
  // Everything the filter shows: the two text files, not the PDF. The folder's entries arrive
  // after the folder itself, so select again until both are there (slow under sanitizers).
  ASSERT_TRUE(pump_until([&] {
    gtk_file_chooser_select_all(chooser);
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    const guint n = g_slist_length(files);
    g_slist_free_full(files, g_free);
    return n == 2;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Both chosen paths come back to the page as an array, a.txt before b.txt.
  EXPECT_EQ(opened->value(), *json::parse("[\"" + a + "\",\"" + b + "\"]"));

  // Open, cancelled.
  auto cancelled = start(*d.t.app,
                         "return await window.__VESSA_BRIDGE__.invoke('plugin:dialog|open', {});");
  dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // A cancelled open answers null, not an empty array.
  EXPECT_EQ(cancelled->value(), json::Value(nullptr));

  // Save, under the suggested name.
  const std::string target = (folder / "new.txt").string();
  auto saved = start(*d.t.app,
                     "return await window.__VESSA_BRIDGE__.invoke('plugin:dialog|save', {options: "
                     "{defaultPath: '" + target + "'}});");
  dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SAVE);
  // The suggested path is filled in asynchronously; accepting before it matches would save under
  // another name.
  ASSERT_TRUE(pump_until([&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool ready = name != nullptr && target == name;
    g_free(name);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(saved->value(), json::Value(target));

  // Save, closed.
  auto closed = start(*d.t.app,
                      "return await window.__VESSA_BRIDGE__.invoke('plugin:dialog|save', {});");
  dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  // Closing the save dialog counts as a cancel and also answers null.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(closed->value(), json::Value(nullptr));
}

// Without the plugin, the bridge command is unknown and alert stays the browser's own function,
// which prints as native code.
TEST(GtkDialogs, WithoutThePluginThePageKeepsItsOwnAlert) {
  TestApp t;
  build_and_load(t);
  auto answer = page_eval(*t.app,
                          "try { await window.__VESSA_BRIDGE__.invoke('plugin:dialog|message', "
                          "{message: 'm'}); return 'answered'; } catch (e) { return e; }");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json::Value("Command plugin:dialog|message not found"));
  auto native = page_eval(*t.app, "return String(window.alert).includes('[native code]');");
  ASSERT_TRUE(native);
  EXPECT_EQ(*native, json::Value(true));
}

}  // namespace
}  // namespace platform
