#include "core/foundations/url.hpp"

#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Expected text: the href on success, or "fails: " and the error text.
struct ParseCase {
  const char* input;
  const char* expected;
};

std::string outcome(const Result<Url>& r) { return r ? r->href() : "fails: " + r.error().to_string(); }

void expect_table(const std::vector<ParseCase>& cases, const Url* base) {
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse_url(c.input, base)), c.expected) << "input: " << c.input;
  }
}

TEST(UrlParse, SchemesAuthoritiesAndPorts) {
  expect_table(
      {
          {"https://example.com", "https://example.com/"},
          {"HTTPS://Example.COM:443/", "https://example.com/"},
          {" \t https://exa\tmple.com/a\n/b\r\n ", "https://example.com/a/b"},
          {"https://example.com:8443/x", "https://example.com:8443/x"},
          {"http://example.com:80/", "http://example.com/"},
          {"http://example.com:0080/", "http://example.com/"},
          {"https://example.com:80/", "https://example.com:80/"},
          {"ftp://example.com:21/", "ftp://example.com/"},
          {"wss://example.com:443/", "wss://example.com/"},
          {"https://example.com:/", "https://example.com/"},
          {"https://example.com:65535/", "https://example.com:65535/"},
          {"https://example.com:65536/", "fails: invalid port number"},
          {"https://example.com:000000000000000000000443/", "https://example.com/"},
          {"https://example.com:99999999999999999999/", "fails: invalid port number"},
          {"https://example.com:8a/", "fails: invalid port number"},
          // Backslashes are slashes in special URLs, and missing or extra
          // slashes before the authority are forgiven.
          {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
          {"https:example.com/a", "https://example.com/a"},
          {"https:////example.com/", "https://example.com/"},
          {"https://", "fails: empty host"},
          {"https:///", "fails: empty host"},
          {"https://:443/", "fails: empty host"},
          {"https://user@/", "fails: empty host"},
          {"https://user:pass@example.com/", "https://user:pass@example.com/"},
          {"https://us er:p@ss@example.com/", "https://us%20er:p%40ss@example.com/"},
          {"https://a:b:c@example.com/", "https://a:b%3Ac@example.com/"},
          {"https://@example.com/", "https://example.com/"},
          {"https://:@example.com/", "https://example.com/"},
          {"", "fails: relative URL without a base"},
          {"example.com/a", "fails: relative URL without a base"},
          {"1https://example.com/", "fails: relative URL without a base"},
          {"//example.com/", "fails: relative URL without a base"},
      },
      nullptr);
}

TEST(UrlParse, HostsDomainsAndForbiddenCodePoints) {
  expect_table(
      {
          {"https://EXAMPLE.com./", "https://example.com./"},
          {"https://ex%41mple.com/", "https://example.com/"},
          {"https://a_b-c.example/", "https://a_b-c.example/"},
          {"https://exa mple.com/", "fails: invalid domain character"},
          {"https://exa%20mple.com/", "fails: invalid domain character"},
          {"https://a%00b/", "fails: invalid domain character"},
          {"https://cdn.example.com%00.xn--zca/m.qvm", "fails: invalid domain character"},
          {"https://a%00\xC3\xA9.example/", "fails: invalid domain character"},
          {"https://\xC3\xA9%00/", "fails: invalid domain character"},
          {"https://a%25b/", "fails: invalid domain character"},
          {"https://a%b/", "fails: invalid domain character"},
          {"https://a<b/", "fails: invalid domain character"},
          {"https://a^b/", "fails: invalid domain character"},
          {"https://a|b/", "fails: invalid domain character"},
          {"https://a%7Fb/", "fails: invalid domain character"},
          {"https://a%2Fb/", "fails: invalid domain character"},
          // Non-ASCII and punycode hosts go through IDNA, lower-cased.
          {"https://B\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
          {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
          {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},
          {"https://\xE4\xBE\x8B\xE3\x81\x88\xE3\x80\x82jp/", "https://xn--r8jz45g.jp/"},
          {"https://%E4%BE%8B.jp/", "https://xn--fsq.jp/"},
          {"https://xn--a.example/", "fails: invalid international domain name"},
          {"https://%FF.example/", "fails: invalid international domain name"},
          {"https://\xE2\x80\x8D" "a.example/", "fails: invalid international domain name"},
          // Hosts of other schemes are opaque: case and percent-escapes stay.
          {"foo://Ex%41mple/a", "foo://Ex%41mple/a"},
          {"foo://h\xC3\xA9/", "foo://h%C3%A9/"},
          {"foo://a b/", "fails: invalid host character"},
          {"foo://a^b/", "fails: invalid host character"},
          {"foo://", "foo://"},
          {"foo://h:99999/", "fails: invalid port number"},
      },
      nullptr);
}

TEST(UrlParse, Ipv4NumberForms) {
  expect_table(
      {
          {"http://127.0.0.1/", "http://127.0.0.1/"},
          {"http://0x7f.1/", "http://127.0.0.1/"},
          {"http://0X7F.0.0.1/", "http://127.0.0.1/"},
          {"http://0177.0.0.1/", "http://127.0.0.1/"},
          {"http://2130706433/", "http://127.0.0.1/"},
          {"http://127.1/", "http://127.0.0.1/"},
          {"http://127.0.0.1./", "http://127.0.0.1/"},
          {"http://127%2e0%2e0%2e1/", "http://127.0.0.1/"},
          {"http://0x/", "http://0.0.0.0/"},
          {"http://4294967295/", "http://255.255.255.255/"},
          {"http://1.2.65535/", "http://1.2.255.255/"},
          {"http://4294967296/", "fails: invalid IPv4 address"},
          {"http://0x100000000/", "fails: invalid IPv4 address"},
          {"http://99999999999999999999999999/", "fails: invalid IPv4 address"},
          {"http://1.2.65536/", "fails: invalid IPv4 address"},
          {"http://256.0.0.1/", "fails: invalid IPv4 address"},
          {"http://1.2.3.4.5/", "fails: invalid IPv4 address"},
          {"http://1.2.3.09/", "fails: invalid IPv4 address"},
          {"http://1..2/", "fails: invalid IPv4 address"},
          // A last label that is a number makes the host an address or nothing.
          {"http://example.1/", "fails: invalid IPv4 address"},
          {"http://example.0x1/", "fails: invalid IPv4 address"},
          {"http://example.09x/", "http://example.09x/"},
          {"http://1.example/", "http://1.example/"},
      },
      nullptr);
}

TEST(UrlParse, Ipv6ParsingAndCompression) {
  expect_table(
      {
          {"http://[::1]/", "http://[::1]/"},
          {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
          {"http://[0:0::]/", "http://[::]/"},
          {"http://[ABCD::]/", "http://[abcd::]/"},
          {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
          {"http://[1:0:0:0:2:0:0:3]/", "http://[1::2:0:0:3]/"},
          {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
          {"http://[0001:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
          {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
          {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
          {"foo://[::1]/", "foo://[::1]/"},
          {"http://[1:2:3:4:5:6:7:8:9]/", "fails: invalid IPv6 address"},
          {"http://[1:2:3:4:5:6:7]/", "fails: invalid IPv6 address"},
          {"http://[:1]/", "fails: invalid IPv6 address"},
          {"http://[1:]/", "fails: invalid IPv6 address"},
          {"http://[1:::2]/", "fails: invalid IPv6 address"},
          {"http://[1::2::3]/", "fails: invalid IPv6 address"},
          {"http://[12345::]/", "fails: invalid IPv6 address"},
          {"http://[::1.2.3.4.5]/", "fails: invalid IPv6 address"},
          {"http://[::1.2.3]/", "fails: invalid IPv6 address"},
          {"http://[::01.2.3.4]/", "fails: invalid IPv6 address"},
          {"http://[::256.2.3.4]/", "fails: invalid IPv6 address"},
          {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "fails: invalid IPv6 address"},
          {"http://[::1%25eth0]/", "fails: invalid IPv6 address"},
          {"http://[::1/", "fails: unclosed IPv6 address"},
          {"http://[::1]x/", "fails: unclosed IPv6 address"},
      },
      nullptr);
}

TEST(UrlParse, PathsQueriesAndFragments) {
  expect_table(
      {
          {"https://h/a/./b/../c", "https://h/a/c"},
          {"https://h/a/%2e/b/%2E%2e/c", "https://h/a/c"},
          {"https://h/a/.%2E", "https://h/"},
          {"https://h/a/%2e.", "https://h/"},
          {"https://h/a/b/..", "https://h/a/"},
          {"https://h/a/b/.", "https://h/a/b/"},
          {"https://h/../../x", "https://h/x"},
          {"https://h/a\\..\\b", "https://h/b"},
          {"https://h/...", "https://h/..."},
          {"https://h/%2e%2e%2e", "https://h/%2e%2e%2e"},
          {"https://h/a b/\xC3\xA9/{x}`^\"<>", "https://h/a%20b/%C3%A9/%7Bx%7D%60%5E%22%3C%3E"},
          {"https://h/%zz%41", "https://h/%zz%41"},
          {"https://h/p?", "https://h/p?"},
          {"https://h/p?a b'c\"#", "https://h/p?a%20b%27c%22#"},
          {"foo://h/p?a'b", "foo://h/p?a'b"},
          {"https://h/p?q#f#g `", "https://h/p?q#f#g%20%60"},
          {"https://h?q", "https://h/?q"},
          {"https://h#f", "https://h/#f"},
          {"foo://h/a\\b/../c", "foo://h/c"},
          {"foo:/a/../b", "foo:/b"},
          {"foo:/.//p", "foo:/.//p"},
          {"foo:/..//p", "foo:/.//p"},
          {"mailto:Some One@Example.com?s#f", "mailto:Some One@Example.com?s#f"},
          {"foo:\xC3\xA9", "foo:%C3%A9"},
      },
      nullptr);
}

TEST(UrlParse, FileUrls) {
  expect_table(
      {
          {"file:///etc/passwd", "file:///etc/passwd"},
          {"FILE:/etc", "file:///etc"},
          {"file:", "file:///"},
          {"file://LOCALHOST/x", "file:///x"},
          {"file://Host.Example/x", "file://host.example/x"},
          {"file://h:80/", "fails: invalid domain character"},
          {"file:c:\\x\\..\\..\\y", "file:///c:/y"},
          {"file://C|/x", "file:///C:/x"},
      },
      nullptr);
  auto base = parse_url("file:///C:/a/b");
  ASSERT_TRUE(base);
  expect_table(
      {
          {"x", "file:///C:/a/x"},
          {"../../..", "file:///C:/"},
          {"/d", "file:///C:/d"},
          {"/D:/x", "file:///D:/x"},
          {"D:/x", "d:/x"},
          {"E|/x", "file:///E:/x"},
          {"//h/x", "file://h/x"},
          {"?q", "file:///C:/a/b?q"},
      },
      &*base);
}

TEST(UrlParse, FieldsSeparateEmptyFromAbsent) {
  auto u = parse_url("https://u:@H.example:8443/a/b?#");
  ASSERT_TRUE(u) << u.error().to_string();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "u");
  EXPECT_EQ(u->password, "");
  EXPECT_EQ(u->host, "h.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "");
  EXPECT_EQ(u->fragment, "");

  auto plain = parse_url("http://[::1]/x");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->password);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
  EXPECT_FALSE(plain->port);
  EXPECT_EQ(plain->host, "[::1]");
  EXPECT_EQ(plain->port_or_default(), 80);

  auto opaque = parse_url("mailto:x");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_FALSE(opaque->port_or_default());
}

TEST(UrlParse, RelativeJoining) {
  auto base = parse_url("https://h.example/a/b/c?q#f");
  ASSERT_TRUE(base);
  expect_table(
      {
          {"d", "https://h.example/a/b/d"},
          {"../d", "https://h.example/a/d"},
          {"../../../../d", "https://h.example/d"},
          {"%2e%2e/%2E%2E/x", "https://h.example/x"},
          {".", "https://h.example/a/b/"},
          {"..", "https://h.example/a/"},
          {"/d", "https://h.example/d"},
          {"\\d", "https://h.example/d"},
          {"//other.example/x", "https://other.example/x"},
          {"\\\\other.example\\x", "https://other.example/x"},
          {"https:d", "https://h.example/a/b/d"},
          {"https:/d", "https://h.example/d"},
          {"http:d", "http://d/"},
          {"?z", "https://h.example/a/b/c?z"},
          {"d?", "https://h.example/a/b/d?"},
          {"#z", "https://h.example/a/b/c?q#z"},
          {"", "https://h.example/a/b/c?q"},
          {"ftp://x/", "ftp://x/"},
          {"//", "fails: empty host"},
      },
      &*base);

  auto credentials = parse_url("https://u:p@h:8443/a/");
  ASSERT_TRUE(credentials);
  expect_table({{"b", "https://u:p@h:8443/a/b"}, {"//h2/", "https://h2/"}}, &*credentials);

  auto other = parse_url("foo://h/a/b");
  ASSERT_TRUE(other);
  expect_table({{"c", "foo://h/a/c"}, {"//g", "foo://g"}}, &*other);

  auto opaque = parse_url("mailto:x?y");
  ASSERT_TRUE(opaque);
  expect_table({{"#f", "mailto:x?y#f"}, {"z", "fails: relative URL against a base that cannot have one"}}, &*opaque);
}

TEST(UrlParse, SerialisationReparsesToTheSameUrl) {
  for (const char* input : {"https://us er:p@ss@B\xC3\xBC" "cher.example:8443/a b/%2e%2e/c?x y#z w",
                            "foo:/.//p", "http://[1:0:0:0:2:0:0:3]/", "file://C|/a", "foo://Host/a\\b?'#`", "mailto:a b"}) {
    auto first = parse_url(input);
    ASSERT_TRUE(first) << input;
    auto second = parse_url(first->href());
    ASSERT_TRUE(second) << first->href();
    EXPECT_EQ(second->href(), first->href());
  }
}

// Random inputs built from the characters the state machine branches on: no
// input may crash the parser, and every URL it accepts must serialise to a
// text that parses back to the same text.
TEST(UrlParse, RandomInputsParseStablyOrFailCleanly) {
  static constexpr std::string_view kAlphabet = "aH:/\\?#@[]%.0179xXfe-_ \t'\"\xC3\xA9";
  static constexpr std::array<std::string_view, 6> kPrefixes = {"https://", "http://[", "foo:", "foo://", "file:", ""};
  auto base = parse_url("https://h.example/a/b?q");
  ASSERT_TRUE(base);
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string input(kPrefixes[rng() % kPrefixes.size()]);
    const std::size_t length = rng() % 24;
    for (std::size_t k = 0; k < length; ++k) input += kAlphabet[rng() % kAlphabet.size()];
    auto url = parse_url(input, i % 2 == 0 ? &*base : nullptr);
    if (!url) continue;
    auto again = parse_url(url->href());
    ASSERT_TRUE(again) << "input: " << input << " href: " << url->href() << " error: " << again.error().to_string();
    EXPECT_EQ(again->href(), url->href()) << "input: " << input;
  }
}

TEST(UrlOrigin, TupleOfSchemeHostAndPortWithDefault) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {"https://h/a", "https://H:443/b?q#f", true},
           {"https://u:p@h/", "https://h/", true},
           {"https://h/", "http://h/", false},
           {"https://h/", "https://h:8443/", false},
           {"https://h/", "https://g/", false},
           {"http://127.0.0.1/", "http://0x7f.1:80/", true},
           {"foo://h/", "foo://h/", false},
           {"mailto:x", "mailto:x", false},
           {"file:///x", "file:///x", false},
       }) {
    auto a = parse_url(c.a);
    auto b = parse_url(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(UrlPolicy, CheckUrl) {
  struct Case {
    const char* url;
    bool allow_loopback_http;
    const char* expected;  // "ok" or the error
  };
  const std::string https_required = "HTTPS required (test HTTP restricted to literal loopback)";
  const std::string rejected = "URL credentials/fragment rejected";
  for (const auto& c : std::vector<Case>{
           {"https://cdn.example/release/manifest.qvm", false, "ok"},
           {"HTTPS://CDN.example/", false, "ok"},
           {"https://cdn.example/m?", false, "ok"},
           {"https://b\xC3\xBC" "cher.example/m", false, "ok"},
           {"http://cdn.example/m", false, https_required.c_str()},
           {"http://cdn.example/m", true, https_required.c_str()},
           {"http://127.0.0.1:8080/m", true, "ok"},
           {"http://127.0.0.1/m", false, https_required.c_str()},
           {"http://[::1]:9/m", true, "ok"},
           {"http://[::1]/m", false, https_required.c_str()},
           // Only the two literals: other spellings of the addresses, names,
           // and hosts that decode to a literal are all refused.
           {"HTTP://127.0.0.1/m", true, "ok"},
           {"http://@127.0.0.1/m", true, "ok"},
           {"http://127.1/m", true, https_required.c_str()},
           {"http://0x7f.1/m", true, https_required.c_str()},
           {"http://0177.0.0.1/m", true, https_required.c_str()},
           {"http://2130706433/m", true, https_required.c_str()},
           {"http://127.0.0.1./m", true, https_required.c_str()},
           {"http://127.0.0.%31/m", true, https_required.c_str()},
           {"http://[0:0:0:0:0:0:0:1]/m", true, https_required.c_str()},
           {"http://[0::1]/m", true, https_required.c_str()},
           {"http://[::0001]/m", true, https_required.c_str()},
           // A NUL in a host that also needs IDNA once cut the name short.
           {"http://127.0.0.1%00\xC3\xA9.evil.example/", true, "invalid domain character"},
           {"https://cdn.example.com%00.xn--zca/m.qvm", false, "invalid domain character"},
           {"http://localhost/m", true, https_required.c_str()},
           {"http://localhost./m", true, https_required.c_str()},
           {"http://127.0.0.2/m", true, https_required.c_str()},
           {"http://127.0.0.1.example/m", true, https_required.c_str()},
           {"http://[::ffff:127.0.0.1]/m", true, https_required.c_str()},
           // The host is the parsed one, not a prefix of the text.
           {"http://127.0.0.1@evil.example/m", true, https_required.c_str()},
           {"http://evil.example\\@127.0.0.1/m", true, https_required.c_str()},
           {"http://evil.example#@127.0.0.1/m", true, https_required.c_str()},
           {"ftp://cdn.example/m", true, https_required.c_str()},
           {"wss://cdn.example/m", true, https_required.c_str()},
           {"file:///srv/m", true, https_required.c_str()},
           {"https://user@cdn.example/m", false, rejected.c_str()},
           {"https://:secret@cdn.example/m", false, rejected.c_str()},
           {"https://:@cdn.example/m", false, rejected.c_str()},
           {"https://cdn.example/m#", false, rejected.c_str()},
           {"https://cdn.example/m#top", false, rejected.c_str()},
           {"http://user@127.0.0.1/m", true, rejected.c_str()},
           // The scheme rule comes first.
           {"http://user@cdn.example/m#", false, https_required.c_str()},
           {"cdn.example/m", false, "relative URL without a base"},
           {"https://cdn.example:99999/m", false, "invalid port number"},
       }) {
    auto r = check_url(c.url, c.allow_loopback_http);
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.expected)
        << c.url << " allow=" << c.allow_loopback_http;
  }
}

TEST(UrlPolicy, ObjectUrl) {
  const std::string name = "objects/0123456789abcdef0123456789ABCDEF.qvp";
  struct Case {
    const char* base;
    std::string name;
    bool allow_loopback_http;
    std::string expected;  // the URL, or the error
  };
  const std::string bad_base = "object base URL must end in / and have no query";
  for (const auto& c : std::vector<Case>{
           {"https://cdn.example/release/", name, false, "https://cdn.example/release/" + name},
           {"https://CDN.example:443/release/", name, false, "https://cdn.example/release/" + name},
           {"https://b\xC3\xBC" "cher.example/r/", name, false, "https://xn--bcher-kva.example/r/" + name},
           {"http://127.0.0.1:8080/r/", name, true, "http://127.0.0.1:8080/r/" + name},
           {"http://127.0.0.1:8080/r/", name, false, "HTTPS required (test HTTP restricted to literal loopback)"},
           {"https://cdn.example/release", name, false, bad_base},
           {"https://cdn.example", name, false, "https://cdn.example/" + name},
           {"https://cdn.example/release/?", name, false, bad_base},
           {"https://cdn.example/release/?v=1", name, false, bad_base},
           {"https://cdn.example/release/#", name, false, "URL credentials/fragment rejected"},
           {"https://u@cdn.example/release/", name, false, "URL credentials/fragment rejected"},
           {"release/", name, false, "relative URL without a base"},
           // Names that try to leave the base: the path grammar refuses most.
           {"https://cdn.example/r/", "../x", false, "invalid component: .."},
           {"https://cdn.example/r/", "/x", false, "invalid relative path: /x"},
           {"https://cdn.example/r/", "//evil.example/x", false, "invalid relative path: //evil.example/x"},
           {"https://cdn.example/r/", "\\\\evil.example\\x", false, "invalid relative path: \\\\evil.example\\x"},
           {"https://cdn.example/r/", "https://evil.example/x", false, "invalid component: https:"},
           {"https://cdn.example/r/", "", false, "invalid relative path: "},
           // What the grammar lets through stays on the base's origin.
           {"https://cdn.example/r/", "%2e%2e/x", false, "https://cdn.example/x"},
           {"https://cdn.example/r/", "a@evil.example/x", false, "https://cdn.example/r/a@evil.example/x"},
           {"https://cdn.example/r/", " \t//evil.example/x", false, "invalid component:  \t"},
       }) {
    auto r = object_url(c.base, c.name, c.allow_loopback_http);
    EXPECT_EQ(r ? *r : r.error().to_string(), c.expected) << c.base << " + " << c.name;
  }
}

}  // namespace
}  // namespace qv
