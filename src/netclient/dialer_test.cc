#include "netclient/dialer.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "netclient/errors.h"
#include "netclient/testutil/fixtures.h"
#include "netclient/tls.h"
#include "platform/env.h"

namespace qm::netclient {
namespace {

using Steady = std::chrono::steady_clock;
using testutil::FakeConnectProxy;
using testutil::FakeSocks5Proxy;
using testutil::Listener;

// A name that fails to resolve without any query leaving the machine: its
// first label is longer than DNS allows.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

// Says hello like an SSH server, then echoes.
class EchoServer {
 public:
  explicit EchoServer(std::string banner = "") : banner_(std::move(banner)) {
    listener_ = std::make_unique<Listener>([this](int fd) {
      if (!banner_.empty()) testutil::WriteAll(fd, banner_);
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || !testutil::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    });
  }
  int Port() const { return listener_->Port(); }
  int Accepted() const { return listener_->Accepted(); }

 private:
  std::string banner_;
  std::unique_ptr<Listener> listener_;
};

class ProxyEnv {
 public:
  explicit ProxyEnv(std::initializer_list<std::pair<std::string, std::string>> vars) {
    for (const char* k :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      env_.Unset(k);
    }
    for (const auto& [k, v] : vars) env_.Set(k, v);
  }

