// X input as a user gives it, for black-box tests of the program's window: the window found by
// its title among the X server's windows, clicks and keys sent through the XTest extension.
// One thread at a time.
#pragma once

#include <memory>
#include <string>

namespace talvo::shell::testing {

class XUser {
 public:
  enum class Key { Tab, Return };
  XUser();  // the display of DISPLAY
  ~XUser();
  bool ready() const;
  // The shown top-level window titled `title`; true once found.
  bool find(const std::string& title);
  // Clicks at (x, y) inside the window found, and gives it the keyboard.
  void click(int x, int y);
  void key(Key key, int times = 1);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talvo::shell::testing
