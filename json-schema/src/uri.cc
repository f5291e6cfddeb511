/*
 * Implements the URI helpers declared in uri.h. parse splits a reference into string_view pieces:
 * scheme, authority, path, query and fragment. resolve_uri picks each target piece from the
 * reference or the base by the rules of RFC 3986 section 5.2.2, sends the chosen path through
 * remove_dot_segments, and compose writes the target back as text. Parts holds views into the
 * inputs, so those inputs must stay alive until compose has copied them. The JSON Pointer
 * functions stand apart: parse_pointer unescapes ~0 and ~1, and append_pointer_token escapes them.
 */
#include "uri.h"

namespace json::schema {
namespace {

struct Parts {
  std::string_view scheme;  // without ':'
  bool has_scheme = false;
  std::string_view authority;
  bool has_authority = false;
  std::string_view path;
  std::string_view query;
  bool has_query = false;
  std::string_view fragment;
  bool has_fragment = false;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns the length of a leading scheme, or 0 when there is none. The text must start with a
// letter and reach a ':' through letters, digits, '+', '-' or '.'. So "urn:x" gives 3, while
// "a/b:c" and "noscheme" give 0.
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

Parts parse(std::string_view s) {
  Parts p;
  // The scheme's ':' is removed together with the scheme.
  if (std::size_t n = scheme_length(s); n > 0) {
    p.has_scheme = true;
    p.scheme = s.substr(0, n);
    s.remove_prefix(n + 1);
  }
  // The fragment is cut before the query, so a '?' after '#' stays in the fragment: "a#b?c" has
  // fragment "b?c" and no query.
  if (std::size_t h = s.find('#'); h != std::string_view::npos) {
    p.has_fragment = true;
    p.fragment = s.substr(h + 1);
    s = s.substr(0, h);
  }
  if (std::size_t q = s.find('?'); q != std::string_view::npos) {
    p.has_query = true;
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  // An authority runs from "//" to the next '/', which starts the path. With no '/' the path is
  // empty, as for "//host".
  if (s.substr(0, 2) == "//") {
    p.has_authority = true;
    s.remove_prefix(2);
    std::size_t slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  p.path = s;
  return p;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    // Leading "../" and "./" are dropped. For "/./", only "/." is removed, so the remaining slash
    // starts the next segment.
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // A "/.." also removes the last output segment together with its slash. For example, out
      // "/a/b" and in "/../c" becomes out "/a", and later "/a/c".
      std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Otherwise one segment moves from in to out, with its leading '/'. The search starts past
      // that slash, so "/a/b" moves "/a".
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      std::string_view seg = in.substr(0, next);
      out.append(seg);
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

// Writes the parts in RFC order. Present but empty parts still get their delimiter, so an empty
// fragment yields a trailing '#'.
std::string compose(const Parts& p, const std::string& path) {
  std::string out;
  if (p.has_scheme) {
    out.append(p.scheme);
    out += ':';
  }
  if (p.has_authority) {
    out += "//";
    out.append(p.authority);
  }
  out += path;
  if (p.has_query) {
    out += '?';
    out.append(p.query);
  }
  if (p.has_fragment) {
    out += '#';
    out.append(p.fragment);
  }
  return out;
}

}  // namespace

bool has_scheme(std::string_view uri) { return scheme_length(uri) > 0; }

// A reference with its own scheme is taken whole, with only dot segments removed. Otherwise the
// base supplies the scheme, and possibly the authority, path and query.
std::string resolve_uri(std::string_view base, std::string_view reference) {
  Parts r = parse(reference);
  Parts b = parse(base);
  Parts t;
  std::string path;
  if (r.has_scheme) {
    t = r;
    path = remove_dot_segments(r.path);
  } else {
    t.has_scheme = b.has_scheme;
    t.scheme = b.scheme;
    if (r.has_authority) {
      t.has_authority = true;
      t.authority = r.authority;
      path = remove_dot_segments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      t.has_authority = b.has_authority;
      t.authority = b.authority;
      if (r.path.empty()) {
        path = std::string(b.path);
        t.has_query = r.has_query || b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (b.has_authority && b.path.empty()) {
            merged = "/";
          } else {
            std::size_t slash = b.path.rfind('/');
            if (slash != std::string_view::npos) merged = std::string(b.path.substr(0, slash + 1));
          }
          merged.append(r.path);
          path = remove_dot_segments(merged);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
    }
  }
  // The fragment comes only from the reference, never from the base.
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  return compose(t, path);
}

// Splits at the first '#'. Both views point into uri, so uri must outlive the result.
SplitUri split_fragment(std::string_view uri) {
  SplitUri s;
  std::size_t h = uri.find('#');
  if (h == std::string_view::npos) {
    s.resource = uri;
    return s;
  }
  s.resource = uri.substr(0, h);
  s.fragment = uri.substr(h + 1);
  s.has_fragment = true;
  return s;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only when two hex digits follow the '%'. "%4" at the end of the text
    // and "%zz" are copied byte for byte.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::vector<std::string>> parse_pointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  // The empty pointer names the whole document and has no tokens.
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') return std::nullopt;
  std::size_t i = 1;
  while (true) {
    // Each '/' starts a token, so "/" yields one empty token, and "/a/" yields "a" and "".
    std::size_t next = pointer.find('/', i);
    std::string_view raw = pointer.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    std::string token;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '~') {
        token += raw[k];
      } else if (k + 1 < raw.size() && (raw[k + 1] == '0' || raw[k + 1] == '1')) {
        token += raw[k + 1] == '0' ? '~' : '/';
        ++k;
      } else {
        return std::nullopt;
      }
    }
    tokens.push_back(std::move(token));
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return tokens;
}

// Each character is escaped on its own, so the output parses back to the same token: "a/b~" is
// written as "/a~1b~0".
void append_pointer_token(std::string& out, std::string_view token) {
  out += '/';
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

}  // namespace json::schema