 private:
  platform::ScopedEnv env_;
};

std::string ReadSome(Conn& c, size_t want) {
  std::string out;
  char buf[256];
  while (out.size() < want) {
    auto n = c.Read(buf, std::min(sizeof buf, want - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string Dest(std::string_view host, int port) { return std::string(host) + ":" + std::to_string(port); }

TEST(StreamDialer, OffConnectsStraightToTheDestination) {
  ProxyEnv env({{"HTTPS_PROXY", "http://127.0.0.1:1"}});
  EchoServer echo;
  auto dialer = NewStreamDialer({.mode = "off"});
  ASSERT_TRUE(dialer);
  auto conn = (*dialer)->DialContext(Background(), "tcp", Dest("127.0.0.1", echo.Port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write("ping"));
  EXPECT_EQ(ReadSome(**conn, 4), "ping");
}

TEST(StreamDialer, ConnectTunnelKeepsBytesThatCameWithTheAnswer) {
  EchoServer echo;
  FakeConnectProxy proxy({.greeting = "SSH-2.0-Fake\r\n"});
  auto dialer = NewStreamDialer({.mode = "custom", .url = proxy.URL()});
  ASSERT_TRUE(dialer);
  auto conn = (*dialer)->DialContext(Background(), "tcp", Dest("ssh.example.test", echo.Port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(ReadSome(**conn, 14), "SSH-2.0-Fake\r\n");
  ASSERT_TRUE((*conn)->Write("hello"));
  EXPECT_EQ(ReadSome(**conn, 5), "hello");

  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  std::string dest = Dest("ssh.example.test", echo.Port());
  EXPECT_EQ(heads[0], "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\nUser-Agent: quillmot/v2.9.0\r\n\r\n");
}

TEST(StreamDialer, ConnectTunnelCredentialsAnd407) {
  EchoServer echo("SSH-2.0-Echo\r\n");
  FakeConnectProxy proxy({.user = "alice", .password = ""});
  std::string dest = Dest("ssh.example.test", echo.Port());

  auto bare = NewStreamDialer({.mode = "custom", .url = proxy.URL()});
  auto refused = (*bare)->DialContext(Background(), "tcp", dest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "netclient: proxy CONNECT to " + dest + " failed: 407 Proxy Authentication Required");
  EXPECT_EQ(AsNetError(refused.error())->proxy_status, 407);

  // A user name without password authenticates with an empty one.
  auto authed = NewStreamDialer(
      {.mode = "custom", .type = "http", .server = "127.0.0.1", .port = proxy.Port(), .username = "alice"});
  auto conn = (*authed)->DialContext(Background(), "tcp", dest);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(ReadSome(**conn, 14), "SSH-2.0-Echo\r\n");
  EXPECT_NE(proxy.Heads().back().find("Proxy-Authorization: Basic YWxpY2U6\r\n"), std::string::npos);
  EXPECT_EQ(proxy.Heads().back().find("\r\nAuthorization:"), std::string::npos);
}

TEST(StreamDialer, HTTPSProxy) {
  testutil::TestPKI pki;
  EchoServer echo("SSH-2.0-TLS\r\n");
  FakeConnectProxy proxy({.tls = &pki});
  std::string dest = Dest("ssh.example.test", echo.Port());
  auto dialer = NewStreamDialer({.mode = "custom", .url = proxy.URL()});
  ASSERT_TRUE(dialer);

  auto untrusted = (*dialer)->DialContext(Background(), "tcp", dest);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Message(),
            "netclient: TLS handshake to https proxy 127.0.0.1:" + std::to_string(proxy.Port()) +
                ": tls: failed to verify certificate: x509: certificate signed by unknown authority");
  EXPECT_EQ(NetErrorKindOf(untrusted.error()), NetErrorKind::kCertificate);

  ScopedTrustedRoots roots(pki.ca_pem);
  auto conn = (*dialer)->DialContext(Background(), "tcp", dest);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(ReadSome(**conn, 13), "SSH-2.0-TLS\r\n");
  // Reads and writes on two tasks at once through the TLS tunnel.
  std::string big(200000, 'z');
  std::thread writer([&] { ASSERT_TRUE((*conn)->Write(big)); });
  EXPECT_EQ(ReadSome(**conn, big.size()), big);
  writer.join();
}

TEST(StreamDialer, Socks5WithAndWithoutAuthentication) {
  EchoServer echo("SSH-2.0-Socks\r\n");
  {
    FakeSocks5Proxy socks;
    auto dialer = NewStreamDialer({.mode = "custom", .url = socks.URL()});
    auto conn = (*dialer)->DialContext(Background(), "tcp", Dest("ssh.example.test", echo.Port()));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(ReadSome(**conn, 15), "SSH-2.0-Socks\r\n");
    auto seen = socks.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].atyp, 3);  // the name goes to the proxy unresolved
    EXPECT_EQ(seen[0].host, "ssh.example.test");
    EXPECT_EQ(seen[0].port, echo.Port());
    EXPECT_FALSE(seen[0].authenticated);

    // An address literal goes as an address (the fake proxy serves it on loopback).
    conn = (*dialer)->DialContext(Background(), "tcp", Dest("192.0.2.10", echo.Port()));
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_EQ(socks.Requests().size(), 2u);
    EXPECT_EQ(socks.Requests().back().atyp, 1);
    EXPECT_EQ(socks.Requests().back().host, "192.0.2.10");
    // Loopback destinations never use the proxy.
    conn = (*dialer)->DialContext(Background(), "tcp", Dest("127.0.0.1", echo.Port()));
    ASSERT_TRUE(conn);
    EXPECT_EQ(socks.Requests().size(), 2u);
  }
  {
    FakeSocks5Proxy socks({.user = "bob", .password = ""});
    auto dialer = NewStreamDialer(
        {.mode = "custom", .type = "socks5h", .server = "127.0.0.1", .port = socks.Port(), .username = "bob"});
    auto conn = (*dialer)->DialContext(Background(), "tcp", Dest("ssh.example.test", echo.Port()));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(ReadSome(**conn, 15), "SSH-2.0-Socks\r\n");
    auto seen = socks.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].authenticated);
    EXPECT_EQ(seen[0].user, "bob");
    EXPECT_EQ(seen[0].password, "");
  }
  {
    FakeSocks5Proxy socks({.user = "bob", .password = "right"});
    auto dialer =
        NewStreamDialer({.mode = "custom", .url = "socks5://bob:wrong@127.0.0.1:" + std::to_string(socks.Port())});
    auto conn = (*dialer)->DialContext(Background(), "tcp", "ssh.example.test:22");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "socks connect tcp 127.0.0.1:" + std::to_string(socks.Port()) +
                                          "->ssh.example.test:22: username/password authentication failed");
  }
  {
    FakeSocks5Proxy socks({.reply = 5});
    auto dialer = NewStreamDialer({.mode = "custom", .url = socks.URL()});
    auto conn = (*dialer)->DialContext(Background(), "tcp", "ssh.example.test:22");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "socks connect tcp 127.0.0.1:" + std::to_string(socks.Port()) +
                                          "->ssh.example.test:22: connection refused");
    EXPECT_EQ(NetErrorKindOf(conn.error()), NetErrorKind::kProxy);
  }
}

TEST(StreamDialer, DestinationsAreJudgedAsHTTPSOnPort443) {
  EchoServer echo;
  FakeConnectProxy proxy;
  std::string dest = Dest(kUnresolvable, echo.Port());
  {
    // An exclusion naming port 22 does not cover the stream: it is judged as port 443.
    ProxyEnv env({{"HTTPS_PROXY", proxy.URL()}, {"NO_PROXY", kUnresolvable + ":" + std::to_string(echo.Port())}});
    auto dialer = NewStreamDialer({.mode = "env"});
    auto conn = (*dialer)->DialContext(Background(), "tcp", dest);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(proxy.Heads().size(), 1u);
  }
  {
    // Without a port the entry exempts the host: the dial goes direct (and the name does not resolve).
    ProxyEnv env({{"HTTPS_PROXY", proxy.URL()}, {"NO_PROXY", kUnresolvable}});
    auto dialer = NewStreamDialer({.mode = "env"});
    auto conn = (*dialer)->DialContext(Background(), "tcp", dest);
    ASSERT_FALSE(conn);
    EXPECT_EQ(NetErrorKindOf(conn.error()), NetErrorKind::kDNS);
    EXPECT_EQ(conn.error().Message(), "dial tcp: lookup " + kUnresolvable + ": no such host");
    EXPECT_EQ(proxy.Heads().size(), 1u);
  }
  {
    // A direct host (or its parent domain) goes direct whatever the environment says.
    ProxyEnv env({{"HTTPS_PROXY", proxy.URL()}});
    auto dialer = NewStreamDialer({.mode = "env", .direct_hosts = {"invalid"}});
    auto conn = (*dialer)->DialContext(Background(), "tcp", dest);
    ASSERT_FALSE(conn);
    EXPECT_EQ(NetErrorKindOf(conn.error()), NetErrorKind::kDNS);
    EXPECT_EQ(proxy.Heads().size(), 1u);
  }
}

TEST(StreamDialer, ProxyErrors) {
  {
    // A proxy URL without a port is dialled without a default one.
    auto dialer = NewStreamDialer({.mode = "custom", .url = "http://127.0.0.1"});
    ASSERT_TRUE(dialer);
    auto conn = (*dialer)->DialContext(Background(), "tcp", "ssh.example.test:22");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "dial tcp: address 127.0.0.1: missing port in address");
  }
  {
    ProxyEnv env({{"HTTPS_PROXY", "ftp://127.0.0.1:21"}});
    auto dialer = NewStreamDialer({.mode = "env"});
    auto conn = (*dialer)->DialContext(Background(), "tcp", "ssh.example.test:22");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "netclient: unsupported proxy scheme \"ftp\" for stream dial");
  }
  {
    auto dialer = NewStreamDialer({.mode = "custom", .url = "127.0.0.1:7890"});
    ASSERT_FALSE(dialer);
    EXPECT_EQ(dialer.error().Message(),
              "network proxy_url: parse \"127.0.0.1:7890\": first path segment in URL cannot contain colon");
  }
}

