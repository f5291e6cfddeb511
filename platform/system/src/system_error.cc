#include "platform/system_error.h"

#include <cstring>

namespace platform {

SystemError SystemError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return SystemError{err, std::string(text) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace platform
