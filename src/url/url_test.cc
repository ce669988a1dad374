#include "url/url.h"

#include <gtest/gtest.h>

namespace qm::url {
namespace {

struct Want {
  std::string scheme = {}, opaque = {}, user = {}, password = {};
  bool password_set = false, has_user = false;
  std::string host = {}, path = {}, raw_path = {}, raw_query = {}, fragment = {};
  bool force_query = false, omit_host = false;
};

void ExpectURL(std::string_view in, const Want& w, std::string_view round_trip) {
  SCOPED_TRACE(std::string(in));
  auto r = Parse(in);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const URL& u = *r;
  EXPECT_EQ(u.scheme, w.scheme);
  EXPECT_EQ(u.opaque, w.opaque);
  EXPECT_EQ(u.user.has_value(), w.has_user);
  if (u.user) {
    EXPECT_EQ(u.user->username, w.user);
    EXPECT_EQ(u.user->password, w.password);
    EXPECT_EQ(u.user->password_set, w.password_set);
  }
  EXPECT_EQ(u.host, w.host);
  EXPECT_EQ(u.path, w.path);
  EXPECT_EQ(u.raw_path, w.raw_path);
  EXPECT_EQ(u.raw_query, w.raw_query);
  EXPECT_EQ(u.fragment, w.fragment);
  EXPECT_EQ(u.force_query, w.force_query);
  EXPECT_EQ(u.omit_host, w.omit_host);
  EXPECT_EQ(u.String(), round_trip.empty() ? in : round_trip);
}

TEST(ParseTest, GoNetURLCases) {
  ExpectURL("http://www.google.com", {.scheme = "http", .host = "www.google.com"}, "");
  ExpectURL("http://www.google.com/", {.scheme = "http", .host = "www.google.com", .path = "/"}, "");
  ExpectURL("http://www.google.com/file%20one%26two",
            {.scheme = "http", .host = "www.google.com", .path = "/file one&two", .raw_path = "/file%20one%26two"}, "");
  ExpectURL("http://www.google.com/#file%20one%26two",
            {.scheme = "http", .host = "www.google.com", .path = "/", .fragment = "file one&two"}, "");
  ExpectURL("ftp://webmaster@www.google.com/",
            {.scheme = "ftp", .user = "webmaster", .has_user = true, .host = "www.google.com", .path = "/"}, "");
  ExpectURL("ftp://john%20doe@www.google.com/",
            {.scheme = "ftp", .user = "john doe", .has_user = true, .host = "www.google.com", .path = "/"}, "");
  ExpectURL("http://www.google.com/?", {.scheme = "http", .host = "www.google.com", .path = "/", .force_query = true},
            "");
  ExpectURL("http://www.google.com/?foo=bar?",
            {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "foo=bar?"}, "");
  ExpectURL(
      "http://www.google.com/?q=go+language#foo&bar",
      {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "q=go+language", .fragment = "foo&bar"},
      "");
  ExpectURL("mailto:/webmaster@golang.org", {.scheme = "mailto", .path = "/webmaster@golang.org", .omit_host = true},
            "");
  ExpectURL("mailto:webmaster@golang.org", {.scheme = "mailto", .opaque = "webmaster@golang.org"}, "");
  ExpectURL("MaIlTo:webmaster@golang.org", {.scheme = "mailto", .opaque = "webmaster@golang.org"},
            "mailto:webmaster@golang.org");
  ExpectURL("magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn",
            {.scheme = "magnet", .raw_query = "xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn"}, "");
  ExpectURL("/foo?query=http://bad", {.path = "/foo", .raw_query = "query=http://bad"}, "");
  ExpectURL("//foo", {.host = "foo"}, "");
  ExpectURL("//user@foo/path?a=b",
            {.user = "user", .has_user = true, .host = "foo", .path = "/path", .raw_query = "a=b"}, "");
  ExpectURL("///threeslashes", {.path = "///threeslashes"}, "");
  ExpectURL("http://user:password@google.com",
            {.scheme = "http",
             .user = "user",
             .password = "password",
             .password_set = true,
             .has_user = true,
             .host = "google.com"},
            "");
  ExpectURL("http://j@ne:password@google.com",
            {.scheme = "http",
             .user = "j@ne",
             .password = "password",
             .password_set = true,
             .has_user = true,
             .host = "google.com"},
            "http://j%40ne:password@google.com");
  ExpectURL("http://jane:p@ssword@google.com",
            {.scheme = "http",
             .user = "jane",
             .password = "p@ssword",
             .password_set = true,
             .has_user = true,
             .host = "google.com"},
            "http://jane:p%40ssword@google.com");
  ExpectURL("http://user:@host",
            {.scheme = "http", .user = "user", .password_set = true, .has_user = true, .host = "host"}, "");
  ExpectURL("http://%3Fam:pa%3Fsword@google.com",
            {.scheme = "http",
             .user = "?am",
             .password = "pa?sword",
             .password_set = true,
             .has_user = true,
             .host = "google.com"},
            "");
  ExpectURL("file:///home/adg/rabbits", {.scheme = "file", .path = "/home/adg/rabbits"}, "");
  ExpectURL("file:///C:/FooBar/Baz.txt", {.scheme = "file", .path = "/C:/FooBar/Baz.txt"}, "");
  ExpectURL("a/b/c", {.path = "a/b/c"}, "");
  ExpectURL("http://[fe80::1]:8080/", {.scheme = "http", .host = "[fe80::1]:8080", .path = "/"}, "");
  ExpectURL("http://[fe80::1%25en0]/", {.scheme = "http", .host = "[fe80::1%en0]", .path = "/"}, "");
  ExpectURL("http://[fe80::1%25%65%6e%301-._~]:8080/",
            {.scheme = "http", .host = "[fe80::1%en01-._~]:8080", .path = "/"}, "http://[fe80::1%25en01-._~]:8080/");
  ExpectURL("tcp://[2020::2020:20:2020:2020%25Windows%20Loves%20Spaces]:2020",
            {.scheme = "tcp", .host = "[2020::2020:20:2020:2020%Windows Loves Spaces]:2020"}, "");
  ExpectURL("http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media",
            {.scheme = "http",
             .host = "rest.rsc.io",
             .path = "/foo/bar/baz/quux",
             .raw_path = "/foo%2fbar/baz%2Fquux",
             .raw_query = "alt=media"},
            "");
  ExpectURL("mysql://a,b,c/bar", {.scheme = "mysql", .host = "a,b,c", .path = "/bar"}, "");
  ExpectURL("scheme://!$&'()*+,;=hello!:1/path", {.scheme = "scheme", .host = "!$&'()*+,;=hello!:1", .path = "/path"},
            "");
  ExpectURL("http://host/!$&'()*+,;=:@[hello]",
            {.scheme = "http", .host = "host", .path = "/!$&'()*+,;=:@[hello]", .raw_path = "/!$&'()*+,;=:@[hello]"},
            "");
  ExpectURL("http://example.com/oid/[order_id]",
            {.scheme = "http", .host = "example.com", .path = "/oid/[order_id]", .raw_path = "/oid/[order_id]"}, "");
  // A given escaping that is not valid is not kept on the way out.
  ExpectURL("http://host/a%20b c", {.scheme = "http", .host = "host", .path = "/a b c", .raw_path = "/a%20b c"},
            "http://host/a%20b%20c");
  // Host names compare as names: lower-cased, the zone and the path left alone.
  ExpectURL("HTTP://User@EXAMPLE.Com:8080/Path",
            {.scheme = "http", .user = "User", .has_user = true, .host = "example.com:8080", .path = "/Path"},
            "http://User@example.com:8080/Path");
  ExpectURL("http://[FE80::1%25En0]/", {.scheme = "http", .host = "[fe80::1%En0]", .path = "/"},
            "http://[fe80::1%25En0]/");
}

TEST(ParseTest, SchemeLikeHostPort) {
  // "host:8080" is scheme "host" with opaque "8080", as Go reads it.
  ExpectURL("host:8080", {.scheme = "host", .opaque = "8080"}, "");
  ExpectURL("localhost:7890/x", {.scheme = "localhost", .opaque = "7890/x"}, "");
  const auto bad = Parse("127.0.0.1:7890");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(parse "127.0.0.1:7890": first path segment in URL cannot contain colon)");
  // A path whose first segment holds a colon is written back behind "./".
  URL u;
  u.path = "this:that";
  EXPECT_EQ(u.String(), "./this:that");
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string_view in, message;
  };
  const Case cases[] = {
      {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
      {"%", R"(parse "%": invalid URL escape "%")"},
      {"http://www.google.com/%2", R"(parse "http://www.google.com/%2": invalid URL escape "%2")"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
      {"http://foo\nbar", R"(parse "http://foo\nbar": net/url: invalid control character in URL)"},
      {"\x7f", R"(parse "\x7f": net/url: invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"cache_object:foo/bar", R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      {"http://[::1]:namedport", R"(parse "http://[::1]:namedport": invalid port ":namedport" after host)"},
      {"http://x:namedport", R"(parse "http://x:namedport": invalid port ":namedport" after host)"},
      {"http://[::1]a", R"(parse "http://[::1]a": invalid port "a" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[fe80::1%en0]/", R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://user^:passwo^rd@foo.com/", R"(parse "http://user^:passwo^rd@foo.com/": net/url: invalid userinfo)"},
      {"http://[::1]:%38%30", R"(parse "http://[::1]:%38%30": invalid port ":%38%30" after host)"},
      {"http://[%10::1]", R"(parse "http://[%10::1]": invalid URL escape "%10")"},
      {"mysql://x@y(z:123)/foo", R"x(parse "mysql://x@y(z:123)/foo": invalid port ":123)" after host)x"},
      {"cache_object://foo", R"(parse "cache_object://foo": first path segment in URL cannot contain colon)"},
      // Brackets hold IPv6 addresses only.
      {"http://[google.com]/",
       R"(parse "http://[google.com]/": invalid host: ParseAddr("google.com"): unexpected character (at "google.com"))"},
      {"http://[localhost]/",
       R"(parse "http://[localhost]/": invalid host: ParseAddr("localhost"): unable to parse IP)"},
      {"http://[1.2.3.4]:80/", R"(parse "http://[1.2.3.4]:80/": invalid IP-literal)"},
      {"http://[::1::2]/",
       R"(parse "http://[::1::2]/": invalid host: ParseAddr("::1::2"): multiple :: in address (at ":2"))"},
      {"http://[]/", R"(parse "http://[]/": invalid host: ParseAddr(""): unable to parse IP)"},
  };
  for (const auto& c : cases) {
    const auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  for (std::string_view ok : {"http://[::1]", "http://[::1]:80", "http://x:", "http://[fe80::1%25%41]/",
                              "http://[::1]/%48", "cache_object/:foo/bar", "http://[::ffff:1.2.3.4]/", "*", ""}) {
    EXPECT_TRUE(Parse(ok).has_value()) << ok;
  }
}

TEST(URLTest, HostnameAndPort) {
  struct Case {
    std::string_view host, hostname, port;
  };
  const Case cases[] = {
      {"foo.com:80", "foo.com", "80"},
      {"foo.com", "foo.com", ""},
      {"foo.com:", "foo.com", ""},
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"[1:2:3:4]", "1:2:3:4", ""},
      {"[1:2:3:4]:80", "1:2:3:4", "80"},
      {"[::1]:80", "::1", "80"},
      {"[::1]:", "::1", ""},
      {"[2001:0db8:85a3:0000:0000:8a2e:0370:7334]:17000", "2001:0db8:85a3:0000:0000:8a2e:0370:7334", "17000"},
      // Not valid, but the parts still come apart predictably.
      {"[google.com]:80", "google.com", "80"},
      {"google.com]:80", "google.com]", "80"},
      {"google.com:80_invalid_port", "google.com:80_invalid_port", ""},
      {"[::1]extra", "[::1]extra", ""},
  };
  for (const auto& c : cases) {
    URL u;
    u.host = c.host;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
  const auto v6 = Parse("http://[::1]:8080/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");
  EXPECT_EQ(v6->path, "/x");
}

TEST(URLTest, RedactedHidesOnlyThePassword) {
  EXPECT_EQ(Parse("http://user:secret@host/p?q=1").value().Redacted(), "http://user:xxxxx@host/p?q=1");
  EXPECT_EQ(Parse("http://user@host/").value().Redacted(), "http://user@host/");
  EXPECT_EQ(Parse("socks5://h:1080").value().Redacted(), "socks5://h:1080");
}

// A path that starts with "//" but has no authority would print as one: the
// printed text names the host "evil.example" and another path.
TEST(URLTest, APathWithoutAnAuthorityNeverPrintsAsOne) {
  struct Case {
    std::string_view in;
    std::string_view printed;
  } cases[] = {
      {"https:/%2Fevil.example/^", "https:/.//evil.example/%5E"},
      {"/%2Fevil.example/^", "/.//evil.example/%5E"},
      {"https:/%2F%2Fevil.example/^", "https:/.///evil.example/%5E"},
      {"https:/%2Fevil.example/x", "https:/%2Fevil.example/x"},
      {"httttps:/%2FF^0}@@@@@/@@h2'@}/", "httttps:/.//F%5E0%7D@@@@@/@@h2%27@%7D/"},
      {"https://host//double", "https://host//double"},
      {"file:///etc/hosts", "file:///etc/hosts"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->String(), c.printed) << c.in;
    auto again = Parse(u->String());
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(again->host, u->host) << c.in;
    EXPECT_EQ(again->String(), u->String()) << c.in;
  }
}

TEST(EscapeTest, QueryAndPath) {
  constexpr std::string_view kAll = " ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;";
  EXPECT_EQ(QueryEscape(""), "");
  EXPECT_EQ(QueryEscape("one two"), "one+two");
  EXPECT_EQ(QueryEscape("10%"), "10%25");
  EXPECT_EQ(QueryEscape(kAll),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B");
  EXPECT_EQ(PathEscape("abc+def"), "abc+def");
  EXPECT_EQ(PathEscape("a/b"), "a%2Fb");
  EXPECT_EQ(PathEscape("one two"), "one%20two");
  EXPECT_EQ(PathEscape(kAll),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B");

  EXPECT_EQ(QueryUnescape("1%41%42%43").value(), "1ABC");
  EXPECT_EQ(QueryUnescape("%4a%6F").value(), "Jo");
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  EXPECT_EQ(PathUnescape("a+b%2Fc").value(), "a+b/c");
  EXPECT_EQ(QueryUnescape(QueryEscape(kAll)).value(), kAll);
  EXPECT_EQ(PathUnescape(PathEscape(kAll)).value(), kAll);
  struct Bad {
    std::string_view in, message;
  };
  const Bad bad[] = {
      {"%", R"(invalid URL escape "%")"},        {"%a", R"(invalid URL escape "%a")"},
      {"%1", R"(invalid URL escape "%1")"},      {"123%45%6", R"(invalid URL escape "%6")"},
      {"%zzzzz", R"(invalid URL escape "%zz")"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(QueryUnescape(b.in).error().Message(), b.message);
    EXPECT_EQ(PathUnescape(b.in).error().Message(), b.message);
  }
}

TEST(QueryTest, ParseAndGet) {
  const Values v = Parse("http://h/?a=1&b=2&a=3&ascii=%3Ckey%3A+0x90%3E&empty=&flag").value().Query();
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.GetAll("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(v.Get("ascii"), "<key: 0x90>");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("flag"), "");
  EXPECT_FALSE(v.Has("missing"));
  ASSERT_EQ(v.entries().size(), 6u);
  EXPECT_EQ(v.entries()[2].first, "a");  // order of appearance kept

  struct Case {
    std::string_view query;
    std::string_view encoded;  // what survives, re-encoded
    bool err;
  };
  const Case cases[] = {
      {"a=1&b=2", "a=1&b=2", false},        {"a=%3B", "a=%3B", false},
      {"a%3Bb=1", "a%3Bb=1", false},        {"a=1;b=2", "", true},
      {"a=1&a=2;a=banana", "a=1", true},    {"a;b&c=1", "c=1", true},
      {"a=1&b=2;a=3&c=4", "a=1&c=4", true}, {";a=1&b=2", "b=2", true},
      {"a=%zz&b=1", "b=1", true},           {"&&a=1&", "a=1", false},
  };
  for (const auto& c : cases) {
    const QueryParse p = ParseQuery(c.query);
    EXPECT_EQ(p.values.Encode(), c.encoded) << c.query;
    EXPECT_EQ(static_cast<bool>(p.err), c.err) << c.query;
  }
  EXPECT_EQ(ParseQuery("a=1;b").err.Message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=%zz").err.Message(), R"(invalid URL escape "%zz")");
}

TEST(QueryTest, EditAndEncode) {
  Values v;
  v.Add("q", "dogs");
  v.Add("oe", "utf8");
  v.Add("q", "&");
  v.Add("q", "7 8");
  EXPECT_EQ(v.Encode(), "oe=utf8&q=dogs&q=%26&q=7+8");
  v.Set("q", "one");
  EXPECT_EQ(v.GetAll("q"), std::vector<std::string>{"one"});
  EXPECT_EQ(v.entries().front().first, "q");
  v.Del("q");
  EXPECT_EQ(v.Encode(), "oe=utf8");
  v.Set("new", "x");
  EXPECT_EQ(v.Encode(), "new=x&oe=utf8");
}

}  // namespace
}  // namespace qm::url
