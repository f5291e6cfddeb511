/*
 * Shows a GTK message or file dialog for a DialogRequest and reports the user's choice as JSON
 * text through a callback. show_gtk_dialog wraps the request and callback in a heap Pending, and
 * the message or file builder hands that Pending to the dialog's "response" and "destroy" signals.
 * The response handler answers and then destroys the dialog. The destroy handler then frees the
 * Pending, first answering as closed if no response came.
 */
#include "gtk_dialogs.h"

#include <gtk/gtk.h>

#include <memory>
#include <vector>

namespace platform {

namespace {

// Lives as long as its dialog. A dialog destroyed unanswered (its window went) answers as
// closed, so the page's promise always settles.
struct Pending {
  DialogRequest request;
  std::function<void(std::string)> done;
  bool answered = false;

  void answer(std::string json_text) {
    // Both the response and destroy handlers call answer. This flag lets only the first call reach
    // done.
    if (answered) return;
    answered = true;
    done(std::move(json_text));
  }
};

std::string closed_answer(const DialogRequest& request) {
  if (const auto* m = std::get_if<MessageDialogRequest>(&request)) {
    // A message dialog closed without a choice takes the last button's result, matching the
    // fallback in on_message_response. A file dialog closed that way answers with an empty
    // selection.
    return message_dialog_answer(m->buttons.back().result);
  }
  return file_dialog_answer(std::get<FileDialogRequest>(request), {});
}

void on_dialog_destroy(GtkWidget*, gpointer data) {
  // Taking ownership deletes the Pending when this handler returns. Because of that, every handler
  // must stop touching the Pending once the dialog is destroyed.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  pending->answer(closed_answer(pending->request));
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      // Info leaves the switch and gets the info type below, as does any value not listed.
      break;
  }
  return GTK_MESSAGE_INFO;
}

// The window's title when the request names none.
std::string title_for(GtkWindow* parent, const std::string& title) {
  // A non-empty request title wins. Otherwise the parent's title is used, or an empty string when
  // there is no parent or the parent has no title.
  if (!title.empty() || parent == nullptr) return title;
  const char* t = gtk_window_get_title(parent);
  return t != nullptr ? t : "";
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const auto& request = std::get<MessageDialogRequest>(pending->request);
  // Button n answers response id n; closing the dialog chooses the last button.
  const std::size_t chosen = response >= 0 && static_cast<std::size_t>(response) < request.buttons.size()
                                 ? static_cast<std::size_t>(response)
                                 : request.buttons.size() - 1;
  // With three buttons, response 1 picks buttons[1]. A negative id such as the window-close
  // response picks buttons[2].
  pending->answer(message_dialog_answer(request.buttons[chosen].result));
  // Destroying fires on_dialog_destroy, which frees pending. answered is already true, so no
  // second answer is sent.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const auto& request = std::get<FileDialogRequest>(pending->request);
  std::vector<std::string> chosen;
  // Cancel or any other response answers with an empty list.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      chosen.emplace_back(static_cast<char*>(f->data));
      // Each returned name is a newly allocated string, so it is copied into chosen and then
      // freed. The list itself is freed after the loop.
      g_free(f->data);
    }
    g_slist_free(files);
  }
  pending->answer(file_dialog_answer(request, chosen));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void present(GtkWidget* dialog, GtkWindow* parent) {
  if (parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    // If the parent window is destroyed, the dialog goes with it, and its destroy handler answers
    // as closed.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
}

void show_message(GtkWindow* parent, std::unique_ptr<Pending> pending) {
  const auto& r = std::get<MessageDialogRequest>(pending->request);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(r.kind),
                                             GTK_BUTTONS_NONE, "%s", r.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title_for(parent, r.title).c_str());
  for (std::size_t i = 0; i < r.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), r.buttons[i].label.c_str(), static_cast<gint>(i));
  }
  // Pressing Enter activates the first button, id 0.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  // From here the dialog's two signal handlers share this pointer, and on_dialog_destroy deletes
  // it.
  Pending* p = pending.release();
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), p);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroy), p);
  present(dialog, parent);
}

void show_file(GtkWindow* parent, std::unique_ptr<Pending> pending) {
  const auto& r = std::get<FileDialogRequest>(pending->request);
  // save takes precedence over directory. With both set, a save dialog opens.
  const GtkFileChooserAction action = r.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title_for(parent, r.title).c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
      r.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Multiple selection applies only to open and folder dialogs, never to save.
  gtk_file_chooser_set_select_multiple(chooser, !r.save && r.multiple);
  if (r.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const FileFilter& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // Extensions come without a dot, so "png" becomes "*.png". The temporary string lives until
      // the call returns, so its c_str stays valid.
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (r.default_path && !r.default_path->empty()) {
    const std::string& path = *r.default_path;
    // A directory path opens the dialog there. For save, a file path is split into a folder, set
    // only if it exists, and a proposed name. For open, the file is preselected.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (r.save) {
      gchar* folder = g_path_get_dirname(path.c_str());
      gchar* name = g_path_get_basename(path.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  Pending* p = pending.release();
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), p);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroy), p);
  present(dialog, parent);
}

}  // namespace

void show_gtk_dialog(GtkWindow* parent, const DialogRequest& request,
                     std::function<void(std::string json_text)> done) {
  // Pending holds its own copy of the request, so the caller's request need not outlive the
  // dialog.
  auto pending = std::make_unique<Pending>(Pending{request, std::move(done)});
  if (std::holds_alternative<MessageDialogRequest>(request)) {
    show_message(parent, std::move(pending));
  } else {
    show_file(parent, std::move(pending));
  }
}

}  // namespace platform
