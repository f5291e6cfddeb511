/*
 * Parses http and https URL strings into a Url holding scheme, userinfo, host, port, path, query
 * and fragment, following the special-scheme rules of the URL Standard. parse_url strips
 * whitespace, then splits off scheme, authority, path, query and fragment in that order,
 * percent-encoding each part with its own set. The host goes to parse_host, which chooses IPv6 for
 * a bracketed host, IPv4 when the name ends in a number, and otherwise a lower-cased domain,
 * mapped through libidn2 when it is not plain ASCII. Hosts and ports are stored in serialized
 * form, so href rebuilds a normalized string and origin supplies the default port.
 */
#include "base/url.h"

#include <idn2.h>

#include <array>
#include <memory>
#include <vector>

namespace base {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers check is_hex_digit first; any character outside 0-9 and a-f is handled as an uppercase
// letter.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// ASCII only: bytes of 0x80 and above pass through, so UTF-8 sequences are left untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }  // special schemes treat both alike

// The percent-encode sets of the standard; every set includes C0 controls and bytes above
// 0x7E (so UTF-8 sequences are encoded byte by byte).
enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range '[' through '^' covers "[", "\", "]" and "^".
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Appends to out without clearing it. An existing "%" is not escaped, so "%41" stays as written; a
// space becomes "%20" and the byte 0xE9 becomes "%E9".
void percent_encode(std::string_view in, EncodeSet set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal with 0x. nullopt: not a
// number. Values above 2^32 are clamped (they fail the range checks either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", is not a number.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A single "0" stays decimal because of the size check, "08" fails as octal, and "0x" alone
  // leaves nothing to read and yields 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex_digit(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping to 2^32 + 1 also keeps further digits from wrapping the 64-bit value, and that
    // value exceeds the largest limit in parse_ipv4.
    if (v > (std::uint64_t{1} << 32)) v = std::uint64_t{1} << 32 | 1;  // stays "too large"
  }
  return v;
}

// Always returns at least one part: "" gives {""} and "a." gives {"a", ""}, so callers may use
// back() freely.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One trailing empty label is dropped, so "example.1." counts; a lone "." does not.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // The digit test is separate so that a part such as "09", which octal parsing refuses, still
  // routes the host to parse_ipv4 and fails there rather than passing as a domain.
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte; the last part fills all remaining bytes.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

// Dotted decimal, most significant byte first.
std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 255);
    if (i) out.push_back('.');
  }
  return out;
}

