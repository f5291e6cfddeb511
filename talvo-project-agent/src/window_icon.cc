#include "talvo/shell/window_icon.h"

namespace talvo::shell {

// No icon is embedded yet.
std::optional<WindowIcon> default_window_icon() { return std::nullopt; }

}  // namespace talvo::shell
