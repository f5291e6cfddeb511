// The worker's streaming raw-id scanner against a whole read of the same line: on any valid UTF-8
// line, cut into pieces at places taken from the input, both must give the same id (or none).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "zavik/worker/raw_id_scanner.h"
#include "zavik/worker/worker_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size; the rest is the line.
  const std::size_t piece = 1 + data[0] % 16;
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!base::is_valid_utf8(line)) return 0;  // the line reader refuses such a line first
  zavik::worker::RawIdScanner scanner(4096);
  for (std::size_t i = 0; i < line.size(); i += piece) scanner.feed(line.substr(i, piece));
  auto scanned = scanner.finish();
  auto whole = zavik::worker::raw_request_id(line);
  // An id over the scanner's limit is not kept; a whole read keeps it.
  if (whole && whole->size() > 4096) whole.reset();
  if (scanned != whole) std::abort();
  return 0;
}
