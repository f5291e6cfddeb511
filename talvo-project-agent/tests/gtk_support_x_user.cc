/*
 * Finds a shown window by its exact title with a depth-first walk of the X window tree from the
 * root, keeps it in the shared state, then sends pointer and key input to it through XTest. `find`
 * must succeed before `click` or `key`, since both act on the stored window. Each input ends with
 * XSync and a short sleep, so the server has handled it before the next step.
 */
#include "gtk_support_x_user.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

namespace talvo::shell::testing {

struct XUser::State {
  Display* display = nullptr;
  Window window = 0;

  // Returns the first viewable window whose name equals `title`, children searched in order; 0
  // when none matches.
  Window search(Window w, const std::string& title) {
    char* name = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(display, w, &name) != 0 && name != nullptr) {
      const bool match = title == name;
      XFree(name);
      if (match && XGetWindowAttributes(display, w, &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        return w;
      }
    }
    // Children are also searched below a match that is not viewable.
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &n) != 0) {
      for (unsigned int i = 0; i < n && found == 0; ++i) found = search(children[i], title);
      if (children != nullptr) XFree(children);
    }
    return found;
  }
};

XUser::XUser() : state_(std::make_unique<State>()) { state_->display = XOpenDisplay(nullptr); }

XUser::~XUser() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool XUser::ready() const { return state_->display != nullptr; }

bool XUser::find(const std::string& title) {
  state_->window = state_->search(DefaultRootWindow(state_->display), title);
  return state_->window != 0;
}

void XUser::click(int x, int y) {
  Display* d = state_->display;
  int rx = 0, ry = 0;
  Window child;
  // XTest motion on screen -1 takes root coordinates, so the window-relative point is translated
  // first.
  XTranslateCoordinates(d, state_->window, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XSetInputFocus(d, state_->window, RevertToParent, CurrentTime);
  XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void XUser::key(Key key, int times) {
  Display* d = state_->display;
  // Any key other than Tab is sent as Return.
  const KeyCode code = XKeysymToKeycode(d, key == Key::Tab ? XK_Tab : XK_Return);
  for (int i = 0; i < times; ++i) {
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace talvo::shell::testing