// Reads pieces of up to four hex digits, notes where a single "::" falls in compress, and accepts
// a trailing dotted IPv4 that fills two pieces. The pieces after compress are then moved to the
// end to open the zero gap. at() returns '\0' past the end, so lookahead never reads outside the
// input.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };
  // A leading colon must be "::". For "::1": piece and compress become 1, "1" lands in address[1],
  // piece becomes 2, then one swap moves it to address[7].
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth digit is neither ".", ":" nor the end, so it
    // fails below.
    while (length < 4 && !eof() && is_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A "." after digits starts an embedded IPv4: rewind to the piece's start and reread it as
    // decimal. It needs two free pieces, hence the limit of 6.
    if (at(p) == '.' && !eof()) {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_digit(at(p))) return std::nullopt;
        while (!eof() && is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The IPv4 part must end the address, and break skips the piece store below because its
      // pieces were already written.
      break;
    } else if (!eof() && at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1:", fails.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // For "1::2", compress is 2 and piece ends at 3, so one swap moves address[2] to address[7].
  // Without "::" exactly eight pieces are required.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1, best = 1;
  // best starts at 1 so that only runs of two or more qualify, and the strict comparison keeps the
  // first of equal runs.
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // ignore0 skips the zeros of the compressed run. {1,0,0,2,0,0,0,3} compresses pieces 4 to 6 and
  // gives "[1:0:0:2::3]"; {1,0,0,0,0,0,0,0} gives "[1::]".
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = a[i];
    do {
      // Lowercase hex without leading zeros, built from the low digit up.
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Controls, space, DEL and the listed punctuation cannot appear in a domain.
bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The domain-to-ASCII step for a name that is not plain ASCII or holds a "xn--" label: UTS #46
// ToASCII, nontransitional (libidn2). Whatever libidn2 refuses is refused, which is somewhat
// stricter than the URL Standard (hyphens in the third and fourth place, labels over 63 bytes,
// symbols such as emoji). Invalid UTF-8, invalid Punycode and an empty result fail as well.
std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  // unique_ptr calls idn2_free only when out is non-null, and it does so on every return path
  // below.
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr || *out == '\0') return std::unexpected(UrlError::InvalidHost);
  std::string result(out);
  for (char& ch : result) {
    auto c = static_cast<unsigned char>(ch);
    // A mapped character (a full-width "%", say) may have become a forbidden one.
    if (c >= 0x80 || forbidden_domain_byte(c)) return std::unexpected(UrlError::InvalidHost);
    // The accepted result is stored lower-cased.
    ch = ascii_lower(ch);
  }
  return result;
}

std::expected<void, UrlError> parse_host(std::string_view in, Url& url) {
  if (in.empty()) return std::unexpected(UrlError::MissingHost);
  if (in.front() == '[') {
    if (in.back() != ']') return std::unexpected(UrlError::InvalidHost);
    auto a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) return std::unexpected(UrlError::InvalidHost);
    url.host_kind = Url::HostKind::Ipv6;
    // The stored IPv6 host keeps its brackets, so href writes it back as "[...]".
    url.host = serialize_ipv6(*a);
    return {};
  }
  // Decoding first means an escaped forbidden byte such as "%2F" is refused just like "/", and
  // "%41" is treated as "a".
  std::string domain = percent_decode(in);
  bool ascii = true;
  for (char& ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    // An ASCII byte comes out of the IDNA mapping unchanged (lower-cased), so a forbidden one
    // can be refused here already; this also keeps NUL away from the C interface below.
    if (c < 0x80 && forbidden_domain_byte(c)) return std::unexpected(UrlError::InvalidHost);
    ascii = ascii && c < 0x80;
    ch = ascii_lower(ch);
  }
  if (domain.empty()) return std::unexpected(UrlError::InvalidHost);
  bool punycode = false;
  // A label starting with "xn--" also goes through libidn2, so its Punycode is checked even when
  // the name is plain ASCII.
  for (auto label : split_dots(domain)) punycode = punycode || label.starts_with("xn--");
  if (!ascii || punycode) {
    auto mapped = domain_to_ascii(domain);
    if (!mapped) return std::unexpected(mapped.error());
    domain = std::move(*mapped);
  }
  // Runs on the mapped ASCII form; a name ending in a number must then be a whole valid IPv4
  // address, so "foo.1" is refused rather than kept as a domain.
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(UrlError::InvalidHost);
    url.host_kind = Url::HostKind::Ipv4;
    url.host = serialize_ipv4(*v4);
    return {};
  }
  url.host_kind = Url::HostKind::Domain;
  url.host = std::move(domain);
  return {};
}

// Any scheme other than "https" gets 80; parse_url admits only http and https.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Percent-encoded dots count as dots, with the hex letter in either case.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." ||
         s == "%2e%2e" || s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

}  // namespace

// A "%" without two hex digits after it is copied literally, so "%4" stays "%4" while "%41"
// becomes "A". Decoded bytes can be anything, NUL included.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex_digit(in[i + 1]) && is_hex_digit(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::string_view url_error_text(UrlError e) {
  switch (e) {
    case UrlError::MissingScheme: return "relative URL without a base";
    case UrlError::UnsupportedScheme: return "unsupported URL scheme";
    case UrlError::MissingHost: return "empty host";
    case UrlError::InvalidHost: return "invalid host";
    case UrlError::InvalidPort: return "invalid port number";
  }
  return "invalid URL";
}

// parse_url stores a port only when it differs from the default, so an absent port means the
// default.
std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme); }

UrlOrigin Url::origin() const { return UrlOrigin{scheme, host, port_or_default()}; }

