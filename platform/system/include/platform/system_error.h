// SystemError: a failure of an operating-system service, as the platform layers report it.
// `message` is what a user sees inside a larger sentence; `code` is the errno value (0 when the
// failure did not come from a system call, for example one injected by a test double).
//
// Plain value; any thread.
#pragma once

#include <string>

namespace platform {

struct SystemError {
  int code = 0;
  std::string message;

  // "No such file or directory (os error 2)".
  static SystemError from_errno(int err);
};

}  // namespace platform
