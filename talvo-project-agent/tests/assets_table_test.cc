// The embedded asset table: what the build put in it, the form of each stored stream, and
// look-ups of streams that are damaged.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "assets_support.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "talvo/shell/embedded_asset_data.h"
#include "talvo/shell/embedded_assets.h"

namespace talvo::shell {
namespace {

using testing::entry_page_inline_script;
using testing::kWebFiles;
using testing::web_file;

// Copies the bytes into a string so that decoded content compares directly with file text.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Reads a Brotli stream's bits, least significant first.
class BitReader {
 public:
  // The reader keeps only a view of the bytes. The caller's buffer must outlive it.
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Reads n bits from the current position. The first bit read becomes bit 0 of the result.
  // Positions past the end read as 0, so a short stream gives zeros instead of reading beyond the
  // buffer.
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      // pos_ / 8 picks the byte and pos_ % 8 picks the bit inside it, lowest first.
      std::uint32_t bit = pos_ / 8 < bytes_.size() ? (bytes_[pos_ / 8] >> (pos_ % 8)) & 1 : 0;
      v |= bit << i;
    }
    return v;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct StreamHeader {
  // 16 to 24 for the codes read_header maps. The one code it does not map is reported as -1.
  int window_bits = 0;
  bool first_block_last = false;
  bool first_block_empty = false;
  // Holds the real length, because the stored field is one less than it.
  std::uint64_t first_block_length = 0;  // 0 for a metadata block
};

// Reads only the stream's window field and the header of its first meta-block. Reading stops as
// soon as the block is known to be empty or metadata.
StreamHeader read_header(std::span<const std::uint8_t> stream) {
  BitReader r(stream);
  StreamHeader h;
  // A first bit of 0 means 16. Otherwise three more bits n give 17 + n when n is nonzero; for
  // example, n = 5 gives the 22 the tests expect.
  if (r.bits(1) == 0) {
    h.window_bits = 16;
  } else if (std::uint32_t n = r.bits(3); n != 0) {
    h.window_bits = 17 + static_cast<int>(n);
  } else {
    // When n is 0, three further bits m decide: 0 gives 17, 1 gives -1, and 2 to 7 give 10 to 15.
    std::uint32_t m = r.bits(3);
    h.window_bits = m == 0 ? 17 : (m == 1 ? -1 : 8 + static_cast<int>(m));
  }
  h.first_block_last = r.bits(1) == 1;
  // The empty flag is present only on a final block. A final empty block has no length field.
  if (h.first_block_last && r.bits(1) == 1) {
    h.first_block_empty = true;
    return h;
  }
  // Codes 0 to 2 mean 4 to 6 length nibbles follow. Code 3 marks a metadata block, whose length is
  // left at 0.
  std::uint32_t nibbles = r.bits(2);
  if (nibbles == 3) return h;  // metadata block
  std::uint64_t length = 0;
  // Nibbles are assembled lowest first. For example, nibbles 3, 2, 0, 0 give 0x23 = 35, and the +1
  // below makes the length 36.
  for (std::uint32_t i = 0; i < nibbles + 4; ++i) length |= std::uint64_t{r.bits(4)} << (4 * i);
  h.first_block_length = length + 1;
  return h;
}

// A linear search by exact path that returns the first match, or nullptr when the path is absent.
const EmbeddedFile* find(const std::vector<EmbeddedFile>& files, std::string_view path) {
  auto it = std::find_if(files.begin(), files.end(),
                         [&](const EmbeddedFile& f) { return f.path == path; });
  return it == files.end() ? nullptr : &*it;
}

// Equal sets prove that the same paths are present. The size comparison then catches a duplicate,
// which the set would have collapsed.
TEST(EmbeddedAssetTable, HoldsExactlyTheNineFilesAndEachDecodesToItsSource) {
  EmbeddedAssetTable table = embedded_asset_table();
  std::vector<EmbeddedFile> files = table.list();
  std::set<std::string_view> listed;
  for (const EmbeddedFile& f : files) listed.insert(f.path);
  EXPECT_EQ(listed, std::set<std::string_view>(std::begin(kWebFiles), std::end(kWebFiles)));
  EXPECT_EQ(files.size(), listed.size()) << "a path is listed twice";

  for (std::string_view path : kWebFiles) {
    SCOPED_TRACE(std::string(path));
    std::string source = web_file(path);
    // An empty source means the file could not be read. Comparing against it would otherwise pass
    // for an empty table entry.
    ASSERT_FALSE(source.empty());
    auto got = table.get(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text_of(*got), source);
  }
}

// Every stream is written for a 4 MiB window and holds its file in one final meta-block whose
// declared length is the file's size. A tiny or incompressible file would be stored as an
// uncompressed block first; the failure names it.
TEST(EmbeddedAssetTable, EachStreamIsOneFinalMetaBlockWithWindow22) {
  // The header is checked without decoding the stream, so these facts hold for the stored bytes
  // themselves.
  std::vector<EmbeddedFile> files = embedded_asset_table().list();
  for (std::string_view path : kWebFiles) {
    const EmbeddedFile* f = find(files, path);
    ASSERT_NE(f, nullptr) << path;
    StreamHeader h = read_header(f->stored);
    EXPECT_EQ(h.window_bits, 22) << path;
    EXPECT_TRUE(h.first_block_last && !h.first_block_empty)
        << path << ": first meta-block not final";
    EXPECT_EQ(h.first_block_length, web_file(path).size()) << path;
    // Stored must be strictly smaller than the source, so a file that did not shrink fails.
    EXPECT_LT(f->stored.size(), web_file(path).size()) << path << ": not compressed";
  }
}

TEST(EmbeddedAssetTable, PageHashesAreTheGlobalOnesThenThePagesOwn) {
  // The script is found by searching the page text directly, not by taking it from the table.
  std::string script = entry_page_inline_script();
  ASSERT_FALSE(script.empty());
  std::string own = "'sha256-" + base::base64_encode(base::sha256(script)) + "'";
  // 53 is 8 characters of "'sha256-", plus 44 base64 characters for a 32-byte digest, plus the
  // closing quote.
  ASSERT_EQ(own.size(), 53u);

  EmbeddedAssetTable table = embedded_asset_table();
  // This build's host injects no inline script, so there are no global sources.
  EXPECT_EQ(table.page_hashes("/index.html"),
            (std::vector<CspHashSource>{{CspHashSource::Kind::Script, own}}));
  // Page look-ups match the exact path. An unlisted page, or one spelled in another case, gets
  // only the globals, and this build has none.
  EXPECT_TRUE(table.page_hashes("/other.html").empty());
  EXPECT_TRUE(table.page_hashes("/INDEX.html").empty());

  static constexpr CspHashSource kGlobal[] = {{CspHashSource::Kind::Script, "'sha256-g1'"},
                                              {CspHashSource::Kind::Script, "'sha256-g2'"}};
  static constexpr CspHashSource kOwn[] = {{CspHashSource::Kind::Script, "'sha256-own'"}};
  static constexpr PageHashSources kPages[] = {{"/index.html", kOwn}};
  // The file list is empty because only the two hash lists matter here.
  static constexpr EmbeddedAssetTable::Data kData{{}, kGlobal, kPages};
  EmbeddedAssetTable with_globals(&kData);
  // Globals come first, in their stored order, followed by the page's own sources. Other pages get
  // the globals alone.
  EXPECT_EQ(with_globals.page_hashes("/index.html"),
            (std::vector<CspHashSource>{kGlobal[0], kGlobal[1], kOwn[0]}));
  EXPECT_EQ(with_globals.page_hashes("/other.html"),
            (std::vector<CspHashSource>{kGlobal[0], kGlobal[1]}));
}

// Quality 11, window 22. Otherwise this matches the helper in the serving test.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Look-ups of missing paths and of streams that do not decode: all come back as nothing. The
// incompressible file is larger than the decoder's 4 KiB buffers on both sides. (Brotli has no
// checksum: a changed byte inside a stored block decodes, to other bytes.)
TEST(EmbeddedAssetTable, DamagedStreamsCountAsMissing) {
  // 20000 bytes from a fixed seed, so every run builds the same file. Random bytes do not
  // compress, which keeps the stream larger than 8192 bytes.
  std::string big(20000, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  static const std::vector<std::uint8_t> good = brotli("<p>hello</p>");
  static const std::vector<std::uint8_t> large = brotli(big);
  ASSERT_GT(large.size(), 8192u);
  // Drops the last 100 bytes of a valid stream, so it ends before its data does.
  static const std::vector<std::uint8_t> truncated(large.begin(), large.end() - 100);
  // A complete valid stream followed by a single zero byte.
  static const std::vector<std::uint8_t> trailing = [] {
    auto v = good;
    v.push_back(0);
    return v;
  }();
  static const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  static const EmbeddedFile files[] = {
      {"/good.html", good},         {"/large.bin", large},    {"/truncated.bin", truncated},
      {"/trailing.html", trailing}, {"/garbage.js", garbage}, {"/empty.js", {}},
  };
  static const EmbeddedAssetTable::Data data{files, {}, {}};
  EmbeddedAssetTable table(&data);

  // transform applies text_of only when a value is present, so a miss compares as an empty
  // optional rather than as a string.
  ASSERT_EQ(table.get("/good.html").transform(text_of), "<p>hello</p>");
  ASSERT_EQ(table.get("/large.bin").transform(text_of), big);
  struct Case {
    std::string_view path;
    const char* what;
  };
  // Every one of these must come back as no value. A damaged stream is reported the same way as a
  // path that does not exist.
  for (const Case& c :
       {Case{"/truncated.bin", "cut short"}, Case{"/trailing.html", "stray byte after the end"},
        Case{"/garbage.js", "not Brotli"}, Case{"/empty.js", "no bytes"},
        Case{"/GOOD.html", "case differs"}, Case{"good.html", "no leading slash"},
        Case{"/good.html/", "trailing slash"}, Case{"/nothing", "no such file"}}) {
    EXPECT_FALSE(table.get(c.path).has_value()) << c.path << ": " << c.what;
  }
  // setup() on a default-constructed table still leaves it with no files and no hashes.
  EmbeddedAssetTable empty;
  empty.setup();
  EXPECT_FALSE(empty.get("/index.html").has_value());
  EXPECT_TRUE(empty.list().empty());
  EXPECT_TRUE(empty.page_hashes("/index.html").empty());
}

}  // namespace
}  // namespace talvo::shell
