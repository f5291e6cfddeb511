#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct UrlCase {
  const char* input;
  const char* href;  // expected serialisation, or nullptr when parsing must fail
  UrlError error = UrlError::InvalidHost;
  Url::HostKind kind = Url::HostKind::Domain;
};

TEST(UrlParse, TableOfCases) {
  const UrlCase cases[] = {
      // Plain domains, case folding, default ports.
      {"https://api.openai.com/v1", "https://api.openai.com/v1"},
      {"HTTPS://API.Example.COM:443/x", "https://api.example.com/x"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"https://host:/", "https://host/"},
      {"https://host:0443/", "https://host/"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://localhost./", "https://localhost./"},
      // Lenient slashes, white space and control characters.
      {"http:example.com", "http://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https:////example.com///", "https://example.com///"},
      {"  https://host/\n", "https://host/"},
      {"ht\ttps://ho\nst/p\ra", "https://host/pa"},
      // IPv4 literals in every number form.
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1", {}, Url::HostKind::Ipv4},
      {"http://127.1/", "http://127.0.0.1/", {}, Url::HostKind::Ipv4},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/", {}, Url::HostKind::Ipv4},
      {"http://0177.0.0.1/", "http://127.0.0.1/", {}, Url::HostKind::Ipv4},
      {"http://2130706433/", "http://127.0.0.1/", {}, Url::HostKind::Ipv4},
      {"http://10.0.0.5./", "http://10.0.0.5/", {}, Url::HostKind::Ipv4},
      {"http://0x/", "http://0.0.0.0/", {}, Url::HostKind::Ipv4},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://1.2.3.09/", nullptr},
      {"http://foo.09/", nullptr},
      {"http://4294967296/", nullptr},
      {"http://1.2.3.256/", nullptr},
      // Version numbers that do not end in a number stay domains.
      {"http://1.2.3.4x/", "http://1.2.3.4x/"},
      // IPv6 literals.
      {"http://[::1]:8080/", "http://[::1]:8080/", {}, Url::HostKind::Ipv6},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", {}, Url::HostKind::Ipv6},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", {}, Url::HostKind::Ipv6},
      {"http://[2001:DB8::1]/", "http://[2001:db8::1]/", {}, Url::HostKind::Ipv6},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", {}, Url::HostKind::Ipv6},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/", {}, Url::HostKind::Ipv6},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/", {}, Url::HostKind::Ipv6},
      {"http://[::]/", "http://[::]/", {}, Url::HostKind::Ipv6},
      {"http://[::1/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[::1::]/", nullptr},
      {"http://[1.2.3.4]/", nullptr},
      {"http://[::1.2.3]/", nullptr},
      {"http://[::01.2.3.4]/", nullptr},
      {"http://[12345::]/", nullptr},
      {"http://[:1]/", nullptr},
      // Userinfo.
      {"https://user:pass@host/", "https://user:pass@host/"},
      {"https://user@host/", "https://user@host/"},
      {"https://:secret@host/", "https://:secret@host/"},
      {"https://@host/", "https://host/"},
      {"https://:@host/", "https://host/"},
      {"https://a@b@host/", "https://a%40b@host/"},
      {"https://a b:c/d@host/", nullptr},  // "/" ends the authority: "a b" is the host
      {"https://user@/", nullptr, UrlError::MissingHost},
      // Query and fragment.
      {"https://host/?", "https://host/?"},
      {"https://host/p?q=1#frag", "https://host/p?q=1#frag"},
      {"https://host#", "https://host/#"},
      {"https://host/a b?c d'#e f`", "https://host/a%20b?c%20d%27#e%20f%60"},
      {"https://host/?a#b?c#d", "https://host/?a#b?c#d"},
      // Paths.
      {"https://host/a/./b/../c", "https://host/a/c"},
      {"https://host/a/%2e%2E/b/.", "https://host/b/"},
      {"https://host/..", "https://host/"},
      {"https://host/caf\xc3\xa9", "https://host/caf%C3%A9"},
      // Failures.
      {"https://host:65536/", nullptr, UrlError::InvalidPort},
      {"https://host:12a/", nullptr, UrlError::InvalidPort},
      {"https://:443/", nullptr, UrlError::MissingHost},
      {"https:///", nullptr, UrlError::MissingHost},
      {"https://", nullptr, UrlError::MissingHost},
      {"ftp://host/", nullptr, UrlError::UnsupportedScheme},
      {"api.openai.com/v1", nullptr, UrlError::MissingScheme},
      {"", nullptr, UrlError::MissingScheme},
      {"1http://host/", nullptr, UrlError::MissingScheme},
      {"https://exa mple.com/", nullptr},
      {"https://exa%20mple.com/", nullptr},
      {"https://exa<mple.com/", nullptr},
      // Internationalised names go through UTS #46 ToASCII, nontransitional.
      {"https://b\xc3\xbc" "cher.de/", "https://xn--bcher-kva.de/"},
      {"https://xn--bcher-kva.de/", "https://xn--bcher-kva.de/"},
      {"https://xn--mnchen-3ya.de/v1", "https://xn--mnchen-3ya.de/v1"},
      {"https://XN--MNCHEN-3YA.DE/v1", "https://xn--mnchen-3ya.de/v1"},
      {"https://M\xc3\x9cNCHEN.de/", "https://xn--mnchen-3ya.de/"},
      {"https://mu\xcc\x88nchen.de/", "https://xn--mnchen-3ya.de/"},  // decomposed
      {"https://b%C3%BCcher.de/", "https://xn--bcher-kva.de/"},
      {"https://fa\xc3\x9f.de/", "https://xn--fa-hia.de/"},  // not mapped to "ss"
      {"https://\xef\xbc\xa1pi.example.com/", "https://api.example.com/"},  // full-width A
      {"https://api\xe3\x80\x82" "example.\xc3\xbc/", "https://api.example.xn--tda/"},  // ideographic full stop
      {"https://xn--a.de/", nullptr},
      {"https://xn--.de/", nullptr},
      {"https://xn--abc-/", nullptr},
      {"https://a.xn--/", nullptr},
      {"https://-\xc3\xbc.de/", nullptr},
      {"https://b%FFcher.de/", nullptr},  // not UTF-8
      {"https://\xef\xbc\x85\xc3\xbc.de/", nullptr},  // full-width percent sign
      {"https://\xc3\xbc\xe2\x80\x8d.de/", nullptr},  // joiner out of context
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_url(c.input);
    if (c.href == nullptr) {
      ASSERT_FALSE(r.has_value()) << r->href();
      EXPECT_EQ(r.error(), c.error) << url_error_text(r.error());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << url_error_text(r.error());
    EXPECT_EQ(r->href(), c.href);
    EXPECT_EQ(r->host_kind, c.kind);
  }
}

TEST(UrlParse, PartsAreSeparated) {
  auto u = parse_url("https://u%3Ax:p@h@Example.org:8443/a/b?q=1&r=2#top");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "u%3Ax");
  EXPECT_EQ(u->password, "p%40h");
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->host, "example.org");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1&r=2");
  EXPECT_EQ(u->fragment, "top");

  auto plain = parse_url("https://example.org");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has_credentials());
  EXPECT_FALSE(plain->query.has_value());
  EXPECT_FALSE(plain->fragment.has_value());
  EXPECT_FALSE(plain->port.has_value());
}

TEST(UrlParse, OriginAppliesTheDefaultPort) {
  auto a = parse_url("https://api.example.com:443/v1");
  auto b = parse_url("https://API.example.com");
  auto c = parse_url("https://api.example.com:8443/");
  auto d = parse_url("http://api.example.com/");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->origin(), b->origin());
  EXPECT_EQ(a->origin().port, 443);
  EXPECT_NE(a->origin(), c->origin());
  EXPECT_NE(a->origin(), d->origin());
  EXPECT_EQ(d->port_or_default(), 80);
}

}  // namespace
}  // namespace base
