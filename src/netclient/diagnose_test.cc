#include "netclient/diagnose.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/encode.h"
#include "netclient/testutil/fixtures.h"
#include "netclient/tls.h"
#include "platform/env.h"
#include "testing/http_server.h"

namespace qm::netclient {
namespace {

namespace ts = qm::testing;

const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

// step/ok/detail/advice of each probe, durations aside.
std::vector<std::string> Lines(const std::vector<Probe>& probes) {
  std::vector<std::string> out;
  for (const auto& p : probes) {
    out.push_back(
        fmt::format("{} {} {}{}", p.step, p.ok ? "ok" : "FAIL", p.detail, p.advice.empty() ? "" : " | " + p.advice));
  }
  return out;
}

class DiagnoseTest : public ::testing::Test {
 protected:
  // No proxy variables of the machine leak into the auto and env modes.
  platform::ScopedEnv env_{{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                           {"https_proxy", std::nullopt}, {"NO_PROXY", std::nullopt},   {"no_proxy", std::nullopt}};
};

TEST_F(DiagnoseTest, UnreadableAddressAndInvalidPolicy) {
  EXPECT_EQ(Lines(Diagnose(Background(), " example", {})),
            std::vector<std::string>{"dns FAIL 读不懂这个地址： example"});
  EXPECT_EQ(Lines(Diagnose(Background(), "http://%zz", {})),
            std::vector<std::string>{"dns FAIL 读不懂这个地址：http://%zz"});
  EXPECT_EQ(Lines(Diagnose(Background(), "https://api.example.com", {.mode = "custom", .server = "p", .port = 0})),
            std::vector<std::string>{"proxy FAIL network proxy port must be 1..65535 | 代理配置本身不合法，先改这里"});
}

TEST_F(DiagnoseTest, PlainHTTPAddressGivesThreeProbes) {
  ts::HTTPTestServer server;
  std::string port = std::to_string(server.Port());
  EXPECT_EQ(Lines(Diagnose(Background(), server.URL(), {})),
            (std::vector<std::string>{"proxy ok 这个地址直连，不走代理", "dns ok 127.0.0.1 → 127.0.0.1",
                                      "connect ok 127.0.0.1:" + port + " 通了"}));
  EXPECT_EQ(Lines(Diagnose(Background(), server.URL(), {.mode = "off"}))[0], "proxy ok 不走代理（已关闭）");
  // An address without port takes the scheme's.
  auto probes = Diagnose(Background(), "http://127.0.0.1", {});
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_TRUE(probes[2].detail.starts_with("连不上 127.0.0.1:80：dial tcp 127.0.0.1:80: ")) << probes[2].detail;
}

TEST_F(DiagnoseTest, ResolutionAndConnectionFailures) {
  auto probes = Diagnose(Background(), "https://" + kUnresolvable + "/v1", {});
  EXPECT_EQ(Lines(probes),
            (std::vector<std::string>{"proxy ok 这个地址直连，不走代理",
                                      "dns FAIL 解析不了 " + kUnresolvable + "：lookup " + kUnresolvable +
                                          ": no such host | 域名解析就失败了，通常是 DNS 或者根本没有网"}));

  int port;
  {
    ts::HTTPTestServer gone;
    port = gone.Port();
  }
  std::string p = std::to_string(port);
  EXPECT_EQ(Lines(Diagnose(Background(), "https://127.0.0.1:" + p, {})).back(),
            "connect FAIL 连不上 127.0.0.1:" + p + "：dial tcp 127.0.0.1:" + p +
                ": connect: connection refused | 解析得到地址但连不上，可能被防火墙挡了，或者需要走代理");
  // With a proxy the endpoint is the proxy, and the advice says so.
  probes = Diagnose(Background(), "https://api.example.com",
                    {.mode = "custom", .url = "http://alice:s3cret@127.0.0.1:" + p});
  EXPECT_EQ(Lines(probes),
            (std::vector<std::string>{"proxy ok 经由 http://alice:••••@127.0.0.1:" + p, "dns ok 127.0.0.1 → 127.0.0.1",
                                      "connect FAIL 连不上 127.0.0.1:" + p + "：dial tcp 127.0.0.1:" + p +
                                          ": connect: connection refused | "
                                          "解析得到地址但连不上代理，检查代理是不是没开、端口对不对"}));
}

TEST_F(DiagnoseTest, TLSStep) {
  testutil::TestPKI pki;
  ts::HTTPTestServer origin;
  origin.SetHandler([](const ts::Request&, ts::ResponseWriter& w) { w.Status(204); });
  testutil::TLSFront front(pki, origin.Port());
  std::string fport = std::to_string(front.Port());
  {
    ScopedTrustedRoots roots(pki.ca_pem);
    auto probes = Diagnose(Background(), front.URL() + "/ignored/path", {});
    EXPECT_EQ(Lines(probes),
              (std::vector<std::string>{"proxy ok 这个地址直连，不走代理", "dns ok 127.0.0.1 → 127.0.0.1",
                                        "connect ok 127.0.0.1:" + fport + " 通了", "tls ok 握手成功 · HTTP 204"}));
    auto reqs = origin.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "HEAD");
    EXPECT_EQ(reqs.back().target, "/");
  }

