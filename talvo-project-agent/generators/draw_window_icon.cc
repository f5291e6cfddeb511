// Build step: draws the application icon once and writes it in both forms the shell needs:
//
//   talvo-draw-window-icon --rgba-source FILE.cc --ico FILE.ico
//
// the C++ source of the default window icon (256 x 256 straight RGBA, rows top to bottom),
// and the Windows icon file (one 256 x 256 image at 4 bits a pixel with a 1-bit mask). The
// picture uses the 16 standard colours only and is either opaque or fully transparent, so the
// two forms hold exactly the same pixels.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kSize = 256;

struct Colour {
  std::uint8_t r, g, b;
};

// The standard 16-colour palette in its usual order.
// clang-format off
constexpr std::array<Colour, 16> kPalette = {{
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
    {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};
// clang-format on
constexpr std::uint8_t kBlack = 0, kTeal = 6, kYellow = 11, kWhite = 15;

// Palette index per pixel, rows top to bottom; none is transparent.
using Canvas = std::vector<std::optional<std::uint8_t>>;

// Geometry in whole numbers, on pixel centres at doubled coordinates (2x + 1, 2y + 1), so
// that every compiler and maths library draws the same pixels.
using I64 = std::int64_t;

// Whether the point lies within `width` of the segment from a to b (all doubled).
bool near_segment(I64 px, I64 py, I64 ax, I64 ay, I64 bx, I64 by, I64 width) {
  I64 dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
  I64 dot = (px - ax) * dx + (py - ay) * dy;
  I64 ex = px - ax, ey = py - ay;
  if (dot > len2) ex = px - bx, ey = py - by;
  if (dot <= 0 || dot > len2) return ex * ex + ey * ey <= width * width;
  // Squared distance to the line, times len2: |p - a|^2 len2 - dot^2.
  return (ex * ex + ey * ey) * len2 - dot * dot <= width * width * len2;
}

I64 cross(I64 ax, I64 ay, I64 bx, I64 by) { return ax * by - ay * bx; }

// A broad teal ring open at the lower left, a white tick outlined in black across it, and a
// yellow disc at the tick's right, on a transparent ground. Hard edges only: every pixel is
// one palette colour or nothing.
Canvas draw() {
  Canvas canvas(kSize * kSize);
  constexpr I64 kCentre = 256, kOuter = 232, kInner = 160;
  // The opening lies between these two directions (y grows downwards): the lower left.
  constexpr I64 kGapFromX = -1, kGapFromY = 3, kGapToX = -3, kGapToY = 1;
  // The tick: a short stroke down to the corner, a long one up to the right.
  constexpr I64 kAx = 132, kAy = 252, kBx = 212, kBy = 332, kCx = 340, kCy = 180;
  constexpr I64 kStroke = 26, kOutline = 38;
  constexpr I64 kDiscX = 380, kDiscY = 304, kDiscR = 36;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      I64 px = 2 * x + 1, py = 2 * y + 1;
      std::optional<std::uint8_t>& pixel = canvas[y * kSize + x];
      I64 dx = px - kCentre, dy = py - kCentre, r2 = dx * dx + dy * dy;
      bool in_gap = cross(kGapFromX, kGapFromY, dx, dy) > 0 && cross(dx, dy, kGapToX, kGapToY) > 0;
      if (r2 >= kInner * kInner && r2 <= kOuter * kOuter && !in_gap) pixel = kTeal;
      auto tick = [&](I64 w) {
        return near_segment(px, py, kAx, kAy, kBx, kBy, w) ||
               near_segment(px, py, kBx, kBy, kCx, kCy, w);
      };
      if (tick(kOutline)) pixel = kBlack;
      if (tick(kStroke)) pixel = kWhite;
      I64 ddx = px - kDiscX, ddy = py - kDiscY;
      if (ddx * ddx + ddy * ddy <= kDiscR * kDiscR) pixel = kYellow;
    }
  }
  return canvas;
}

