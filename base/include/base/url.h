// A URL parser for http and https URLs, following the WHATWG URL Standard's basic URL parser
// for special schemes with no base URL: tab and newline removal, lenient slashes, userinfo,
// host parsing (domains, IPv4 in all its number forms, IPv6 with compression and an embedded
// IPv4 tail), default-port elision, path dot segments and the percent-encode sets.
//
// Internationalised domain names (non-ASCII hosts and "xn--" labels) pass the domain-to-ASCII
// step, UTS #46 ToASCII nontransitional, through libidn2, and are serialised in their ASCII
// form; what libidn2 refuses (invalid Punycode, disallowed code points such as emoji, hyphens
// at a label's ends or in its third and fourth place) fails with InvalidHost.
//
// Outside this subset the parser refuses rather than guessing: schemes other than http and
// https and relative references fail with UrlError.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class UrlError {
  MissingScheme,      // no "scheme:" at the start
  UnsupportedScheme,  // a scheme other than http and https
  MissingHost,        // empty host
  InvalidHost,        // forbidden code point, bad IPv4 or IPv6 literal, unsupported domain
  InvalidPort,        // not digits, or above 65535
};
std::string_view url_error_text(UrlError e);

// Turns each "%" followed by two hexadecimal digits into that byte; every other byte, a "%"
// without two digits after it included, stays as it is (the URL Standard's percent-decode).
std::string percent_decode(std::string_view in);

struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the scheme's default applied
  bool operator==(const UrlOrigin&) const = default;
};

struct Url {
  enum class HostKind { Domain, Ipv4, Ipv6 };

  std::string scheme;  // "http" or "https"
  std::string username;  // percent-encoded; empty when none
  std::string password;  // percent-encoded; empty when none
  HostKind host_kind = HostKind::Domain;
  std::string host;                 // serialised: lowercase domain, dotted IPv4, "[...]" IPv6
  std::optional<std::uint16_t> port;  // absent when not given or equal to the default
  std::string path;                 // serialised, always starting with "/"
  std::optional<std::string> query;     // without the "?"; present (maybe empty) after a "?"
  std::optional<std::string> fragment;  // without the "#"; present (maybe empty) after a "#"

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  std::uint16_t port_or_default() const;
  UrlOrigin origin() const;
  // The serialised URL.
  std::string href() const;
};

std::expected<Url, UrlError> parse_url(std::string_view input);

}  // namespace base
