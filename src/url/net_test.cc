/*
 * Checks host-and-port splitting, address parsing and printing, address classes and networks
 * against tables of inputs and expected results. Loops walk the tables, so a new case is usually
 * one more row. Results are tested with ASSERT before they are dereferenced, while the values are
 * compared with EXPECT so that later rows still run after a mismatch.
 */
#include "url/net.h"

#include <gtest/gtest.h>

namespace qm::url {
namespace {

TEST(SplitHostPortTest, GoCases) {
  struct Ok {
    std::string_view in, host, port;
  };
  // The host is not parsed as an address and the port not as a number, so a zone, a service name
  // and an empty host or port all pass.
  const Ok ok[] = {
      {"localhost:http", "localhost", "http"},
      {"golang.org:80", "golang.org", "80"},
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {"localhost%lo0:80", "localhost%lo0", "80"},
      {":80", "", "80"},
      {"[]:80", "", "80"},
      {"host:", "host", ""},
  };
  for (const auto& c : ok) {
    const auto r = SplitHostPort(c.in);
    // GoogleTest evaluates the streamed text only when the assertion fails, which is when there is
    // an error to read.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  struct Bad {
    std::string_view in, message;
  };
  // Which message wins depends on the order of the checks. "[foo]:[bar]baz" passes the test for
  // where ']' stands and fails at the second '['. "foo[bar]:baz" holds both stray brackets, but
  // '[' is searched for first.
  const Bad bad[] = {
      {"golang.org", "address golang.org: missing port in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[fe80::1%lo0]", "address [fe80::1%lo0]: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"fe80::1%lo0:80", "address fe80::1%lo0:80: too many colons in address"},
      {"[foo:bar]baz", "address [foo:bar]baz: missing port in address"},
      {"[foo]bar:baz", "address [foo]bar:baz: missing port in address"},
      {"[foo]:[bar]:baz", "address [foo]:[bar]:baz: too many colons in address"},
      {"[foo]:[bar]baz", "address [foo]:[bar]baz: unexpected '[' in address"},
      {"foo[bar]:baz", "address foo[bar]:baz: unexpected '[' in address"},
      {"foo]bar:baz", "address foo]bar:baz: unexpected ']' in address"},
      {"[foo:80", "address [foo:80: missing ']' in address"},
      {"", "missing port in address"},
  };
  for (const auto& c : bad) {
    const auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  EXPECT_EQ(JoinHostPort("host", "80"), "host:80");
  // The brackets that the split took off come back here, so the two functions undo each other for
  // an IPv6 host.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

TEST(IPTest, ParseAndString) {
  struct Case {
    std::string_view in, out;
  };
  const Case ok[] = {
      {"127.0.1.2", "127.0.1.2"},
      {"::ffff:127.1.2.3", "127.1.2.3"},
      {"::ffff:7f01:0203", "127.1.2.3"},
      {"0:0:0:0:0000:ffff:127.1.2.3", "127.1.2.3"},
      {"2001:4860:0:2001::68", "2001:4860:0:2001::68"},
      {"2001:4860:0000:2001:0000:0000:0000:0068", "2001:4860:0:2001::68"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"FE80::1", "fe80::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::", "::"},
      {"::1", "::1"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : ok) {
    const auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
  for (std::string_view in : {"",
                              "abc",
                              "123:",
                              "-0.0.0.0",
                              "0.-1.0.0",
                              "127.0.0.256",
                              "127.001.002.003",
                              "::ffff:127.001.002.003",
                              "123.000.000.000",
                              "1.2..4",
                              "1.2.3.4.5",
                              "1.2.3",
                              "1.2.3.4 ",
                              "1.2.3.4:80",
                              "fe80::1%lo0",
                              "a1:a2:a3:a4::b1:b2:b3:b4",
                              "1::2::3",
                              "1:2:3:4:5:6:7:8:9",
                              "1:2:3:4:5:1.2.3.4",
                              "12345::",
                              ":1",
                              "1:",
                              "[::1]"}) {
    EXPECT_FALSE(ParseIP(in).has_value()) << in;
  }
  // Equality compares the sixteen bytes, so the plain and the mapped spelling give the same
  // address.
  EXPECT_EQ(ParseIP("10.1.2.3"), ParseIP("::ffff:10.1.2.3"));
}

TEST(IPTest, Classification) {
  struct Case {
    std::string_view ip;
    bool loopback, priv, link_local, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false},
      {"127.255.255.254", true, false, false, false},
      {"128.1.2.3", false, false, false, false},
      {"::1", true, false, false, false},
      {"::2", false, false, false, false},
      {"::ffff:127.1.2.3", true, false, false, false},
      {"10.0.0.1", false, true, false, false},
      {"10.255.255.255", false, true, false, false},
      {"11.0.0.0", false, false, false, false},
      {"9.255.255.255", false, false, false, false},
      {"172.16.0.0", false, true, false, false},
      {"172.31.255.255", false, true, false, false},
      {"172.15.255.255", false, false, false, false},
      {"172.32.0.0", false, false, false, false},
      {"192.168.0.0", false, true, false, false},
      {"192.168.255.255", false, true, false, false},
      {"192.167.255.255", false, false, false, false},
      {"192.169.0.0", false, false, false, false},
      {"fc00::", false, true, false, false},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, true, false, false},
      {"fbff::", false, false, false, false},
      {"fe00::", false, false, false, false},
      {"169.254.0.0", false, false, true, false},
      {"169.254.255.255", false, false, true, false},
      {"169.255.0.0", false, false, false, false},
      {"fe80::1", false, false, true, false},
      {"febf::1", false, false, true, false},
      {"fec0::1", false, false, false, false},
      {"ff02::1", false, false, false, false},
      {"0.0.0.0", false, false, false, true},
      {"::", false, false, false, true},
      {"::ffff:0.0.0.0", false, false, false, true},
  };
  for (const auto& c : cases) {
    const auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip->IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.link_local) << c.ip;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.ip;
  }
}

TEST(CIDRTest, ParseAndContains) {
  struct Net {
    std::string_view in, out;
  };
  // "abcd:23ff::/24" keeps three bytes, ab cd 23, so the ff is cleared. "abcd:2344::/31" comes
  // back unchanged because the one bit cleared in 0x44 is already zero.
  const Net nets[] = {
      {"135.104.0.0/16", "135.104.0.0/16"},
      {"135.104.0.1/24", "135.104.0.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"::1/128", "::1/128"},
      {"abcd:2345::/65", "abcd:2345::/65"},
      {"abcd:2344::/31", "abcd:2344::/31"},
      {"abcd:23ff::/24", "abcd:2300::/24"},
      {"fc00::/7", "fc00::/7"},
      {"10.0.0.0/08", "10.0.0.0/8"},
  };
  for (const auto& n : nets) {
    const auto r = ParseCIDR(n.in);
    ASSERT_TRUE(r.has_value()) << n.in << ": " << r.error().Message();
    EXPECT_EQ(r->String(), n.out);
  }
  // A dotted mask is longer than three characters, and a sign is not a digit, so "/-0" and "/+8"
  // fail as well. The limit follows the family: 35 is too long for IPv4, 129 for IPv6.
  for (std::string_view in :
       {"192.168.1.1/255.255.255.0", "192.168.1.1/35", "2001:db8::1/-1", "2001:db8::1/-0", "-0.0.0.0/32", "0.-1.0.0/32",
        "192.168.1.1", "", "::1/129", "::1/", "1.2.3.4/+8", "fe80::1%lo0/64"}) {
    const auto r = ParseCIDR(in);
    ASSERT_FALSE(r.has_value()) << in;
    // The message quotes the whole input, whichever half was at fault.
    EXPECT_EQ(r.error().Message(), fmt::format("invalid CIDR address: {}", in));
  }

  struct Contains {
    std::string_view net, ip;
    bool want;
  };
  const Contains cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"172.16.0.0/12", "172.31.0.1", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"135.104.0.1/24", "135.104.0.255", true},
      {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.7/32", "192.168.1.8", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"fc00::/7", "fd00::1", true},
      {"fc00::/7", "fe00::1", false},
      {"fc00::/7", "10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "::1", true},
      {"::/0", "1.2.3.4", false},  // Go keeps the families apart
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.0", false},
  };
  for (const auto& c : cases) {
    const auto net = ParseCIDR(c.net);
    const auto ip = ParseIP(c.ip);
    // Both columns must parse before the answer means anything.
    ASSERT_TRUE(net.has_value() && ip.has_value()) << c.net << " " << c.ip;
    EXPECT_EQ(net->Contains(*ip), c.want) << c.net << " " << c.ip;
  }
}

}  // namespace
}  // namespace qm::url