std::vector<std::uint8_t> rgba_of(const Canvas& canvas) {
  std::vector<std::uint8_t> rgba(canvas.size() * 4, 0);
  for (std::size_t i = 0; i < canvas.size(); ++i) {
    if (!canvas[i]) continue;
    const Colour& c = kPalette[*canvas[i]];
    rgba[i * 4] = c.r;
    rgba[i * 4 + 1] = c.g;
    rgba[i * 4 + 2] = c.b;
    rgba[i * 4 + 3] = 255;
  }
  return rgba;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The icon file: directory, one entry, and the image as a device-independent bitmap whose
// height counts the colour and mask halves, rows bottom to top.
std::vector<std::uint8_t> ico_of(const Canvas& canvas) {
  constexpr std::uint32_t kColourBytes = kSize * kSize / 2;  // 4 bits a pixel
  constexpr std::uint32_t kMaskBytes = kSize * kSize / 8;    // 1 bit a pixel
  constexpr std::uint32_t kImageBytes = 40 + 16 * 4 + kColourBytes + kMaskBytes;
  std::vector<std::uint8_t> out;
  put16(out, 0);      // reserved
  put16(out, 1);      // icon
  put16(out, 1);      // one image
  out.push_back(0);   // width 256
  out.push_back(0);   // height 256
  out.push_back(16);  // colours
  out.push_back(0);
  put16(out, 1);  // planes
  put16(out, 4);  // bits a pixel
  put32(out, kImageBytes);
  put32(out, 22);  // the image follows the directory

  put32(out, 40);
  put32(out, kSize);
  put32(out, kSize * 2);
  put16(out, 1);
  put16(out, 4);
  put32(out, 0);  // no compression
  put32(out, kColourBytes + kMaskBytes);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  for (const Colour& c : kPalette) {
    out.push_back(c.b);
    out.push_back(c.g);
    out.push_back(c.r);
    out.push_back(0);
  }
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; x += 2) {
      auto index = [&](int xx) { return canvas[y * kSize + xx].value_or(0); };
      out.push_back(static_cast<std::uint8_t>(index(x) << 4 | index(x + 1)));
    }
  }
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; x += 8) {
      std::uint8_t bits = 0;
      for (int k = 0; k < 8; ++k) {
        if (!canvas[y * kSize + x + k]) bits |= static_cast<std::uint8_t>(0x80 >> k);
      }
      out.push_back(bits);
    }
  }
  return out;
}

std::string rgba_source(const std::vector<std::uint8_t>& rgba) {
  std::ostringstream out;
  out << "// Generated by talvo-draw-window-icon at build time; do not edit.\n\n"
      << "#include \"talvo/shell/window_icon.h\"\n\n"
      << "namespace talvo::shell {\nnamespace {\n\n"
      << "alignas(4) constexpr std::uint8_t kPixels[" << rgba.size() << "] = {\n";
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    out << static_cast<unsigned>(rgba[i]) << ',';
    if (i % 32 == 31) out << '\n';
  }
  out << "};\n\n}  // namespace\n\n"
      << "std::optional<WindowIcon> default_window_icon() {\n"
      << "  return WindowIcon{" << kSize << ", " << kSize << ", kPixels};\n}\n\n"
      << "}  // namespace talvo::shell\n";
  return std::move(out).str();
}

// The picture as a PNG (RGBA, 8 bits), for the desktop entry's icon. The image data is zlib
// with stored blocks: no compression library is needed, and the file stays small enough.
std::vector<std::uint8_t> png_of(const std::vector<std::uint8_t>& rgba) {
  auto crc = [](const std::uint8_t* p, std::size_t n, std::uint32_t c = 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c;
  };
  auto be32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    be32(out, ~crc(out.data() + start, out.size() - start));
  };
  std::vector<std::uint8_t> header;
  be32(header, kSize);
  be32(header, kSize);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk("IHDR", header);
  std::vector<std::uint8_t> raw;  // each row: filter type 0, then its pixels
  for (int y = 0; y < kSize; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + y * kSize * 4, rgba.begin() + (y + 1) * kSize * 4);
  }
  std::vector<std::uint8_t> z = {0x78, 0x01};
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
             raw.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, b << 16 | a);
  chunk("IDAT", z);
  chunk("IEND", {});
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) {
      std::cerr << "talvo-draw-window-icon: cannot write " << tmp.string() << "\n";
      std::exit(1);
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::cerr << "talvo-draw-window-icon: cannot write " << path.string() << ": " << ec.message()
              << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> source_path, ico_path, png_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--rgba-source")
      source_path = argv[i + 1];
    else if (arg == "--ico")
      ico_path = argv[i + 1];
    else if (arg == "--png")
      png_path = argv[i + 1];
  }
  if (!source_path || !ico_path || (argc != 5 && !(argc == 7 && png_path))) {
    std::cerr << "usage: talvo-draw-window-icon --rgba-source FILE.cc --ico FILE.ico [--png FILE.png]\n";
    return 2;
  }
  Canvas canvas = draw();
  write_file(*source_path, rgba_source(rgba_of(canvas)));
  std::vector<std::uint8_t> ico = ico_of(canvas);
  write_file(*ico_path, std::string_view(reinterpret_cast<const char*>(ico.data()), ico.size()));
  if (png_path) {
    std::vector<std::uint8_t> png = png_of(rgba_of(canvas));
    write_file(*png_path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  }
  return 0;
}
