// The application icon: the icon file in the source tree and the window icon compiled into the
// shell are one picture, and the picture keeps to the 16 standard colours, hard edges and a
// transparent ground.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "assets_support.h"
#include "talvo/shell/app_context.h"
#include "talvo/shell/window_icon.h"

namespace talvo::shell {
namespace {

using Rgb = std::tuple<int, int, int>;

// clang-format off
const std::array<Rgb, 16> kStandardColours = {{
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
    {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};
// clang-format on

std::uint32_t u16(const std::string& d, std::size_t at) {
  // Little-endian 16-bit read; each byte is cast to uint8_t first so a char of 0x80 or more is not
  // sign-extended: bytes 28 00 give 40.
  return static_cast<std::uint8_t>(d[at]) | static_cast<std::uint8_t>(d[at + 1]) << 8;
}
std::uint32_t u32(const std::string& d, std::size_t at) {
  // Two little-endian halves: bytes 68 A0 00 00 give 0xA068, which is 41064.
  return u16(d, at) | u16(d, at + 2) << 16;
}

std::string icon_file() {
  // Read from the source tree, so the test checks the file kept there.
  return testing::read_file(testing::source_root() / "talvo-project-agent" / "icons" / "icon.ico");
}

TEST(WindowIcon, IconFileHasTheResourceLayout) {
  std::string d = icon_file();
  // The 22 header bytes are the 6-byte directory header and one 16-byte entry; the 41064 image
  // bytes are a 40-byte bitmap header, a 64-byte palette, 32768 bytes of 4-bit colour (256 × 256 /
  // 2) and 8192 bytes of 1-bit mask (256 rows of 32 bytes).
  ASSERT_EQ(d.size(), 22u + 41064u) << "icons/icon.ico missing or of another size";
  struct Field {
    const char* what;
    std::uint32_t actual, expected;
  };
  constexpr std::size_t kImage = 22;
  // The bitmap height counts colour rows and mask rows together, so a 256-pixel icon records 512;
  // the image size 40960 is likewise 32768 colour plus 8192 mask bytes.
  const Field fields[] = {
      {"reserved", u16(d, 0), 0},
      {"type icon", u16(d, 2), 1},
      {"one image", u16(d, 4), 1},
      {"width 0 meaning 256", static_cast<std::uint8_t>(d[6]), 0},
      {"height 0 meaning 256", static_cast<std::uint8_t>(d[7]), 0},
      {"16 colours", static_cast<std::uint8_t>(d[8]), 16},
      {"planes", u16(d, 10), 1},
      {"bits a pixel", u16(d, 12), 4},
      {"image bytes", u32(d, 14), 41064},
      {"image offset", u32(d, 18), 22},
      {"header size", u32(d, kImage), 40},
      {"bitmap width", u32(d, kImage + 4), 256},
      {"bitmap height, colour and mask", u32(d, kImage + 8), 512},
      {"bitmap planes", u16(d, kImage + 12), 1},
      {"bitmap bits a pixel", u16(d, kImage + 14), 4},
      {"no compression", u32(d, kImage + 16), 0},
      {"image size", u32(d, kImage + 20), 40960},
  };
  for (const Field& f : fields) EXPECT_EQ(f.actual, f.expected) << f.what;
  for (int i = 0; i < 16; ++i) {
    // Palette entries follow the 40-byte bitmap header, 4 bytes each, stored blue, green, red and
    // a zero byte, so they are read back to front to compare with the RGB table.
    std::size_t at = kImage + 40 + 4 * i;
    Rgb bgr_read{static_cast<std::uint8_t>(d[at + 2]), static_cast<std::uint8_t>(d[at + 1]),
                 static_cast<std::uint8_t>(d[at])};
    EXPECT_EQ(bgr_read, kStandardColours[i]) << "palette entry " << i;
    EXPECT_EQ(d[at + 3], 0) << "palette entry " << i;
  }
}

// Palette colour with alpha 255 where the mask bit is 0, all zeros where it is 1, rows turned
// top to bottom.
std::vector<std::uint8_t> decode_icon(const std::string& d) {
  // Offsets: the palette at 62, the colour pixels at 126 and the mask at 32894, 32768 bytes
  // further on.
  constexpr std::size_t kPalette = 22 + 40, kColour = kPalette + 64, kMask = kColour + 32768;
  std::vector<std::uint8_t> rgba(256 * 256 * 4, 0);
  for (int y = 0; y < 256; ++y) {
    // Bitmap rows are stored bottom up, so picture row 0 comes from stored row 255.
    int row = 255 - y;
    for (int x = 0; x < 256; ++x) {
      // A colour row is 128 bytes with two pixels a byte, the left one in the high nibble: x = 5
      // reads byte 2 of the row and takes its low nibble.
      auto byte = static_cast<std::uint8_t>(d[kColour + row * 128 + x / 2]);
      int index = x % 2 == 0 ? byte >> 4 : byte & 15;
      // A mask row is 32 bytes with the leftmost pixel in the top bit; a set bit leaves the pixel
      // all zeros.
      bool transparent =
          (static_cast<std::uint8_t>(d[kMask + row * 32 + x / 8]) >> (7 - x % 8)) & 1;
      if (transparent) continue;
      std::uint8_t* p = &rgba[(y * 256 + x) * 4];
      p[0] = static_cast<std::uint8_t>(d[kPalette + index * 4 + 2]);
      p[1] = static_cast<std::uint8_t>(d[kPalette + index * 4 + 1]);
      p[2] = static_cast<std::uint8_t>(d[kPalette + index * 4]);
      p[3] = 255;
    }
  }
  return rgba;
}

TEST(WindowIcon, IconFileDecodesToTheWindowIcon) {
  std::string d = icon_file();
  ASSERT_EQ(d.size(), 41086u);
  std::optional<WindowIcon> icon = default_window_icon();
  ASSERT_TRUE(icon.has_value());
  ASSERT_EQ(icon->width, 256u);
  ASSERT_EQ(icon->height, 256u);
  ASSERT_EQ(icon->rgba.size(), 262144u);
  std::vector<std::uint8_t> decoded = decode_icon(d);
  std::size_t first_difference = 0;
  while (first_difference < decoded.size() &&
         decoded[first_difference] == icon->rgba[first_difference]) {
    ++first_difference;
  }
  // On the first differing byte the message gives its pixel as x = index / 4 % 256, y = index / 4
  // / 256.
  EXPECT_EQ(first_difference, decoded.size())
      << "pixel " << first_difference / 4 % 256 << "," << first_difference / 4 / 256
      << " differs: icons/icon.ico is stale; copy the icon.ico the build draws next to the shell's "
         "library into talvo-project-agent/icons/";
}

TEST(WindowIcon, PictureUsesStandardColoursAndHardEdges) {
  std::optional<WindowIcon> icon = default_window_icon();
  ASSERT_TRUE(icon.has_value());
  std::span<const std::uint8_t> px = icon->rgba;
  ASSERT_EQ(px.size(), 262144u);
  std::set<Rgb> standard(kStandardColours.begin(), kStandardColours.end());
  std::set<Rgb> used;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    Rgb c{px[i], px[i + 1], px[i + 2]};
    // Hard edges: alpha is only 0 or 255, never partial.
    ASSERT_TRUE(px[i + 3] == 0 || px[i + 3] == 255)
        << "pixel " << i / 4 << " alpha " << int(px[i + 3]);
    if (px[i + 3] == 0) {
      ASSERT_EQ(c, (Rgb{0, 0, 0})) << "transparent pixel " << i / 4 << " carries a colour";
    } else {
      ASSERT_TRUE(standard.count(c)) << "pixel " << i / 4 << " is not a standard colour";
      used.insert(c);
    }
  }
  // Exactly these four palette colours appear; the set ignores their order.
  EXPECT_EQ(used, (std::set<Rgb>{{0, 128, 128}, {255, 255, 255}, {0, 0, 0}, {255, 255, 0}}));

  // Where the parts of the picture lie: the ring is closed at the upper right and open at the
  // lower left, the corners are empty, the tick crosses the middle and the disc sits to its
  // right.
  auto at = [&](int x, int y) {
    // Pixels are row-major, 4 bytes each, so (x, y) starts at byte (y × 256 + x) × 4.
    const std::uint8_t* p = &px[(y * 256 + x) * 4];
    return std::tuple<int, int, int, int>{p[0], p[1], p[2], p[3]};
  };
  using Px = std::tuple<int, int, int, int>;
  const Px teal{0, 128, 128, 255}, clear{0, 0, 0, 0}, white{255, 255, 255, 255},
      yellow{255, 255, 0, 255};
  struct Sample {
    int x, y;
    Px expected;
    const char* what;
  };
  for (const Sample& s :
       {Sample{199, 57, teal, "ring, upper right"}, Sample{128, 30, teal, "ring, top"},
        Sample{57, 199, clear, "ring's opening, lower left"}, Sample{0, 0, clear, "corner"},
        Sample{255, 255, clear, "corner"}, Sample{106, 160, white, "tick"},
        Sample{190, 152, yellow, "disc"}}) {
    EXPECT_EQ(at(s.x, s.y), s.expected) << s.what << " at " << s.x << "," << s.y;
  }
}

TEST(WindowIcon, ContextUsesThePixelsWhereTheyLie) {
  auto ctx = build_app_context(EmbeddedAssetTable{});
  ASSERT_TRUE(ctx.has_value());
  ASSERT_TRUE(ctx->default_window_icon.has_value());
  // Equal data pointers show the context refers to the same pixel storage that default_window_icon
  // returns, not a separate copy of the bytes.
  EXPECT_EQ(ctx->default_window_icon->rgba.data(), default_window_icon()->rgba.data());
}

}  // namespace
}  // namespace talvo::shell