  // Through a proxy whose TLS (here the origin's) is not trusted: the DNS and
  // connect steps test the proxy, the TLS step reports the certificate.
  testutil::FakeConnectProxy proxy;
  std::string pport = std::to_string(proxy.Port());
  auto probes = Diagnose(Background(), "https://api.example.test:" + fport, {.mode = "custom", .url = proxy.URL()});
  EXPECT_EQ(
      Lines(probes),
      (std::vector<std::string>{
          "proxy ok 经由 " + proxy.URL(), "dns ok 127.0.0.1 → 127.0.0.1", "connect ok 127.0.0.1:" + pport + " 通了",
          "tls FAIL tls: failed to verify certificate: x509: certificate signed by unknown authority | "
          "证书不被信任 —— 公司网络里的解密代理常有这种情况，需要把它的根证书装进系统信任"}));

  // A plain HTTP endpoint behind an https address.
  testutil::Listener plain([](int fd) {
    testutil::WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  probes = Diagnose(Background(), "https://127.0.0.1:" + std::to_string(plain.Port()), {});
  EXPECT_EQ(Lines(probes).back(),
            "tls FAIL tls: first record does not look like a TLS handshake | "
            "对面不像是一个 HTTPS 端点，检查地址或者代理协议是不是填错了");
}

TEST(DiagnoseDetail, ManyAddressesShowTwoAndACount) {
  EXPECT_EQ(detail::ResolvedDetail("h", {"1.1.1.1"}), "h → 1.1.1.1");
  EXPECT_EQ(detail::ResolvedDetail("h", {"1.1.1.1", "::1"}), "h → 1.1.1.1, ::1");
  EXPECT_EQ(detail::ResolvedDetail("h", {"a", "b", "c", "d", "e"}), "h → a, b, +3");
}

TEST(DiagnoseJSON, KeysInOrderAndAdviceOmittedWhenEmpty) {
  std::vector<Probe> probes = {{"proxy", true, "这个地址直连，不走代理", 0, ""},
                               {"dns", false, "解析不了 x：boom", 12, "域名解析就失败了，通常是 DNS 或者根本没有网"}};
  auto text = json::Encode(ToJSON(probes));
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"([{"step":"proxy","ok":true,"detail":"这个地址直连，不走代理","durationMs":0},)"
      R"({"step":"dns","ok":false,"detail":"解析不了 x：boom","durationMs":12,"advice":"域名解析就失败了，通常是 DNS 或者根本没有网"}])");
}

}  // namespace
}  // namespace qm::netclient
