/*
 * Reads assets out of the embedded table, decompressing an entry's stored Brotli stream on each
 * lookup, lists the stored entries, and gathers Content-Security-Policy hash sources for a page.
 * When the table has no data, every operation returns an empty result.
 */
#include "talvo/shell/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "talvo/shell/embedded_asset_data.h"

// The generated table defines embedded_asset_table(); this file holds the operations.

namespace talvo::shell {
namespace {

// Size of both stack staging buffers, input and output.
constexpr std::size_t kBufferBytes = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Decodes one whole stream through fixed input and output buffers. A stream that is corrupt,
// cut short or followed by stray bytes gives nothing.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
  // The deleter destroys the decoder on every return path, including the error ones.
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The compressed size is only a first guess; the vector grows as output arrives.
  out.reserve(stored.size());
  std::uint8_t in_buf[kBufferBytes];
  std::uint8_t out_buf[kBufferBytes];
  std::size_t fed = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = in_buf;
  for (;;) {
    // Refills only after the decoder has consumed the previous chunk; 10000 stored bytes are fed
    // as 4096, 4096 and 1808.
    if (available_in == 0 && fed < stored.size()) {
      std::size_t n = std::min(kBufferBytes, stored.size() - fed);
      std::copy_n(stored.data() + fed, n, in_buf);
      fed += n;
      next_in = in_buf;
      available_in = n;
    }
    std::size_t available_out = kBufferBytes;
    std::uint8_t* next_out = out_buf;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
    // Output is appended before the result is checked, so bytes written by the final call are
    // kept.
    out.insert(out.end(), out_buf, next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A stream that ends while input remains unread, or before all of it was fed, has trailing
        // bytes and is refused.
        if (available_in != 0 || fed != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more, but everything has been fed: the stream was cut short.
        if (fed == stored.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

// Linear search; the first entry with an equal path wins, and each call decompresses it again.
std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view path) const {
  if (!data_) return std::nullopt;
  for (const EmbeddedFile& f : data_->files) {
    if (f.path == path) return decompress(f.stored);
  }
  return std::nullopt;
}

std::vector<EmbeddedFile> EmbeddedAssetTable::list() const {
  if (!data_) return {};
  return {data_->files.begin(), data_->files.end()};
}

std::vector<CspHashSource> EmbeddedAssetTable::page_hashes(std::string_view html_path) const {
  if (!data_) return {};
  // Global hashes come first, then those of every page entry whose path matches, so duplicate page
  // entries each add theirs.
  std::vector<CspHashSource> out(data_->global_hashes.begin(), data_->global_hashes.end());
  for (const PageHashSources& page : data_->pages) {
    if (page.path == html_path) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

}  // namespace talvo::shell