TEST(StreamDialer, CancelledContextEndsTheExchange) {
  // A proxy that accepts and never answers.
  Listener silent([](int fd) {
    char buf[64];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  for (std::string scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    auto dialer = NewStreamDialer({.mode = "custom", .url = scheme + "://" + silent.Address()});
    auto [ctx, cancel] = WithCancel(Background());
    Steady::time_point cancelled_at;
    std::thread canceller([&, c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancelled_at = Steady::now();
      c();
    });
    auto conn = (*dialer)->DialContext(ctx, "tcp", "ssh.example.test:22");
    auto woke = Steady::now();
    canceller.join();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), kCanceled)) << conn.error().Message();
    EXPECT_LT(woke - cancelled_at, std::chrono::milliseconds(100));
  }
  {
    // A deadline bounds it as well.
    auto dialer = NewStreamDialer({.mode = "custom", .url = "http://" + silent.Address()});
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
    auto conn = (*dialer)->DialContext(ctx, "tcp", "ssh.example.test:22");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), kDeadlineExceeded)) << conn.error().Message();
  }
}

TEST(Conn, CloseAndDeadlinesEndABlockedRead) {
  EchoServer echo;
  auto conn = DialTCP(Background(), "tcp", Dest("127.0.0.1", echo.Port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  char buf[16];

  (*conn)->SetReadDeadline(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()) + 50ms);
  auto r = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(NetErrorKindOf(r.error()), NetErrorKind::kTimeout);
  EXPECT_TRUE(r.error().Message().ends_with(": i/o timeout")) << r.error().Message();
  (*conn)->SetReadDeadline(std::nullopt);

  Steady::time_point closed_at;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed_at = Steady::now();
    (*conn)->Close();
  });
  r = (*conn)->Read(buf, sizeof buf);
  auto woke = Steady::now();
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrClosed)) << r.error().Message();
  EXPECT_LT(woke - closed_at, std::chrono::milliseconds(100));
}

TEST(DialTCP, ErrorTexts) {
  int port;
  {
    Listener gone([](int) {});
    port = gone.Port();
  }
  auto r = DialTCP(Background(), "tcp", Dest("127.0.0.1", port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(NetErrorKindOf(r.error()), NetErrorKind::kRefused);

  r = DialTCP(Background(), "tcp", "127.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp: address 127.0.0.1: missing port in address");

  r = DialTCP(Background(), "tcp4", "[::1]:22");
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace qm::netclient
