// The application's default window icon: straight RGBA pixels (red, green, blue, alpha, eight
// bits each, rows from top to bottom) borrowed from constant data in the executable, never
// copied or decoded. The tray shows it too.
//
// Plain value over constant data: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace talvo::shell {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

// The icon built into this executable (drawn at build time, see generators/). Optional because
// the tray and window code must also cope with a context that has none.
std::optional<WindowIcon> default_window_icon();

}  // namespace talvo::shell
