// The dialog plugin's dialogs on GTK: a GtkMessageDialog for a message, a GtkFileChooserDialog
// for open and save, each modal to the calling window and shown without blocking the loop; the
// answer (dialog_plugin.h) comes when the user has chosen or closed the dialog.
//
// Loop thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/desktop/dialog_plugin.h"

typedef struct _GtkWindow GtkWindow;

namespace platform {

// `parent` may be null. `done` gets the answer's JSON text, once.
void show_gtk_dialog(GtkWindow* parent, const DialogRequest& request,
                     std::function<void(std::string json_text)> done);

}  // namespace platform