std::string Url::href() const {
  std::string out = scheme + "://";
  if (has_credentials()) {
    out += username;
    // The colon and password appear only when the password is non-empty.
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Leading and trailing control bytes and spaces are trimmed before the inner tabs and newlines are
// dropped.
std::expected<Url, UrlError> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view s = input;

  Url url;
  // A scheme must start with a letter; "/a" or "" fails here.
  if (s.empty() || !is_alpha(s[0])) return std::unexpected(UrlError::MissingScheme);
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' ||
                          s[i] == '.')) {
    ++i;
  }
  // Without a ":" after the scheme characters there is no scheme, e.g. "example.com";
  // "localhost:8080" does find one, "localhost", and is refused as unsupported.
  if (i >= s.size() || s[i] != ':') return std::unexpected(UrlError::MissingScheme);
  for (char c : s.substr(0, i)) url.scheme.push_back(ascii_lower(c));
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(UrlError::UnsupportedScheme);
  }
  s.remove_prefix(i + 1);
  while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);

  // Authority: up to the first slash, backslash, "?" or "#"; userinfo ends at its last "@".
  std::size_t end = 0;
  while (end < s.size() && !is_slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
  std::string_view authority = s.substr(0, end);
  s.remove_prefix(end);
  // Splitting at the last "@" means "a@b@host" has the userinfo "a@b", whose "@" is encoded as
  // "%40".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // "user@" with nothing after it has no host.
    if (authority.empty()) return std::unexpected(UrlError::MissingHost);
    // The first colon ends the username; later colons belong to the password and are encoded as
    // "%3A".
    std::size_t colon = userinfo.find(':');
    percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo, url.username);
    if (colon != std::string_view::npos) {
      percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo, url.password);
    }
  }

  // Host, then port after the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 host, so "[::1]:8080" splits at the colon after "]".
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) return std::unexpected(UrlError::MissingHost);
  if (auto r = parse_host(host, url); !r) return std::unexpected(r.error());
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    // The range check after each digit keeps value from overflowing. An empty port, as in "h:",
    // leaves no port, and "0080" is read as 80.
    for (char c : port) {
      if (!is_digit(c)) return std::unexpected(UrlError::InvalidPort);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::unexpected(UrlError::InvalidPort);
    }
    if (!port.empty() && value != default_port(url.scheme)) {
      url.port = static_cast<std::uint16_t>(value);
    }
  }

  // Path: segments up to "?" or "#", with "." and ".." resolved.
  std::size_t path_end = 0;
  while (path_end < s.size() && s[path_end] != '?' && s[path_end] != '#') ++path_end;
  // The path runs from after the authority up to "?" or "#"; it may be empty.
  std::string_view path = s.substr(0, path_end);
  s.remove_prefix(path_end);
  // One leading slash is removed; the loop below then splits on slashes and backslashes alike.
  if (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
  std::vector<std::string> segments;
  for (;;) {
    std::size_t k = 0;
    while (k < path.size() && !is_slash(path[k])) ++k;
    std::string_view seg = path.substr(0, k);
    bool last = k == path.size();
    // ".." pops one segment and never goes above the root. When it is last it keeps a trailing
    // slash: "/a/b/.." gives "/a/". A "." in the middle drops out: "/a/./b" gives "/a/b".
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      percent_encode(seg, EncodeSet::Path, enc);
      segments.push_back(std::move(enc));
    }
    if (last) break;
    path.remove_prefix(k + 1);
  }
  for (const auto& seg : segments) url.path += "/" + seg;
  if (url.path.empty()) url.path = "/";

  if (!s.empty() && s.front() == '?') {
    std::size_t hash = s.find('#');
    url.query.emplace();
    // The query is the text between "?" and the first "#": for "?x#y", hash is 2 and substr(1, 1)
    // is "x". Afterwards s starts at the "#", if any.
    percent_encode(s.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                   EncodeSet::SpecialQuery, *url.query);
    s.remove_prefix(hash == std::string_view::npos ? s.size() : hash);
  }
  if (!s.empty() && s.front() == '#') {
    url.fragment.emplace();
    // The fragment is everything after the first "#"; the Fragment set does not contain "#", so a
    // later "#" is kept as is.
    percent_encode(s.substr(1), EncodeSet::Fragment, *url.fragment);
  }
  return url;
}

}  // namespace base
