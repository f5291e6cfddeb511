#include "unicode_text.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>

namespace zavik::worker {
namespace {

// Decodes UTF-8 into UTF-16; an invalid sequence becomes U+FFFD and decoding resumes after its
// first byte.
std::u16string decode(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    int len = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3
              : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(u'\ufffd');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Runs one ICU conversion into a buffer that is grown once when the first try reports how long
// the result is.
template <class Out, class Convert>
bool convert(Out& out, Convert run) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = run(out.data(), static_cast<std::int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = run(out.data(), static_cast<std::int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(length));
  return true;
}

}  // namespace

std::string to_lower_unicode(std::string_view s) {
  const std::u16string text = decode(s);
  // ICU's root-locale lower-casing: the full mappings of the Unicode data, with the final
  // sigma chosen by the Cased and Case_Ignorable properties.
  std::u16string lowered(text.size() + text.size() / 2 + 8, u'\0');
  const bool lowered_ok = convert(lowered, [&](char16_t* dest, std::int32_t cap, UErrorCode* status) {
    return u_strToLower(reinterpret_cast<UChar*>(dest), cap, reinterpret_cast<const UChar*>(text.data()),
                        static_cast<std::int32_t>(text.size()), "", status);
  });
  std::string out(lowered.size() * 3 + 8, '\0');
  const std::u16string& source = lowered_ok ? lowered : text;
  // Only fails when memory runs out; the text then stays as it is (and will not match).
  if (!convert(out, [&](char* dest, std::int32_t cap, UErrorCode* status) {
        std::int32_t length = 0;
        u_strToUTF8(dest, cap, &length, reinterpret_cast<const UChar*>(source.data()),
                    static_cast<std::int32_t>(source.size()), status);
        return length;
      })) {
    return std::string(s);
  }
  return out;
}

}  // namespace zavik::worker
