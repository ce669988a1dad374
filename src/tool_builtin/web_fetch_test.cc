#include "tool_builtin/web_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <thread>

#include "netclient/testutil/fixtures.h"
#include "netclient/tls.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qm::tool::builtin {
namespace {

using qm::testing::HTTPTestServer;
using qm::testing::Response;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace nt = qm::netclient::testutil;

netclient::ProxySpec Direct() { return netclient::ProxySpec{.mode = "off"}; }

netclient::ProxySpec Via(std::string url) { return netclient::ProxySpec{.mode = "custom", .url = std::move(url)}; }

Result<std::string> Fetch(std::string_view url, netclient::ProxySpec spec = Direct()) {
  WebFetchTool t(std::move(spec));
  return t.Execute(Background(), std::string(R"({"url":")") + std::string(url) + "\"}");
}

std::string Gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(WebFetch, ArgumentErrors) {
  WebFetchTool t;
  struct Case {
    std::string args, want;
  } cases[] = {
      {"[1]", "invalid args: "},
      {"{}", "url is required"},
      {R"({"url":"ftp://example.com/x"})", "url must be an absolute http(s) address"},
      {R"({"url":"example.com/x"})", "url must be an absolute http(s) address"},
      {R"({"url":" http://example.com/"})", "url must be an absolute http(s) address"},
  };
  for (const auto& c : cases) {
    auto r = t.Execute(Background(), c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.args;
  }
  EXPECT_EQ(t.Name(), "web_fetch");
  EXPECT_TRUE(t.ReadOnly());
  EXPECT_EQ(t.SnipHint(), (tool::SnipHint{120, 12, 12000, 2000}));
}

TEST(WebFetch, StatusLineAndBodies) {
  HTTPTestServer s;
  s.Handle("GET", "/gone", [](const auto&, auto& w) {
    w.Status(404);
    w.Header("Content-Type", "text/html; charset=utf-8");
    w.Body("<h1>Gone</h1><p>No such page.</p>");
  });
  s.Handle("GET", "/scripts", [](const auto&, auto& w) {
    w.Header("Content-Type", "text/html");
    w.Body("<html><script>x()</script><style>a{}</style></html>");
  });
  s.Handle("GET", "/sniffed", [](const auto&, auto& w) { w.Body("<!DOCTYPE html><p>Hi &amp; bye</p>"); });
  s.Handle("GET", "/json", Response::JSON(200, "  {\"a\": \"<b>\"}\n"));
  s.Handle("GET", "/big", Response::Text(200, std::string(3 << 20, 'x')));
  s.Handle("GET", "/gzip", [](const auto& req, auto& w) {
    EXPECT_EQ(req.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(req.Header("User-Agent"), "quillmot-web-fetch/1.0");
    w.Header("Content-Type", "text/plain");
    w.Header("Content-Encoding", "gzip");
    w.Body(Gzip("compressed words"));
  });
  s.Handle("GET", "/chunked", [](const auto&, auto& w) {
    w.Header("Content-Type", "text/markdown");
    w.StartChunked();
    w.Chunk("# part one\n");
    w.Chunk("part two");
    w.EndChunks();
  });

  struct Case {
    std::string path, want;
  } cases[] = {
      {"/gone", "status 404 Not Found · text/html · 33 bytes\n\n# Gone\n\nNo such page."},
      {"/scripts", "(empty body — status 200 OK)"},
      {"/sniffed", "status 200 OK ·  · 34 bytes\n\nHi & bye"},
      {"/json", "status 200 OK · application/json · 15 bytes\n\n{\"a\": \"<b>\"}"},
      {"/gzip", "status 200 OK · text/plain · 16 bytes\n\ncompressed words"},
      {"/chunked", "status 200 OK · text/markdown · 19 bytes\n\n# part one\npart two"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(s.URL() + c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.path;
  }
  auto big = Fetch(s.URL() + "/big");
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_THAT(*big, StartsWith("status 200 OK · text/plain · 1048576 bytes\n\nxxx"));
  EXPECT_EQ(big->size(), std::string_view("status 200 OK · text/plain · 1048576 bytes\n\n").size() + (1 << 20));
  // The scheme is compared in any case.
  auto upper = Fetch("HTTP://127.0.0.1:" + std::to_string(s.Port()) + "/json");
  EXPECT_TRUE(upper) << upper.error().Message();
}

TEST(WebFetch, BlockedAddresses) {
  struct Case {
    std::string ip;
    bool blocked;
  } cases[] = {
      {"10.0.0.5", true},
      {"172.16.3.4", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"::ffff:192.168.1.1", true},
      {"fc00::1", true},
      {"fd12::1", true},
      {"169.254.169.254", true},
      {"fe80::1", true},
      {"224.0.0.251", true},
      {"224.0.1.1", false},
      {"ff02::1", true},
      {"ff05::1", false},
      {"0.0.0.0", true},
      {"::", true},
      {"0.1.2.3", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"127.0.0.1", false},
      {"127.8.9.10", false},
      {"::1", false},
      {"8.8.8.8", false},
      {"255.255.255.255", false},
      // IPv6 forms that carry an IPv4 address are judged by it.
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::10.0.0.1", true},
      {"::169.254.169.254", true},
      {"::8.8.8.8", false},
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::192.168.0.1", true},
      {"64:ff9b::100.64.0.1", true},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:1::8.8.8.8", true},
      {"2002:0a00:0001::1", true},
      {"2002:a9fe:a9fe::1", true},
      {"2002:c0a8:0101:1::1", true},
      {"2002:0808:0808::1", false},
      {"2001:0:0a00:1::f7ff:fffe", true},      // Teredo server 10.0.0.1
      {"2001:0:0808:0808::3f57:fefe", true},   // Teredo client 192.168.1.1 (inverted)
      {"2001:0:0808:0808::f7f7:f7f7", false},  // server and client 8.8.8.8
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blockedFetchIP(*url::ParseIP(c.ip)), c.blocked) << c.ip;
}

TEST(WebFetch, GuardJudgesResolverAnswers) {
  HTTPTestServer s;
  s.SetHandler(Response::Text(200, "local page"));
  const std::string port = std::to_string(s.Port());
  ScopedHostLookup lookup([](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    if (host == "internal.test") return std::vector<std::string>{"10.0.0.5"};
    if (host == "mixed.test") return std::vector<std::string>{"127.0.0.1", "192.168.0.9"};
    if (host == "loop.test") return std::vector<std::string>{"127.0.0.1"};
    return Failf("lookup {}: no such host", host);
  });

  auto r = Fetch("http://internal.test:" + port + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fetch http://internal.test:" + port + "/x: Get \"http://internal.test:" + port +
                                     "/x\": refusing to fetch internal address internal.test (resolves to 10.0.0.5)");
  r = Fetch("http://mixed.test:" + port + "/");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("refusing to fetch internal address mixed.test (resolves to 192.168.0.9)"));
  r = Fetch("http://[::ffff:192.168.1.1]:" + port + "/");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("refusing to fetch internal address ::ffff:192.168.1.1"));
  EXPECT_TRUE(s.Requests().empty());

  r = Fetch("http://loop.test:" + port + "/ok");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "status 200 OK · text/plain · 10 bytes\n\nlocal page");
  r = Fetch(s.URL() + "/ok");
  EXPECT_TRUE(r) << r.error().Message();
}

TEST(WebFetch, Redirects) {
  HTTPTestServer s;
  s.SetHandler([](const qm::testing::Request& req, qm::testing::ResponseWriter& w) {
    if (req.path.starts_with("/hop/")) {
      const int n = std::stoi(req.path.substr(5));
      w.Status(302);
      w.Header("Location", n == 0 ? "/done" : "/hop/" + std::to_string(n - 1));
      w.Body("");
      return;
    }
    if (req.path == "/metadata") {
      w.Status(302);
      w.Header("Location", "http://169.254.169.254/latest/meta-data/");
      w.Body("");
      return;
    }
    w.Header("Content-Type", "text/plain");
    w.Body("arrived");
  });
  // Nine redirects are followed (ten requests); one more is refused.
  auto ok = Fetch(s.URL() + "/hop/8");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_THAT(*ok, HasSubstr("arrived"));
  auto many = Fetch(s.URL() + "/hop/10");
  ASSERT_FALSE(many);
  EXPECT_THAT(many.error().Message(), HasSubstr("stopped after 10 redirects"));

  auto meta = Fetch(s.URL() + "/metadata");
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().Message(),
              HasSubstr("refusing to fetch internal address 169.254.169.254 (resolves to 169.254.169.254)"));
}

TEST(WebFetch, RemotePageCannotRedirectIntoLoopback) {
  HTTPTestServer s;
  const std::string local = s.URL();
  s.Handle("GET", "/start", [local](const auto&, auto& w) {
    w.Status(302);
    w.Header("Location", local + "/secret");
    w.Body("");
  });
  s.Handle("GET", "/secret", Response::Text(200, "local secret"));
  // The SOCKS fake connects every name to 127.0.0.1: it plays a public host.
  ScopedHostLookup lookup([](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34"};
  });
  nt::FakeSocks5Proxy socks;
  auto r = Fetch("http://public.example:" + std::to_string(s.Port()) + "/start", Via(socks.URL()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("refusing to fetch internal address 127.0.0.1 (resolves to 127.0.0.1)"));
  ASSERT_EQ(s.Requests().size(), 1u);
  ASSERT_EQ(socks.Requests().size(), 1u);
  EXPECT_EQ(socks.Requests()[0].host, "public.example");

  // A loopback page may redirect within loopback.
  auto same = Fetch(local + "/start");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_THAT(*same, HasSubstr("local secret"));
}

TEST(WebFetch, ThroughHTTPProxy) {
  HTTPTestServer s;
  s.SetHandler(Response::Text(200, "via proxy"));
  const std::string port = std::to_string(s.Port());
  ScopedHostLookup lookup([](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{host == "internal.test" ? "10.0.0.5" : "93.184.216.34"};
  });

  nt::FakeConnectProxy open;
  // The name is resolved and judged here before the proxy is asked; the proxy
  // is then given the name.
  auto r = Fetch("http://internal.test:" + port + "/", Via(open.URL()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("refusing to fetch internal address internal.test (resolves to 10.0.0.5)"));
  EXPECT_TRUE(open.Heads().empty());
  r = Fetch("http://public.test:" + port + "/", Via(open.URL()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(*r, HasSubstr("via proxy"));
  ASSERT_EQ(open.Heads().size(), 1u);
  EXPECT_THAT(open.Heads()[0], StartsWith("CONNECT public.test:" + port + " HTTP/1.1\r\nHost: public.test:" + port));
  r = Fetch("http://10.1.2.3:" + port + "/", Via(open.URL()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("refusing to fetch internal address 10.1.2.3 (resolves to 10.1.2.3)"));
  EXPECT_EQ(open.Heads().size(), 1u);

  // Loopback targets bypass a custom proxy, so these name a remote host.
  const std::string remote = "http://origin.test:" + port + "/";
  nt::FakeConnectProxy guarded({.user = "u", .password = "p:w"});
  r = Fetch(remote, Via(guarded.URL()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr(": proxy CONNECT failed: 407 Proxy Authentication Required"));
  r = Fetch(remote, Via("http://u:p%3Aw@127.0.0.1:" + std::to_string(guarded.Port())));
  ASSERT_TRUE(r) << r.error().Message();

  r = Fetch(remote, Via("http://127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("connect to proxy 127.0.0.1: "));
}

TEST(WebFetch, HTTPSProxyIsSpokenToOverVerifiedTLS) {
  HTTPTestServer s;
  s.SetHandler(Response::Text(200, "tunnelled"));
  nt::TestPKI pki;
  nt::FakeConnectProxy proxy({.user = "u", .password = "p", .tls = &pki});
  const std::string url = "https://u:p@127.0.0.1:" + std::to_string(proxy.Port());
  const std::string remote = "http://origin.test:" + std::to_string(s.Port()) + "/";
  ScopedHostLookup lookup([](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34"};
  });

  // Without its CA the proxy's certificate is refused before any credentials go out.
  auto r = Fetch(remote, Via(url));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("connect to proxy 127.0.0.1:"));
  EXPECT_THAT(r.error().Message(), HasSubstr("certificate"));
  EXPECT_TRUE(proxy.Heads().empty());

  netclient::ScopedTrustedRoots roots(pki.ca_pem);
  r = Fetch(remote, Via(url));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(*r, HasSubstr("tunnelled"));
  ASSERT_EQ(proxy.Heads().size(), 1u);
  EXPECT_THAT(proxy.Heads()[0], HasSubstr("Proxy-Authorization: Basic dTpw\r\n"));
}

TEST(WebFetch, HTTPSOriginIsVerified) {
  HTTPTestServer s;
  s.SetHandler(Response::Text(200, "secure"));
  nt::TestPKI pki;
  nt::TLSFront front(pki, s.Port());
  auto r = Fetch(front.URL() + "/");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("certificate"));
  netclient::ScopedTrustedRoots roots(pki.ca_pem);
  r = Fetch(front.URL() + "/");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(*r, HasSubstr("secure"));
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Debian's tinyproxy: a proxy we did not write.
TEST(WebFetch, ThroughTinyproxy) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "needs tinyproxy (scripts/deps-test)";
  HTTPTestServer s;
  s.SetHandler(Response::Text(200, "from origin"));
  // tinyproxy resolves the remote name itself; its upstream, our CONNECT
  // fake, takes every name to 127.0.0.1.
  nt::FakeConnectProxy upstream;
  ScopedHostLookup lookup([](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34"};
  });
  qm::testing::TempDir dir;
  const int port = FreePort();
  const std::string conf = (dir.Path() / "tinyproxy.conf").string();
  {
    std::ofstream f(conf);
    f << "Port " << port << "\nListen 127.0.0.1\nTimeout 15\nAllow 127.0.0.1\nConnectPort " << s.Port()
      << "\nMaxClients 4\nLogLevel Critical\nUpstream http 127.0.0.1:" << upstream.Port() << "\n";
  }
  const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/usr/bin/tinyproxy", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  Result<std::string> r = Failf("not tried");
  for (int i = 0; i < 100; ++i) {
    r = Fetch("http://origin.test:" + std::to_string(s.Port()) + "/", Via("http://127.0.0.1:" + std::to_string(port)));
    if (r || r.error().Message().find("connection refused") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(*r, HasSubstr("from origin"));
  ASSERT_FALSE(upstream.Heads().empty());
  EXPECT_THAT(upstream.Heads()[0], StartsWith("CONNECT origin.test:"));
}

}  // namespace
}  // namespace qm::tool::builtin
