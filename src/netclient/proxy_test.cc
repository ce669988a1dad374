#include "netclient/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/env.h"
#include "platform/sysproxy_source.h"
#include "sysproxy/sysproxy.h"

namespace qm::netclient {
namespace {

// Every variable the environment function reads, unset unless a case sets it.
class ProxyEnv {
 public:
  ProxyEnv() : ProxyEnv(std::map<std::string, std::string>{}) {}
  explicit ProxyEnv(const std::map<std::string, std::string>& vars) {
    for (const char* k :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      env_.Unset(k);
    }
    for (const auto& [k, v] : vars) env_.Set(k, v);
  }

 private:
  platform::ScopedEnv env_;
};

class FakeSystem : public platform::SystemProxySource {
 public:
  platform::IEProxyConfig config;
  std::optional<std::string> pac_answer;
  Result<platform::IEProxyConfig> CurrentUserConfig() override { return config; }
  Result<platform::ProxyInfo> ProxyForURL(std::string_view, const platform::AutoProxyOptions&) override {
    if (!pac_answer) return Failf("no PAC");
    return platform::ProxyInfo{3, pac_answer, std::nullopt};
  }
};

// The decision for one URL: "direct", the proxy URL, or "error: <message>".
std::string Decide(const ProxyFunction& fn, std::string_view raw) {
  if (!fn) return "direct";
  auto u = url::Parse(raw);
  if (!u) return "bad test url";
  auto r = fn(*u);
  if (!r) return "error: " + r.error().Message();
  return *r ? (*r)->String() : "direct";
}

TEST(NormalizeMode, FoldsOntoTheFourModes) {
  EXPECT_EQ(NormalizeMode(" OFF "), "off");
  EXPECT_EQ(NormalizeMode("Env"), "env");
  EXPECT_EQ(NormalizeMode("custom"), "custom");
  EXPECT_EQ(NormalizeMode("socks"), "auto");
  EXPECT_EQ(NormalizeMode(""), "auto");
}

struct DecisionCase {
  std::string name;
  ProxySpec spec;
  std::map<std::string, std::string> env;
  std::string url;
  std::string want;
};

TEST(ProxyFunc, DecisionTable) {
  const std::string env_proxy = "http://127.0.0.1:7890";
  std::vector<DecisionCase> cases = {
      // Modes.
      {"off ignores the environment",
       {.mode = " OFF "},
       {{"HTTPS_PROXY", env_proxy}},
       "https://api.example.com",
       "direct"},
      {"unknown mode is auto", {.mode = "socks"}, {{"HTTPS_PROXY", env_proxy}}, "https://api.example.com", env_proxy},
      {"empty mode is auto", {}, {{"HTTPS_PROXY", env_proxy}}, "https://api.example.com", env_proxy},
      {"env: value without scheme",
       {.mode = "env"},
       {{"HTTPS_PROXY", "127.0.0.1:7890"}},
       "https://a.example.com",
       env_proxy},
      {"env: host:port without scheme",
       {.mode = "env"},
       {{"HTTPS_PROXY", "proxy.local:3128"}},
       "https://a.example.com",
       "http://proxy.local:3128"},
      {"env: lower-case name", {.mode = "env"}, {{"https_proxy", env_proxy}}, "https://a.example.com", env_proxy},
      {"env: upper case wins",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"https_proxy", "http://other:1"}},
       "https://a.example.com",
       env_proxy},
      {"env: http proxy only serves http",
       {.mode = "env"},
       {{"HTTP_PROXY", env_proxy}},
       "https://a.example.com",
       "direct"},
      {"env: http request", {.mode = "env"}, {{"HTTP_PROXY", env_proxy}}, "http://a.example.com", env_proxy},
      {"env: other schemes go direct",
       {.mode = "env"},
       {{"HTTP_PROXY", env_proxy}, {"HTTPS_PROXY", env_proxy}},
       "ws://a.example.com",
       "direct"},
      {"env: CGI refuses HTTP_PROXY",
       {.mode = "env"},
       {{"HTTP_PROXY", env_proxy}, {"REQUEST_METHOD", "GET"}},
       "http://a.example.com",
       "error: refusing to use HTTP_PROXY value in CGI environment"},
      {"env: CGI keeps HTTPS_PROXY",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"REQUEST_METHOD", "GET"}},
       "https://a.example.com",
       env_proxy},
      {"env: unparsable value is ignored",
       {.mode = "env"},
       {{"HTTPS_PROXY", "http://%zz"}},
       "https://a.example.com",
       "direct"},
      {"env: socks5 value",
       {.mode = "env"},
       {{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}},
       "https://a.example.com",
       "socks5://127.0.0.1:1080"},
      {"env: localhost direct", {.mode = "env"}, {{"HTTPS_PROXY", env_proxy}}, "https://localhost:8443", "direct"},
      {"env: loopback v4 direct", {.mode = "env"}, {{"HTTPS_PROXY", env_proxy}}, "https://127.0.0.2", "direct"},
      {"env: loopback v6 direct", {.mode = "env"}, {{"HTTPS_PROXY", env_proxy}}, "https://[::1]:8443", "direct"},

      // NO_PROXY forms.
      {"no_proxy *",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "*"}},
       "https://a.example.com",
       "direct"},
      {"no_proxy domain: itself",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", " Example.COM "}},
       "https://example.com",
       "direct"},
      {"no_proxy domain: subdomain",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "example.com"}},
       "https://api.example.com",
       "direct"},
      {"no_proxy domain: other suffix",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "example.com"}},
       "https://notexample.com",
       env_proxy},
      {"no_proxy .domain: not itself",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", ".example.com"}},
       "https://example.com",
       env_proxy},
      {"no_proxy .domain: subdomain",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", ".example.com"}},
       "https://a.example.com",
       "direct"},
      {"no_proxy *.domain: not itself",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "*.example.com"}},
       "https://example.com",
       env_proxy},
      {"no_proxy *.domain: subdomain",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "*.example.com"}},
       "https://a.example.com",
       "direct"},
      {"no_proxy with port: that port",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com:8443",
       "direct"},
      {"no_proxy with port: default port",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com",
       env_proxy},
      {"no_proxy port 443 matches the default",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "example.com:443"}},
       "https://example.com",
       "direct"},
      {"no_proxy CIDR inside",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "a.b, 10.0.0.0/8"}},
       "https://10.1.2.3",
       "direct"},
      {"no_proxy CIDR outside",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.1.2.3",
       env_proxy},
      {"no_proxy IP",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "192.168.1.5"}},
       "https://192.168.1.5:9000",
       "direct"},
      {"no_proxy IP:port other port",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "192.168.1.5:8080"}},
       "https://192.168.1.5",
       env_proxy},
      {"no_proxy [v6]",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "[2001:db8::1]"}},
       "https://[2001:db8::1]",
       "direct"},
      {"no_proxy [v6]:port",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "[2001:db8::1]:8443"}},
       "https://[2001:db8::1]:8443",
       "direct"},
      {"no_proxy lower-case name",
       {.mode = "env"},
       {{"HTTPS_PROXY", env_proxy}, {"no_proxy", "example.com"}},
       "https://example.com",
       "direct"},

      // Direct hosts.
      {"direct host and its subdomains on any port",
       {.mode = "env", .direct_hosts = {" Example.COM ", ""}},
       {{"HTTPS_PROXY", env_proxy}},
       "https://api.example.com:8443",
       "direct"},
      {"direct host itself",
       {.mode = "env", .direct_hosts = {"example.com"}},
       {{"HTTPS_PROXY", env_proxy}},
       "https://EXAMPLE.com",
       "direct"},
      {"direct host: same letters without a dot",
       {.mode = "env", .direct_hosts = {"example.com"}},
       {{"HTTPS_PROXY", env_proxy}},
       "https://badexample.com",
       env_proxy},

      // Custom mode.
      {"custom URL",
       {.mode = "custom", .url = " http://u:p@proxy.corp:8080 "},
       {{"HTTPS_PROXY", env_proxy}},
       "https://a.example.com",
       "http://u:p@proxy.corp:8080"},
      {"custom URL serves http too",
       {.mode = "custom", .url = "http://proxy.corp:8080"},
       {{"REQUEST_METHOD", "GET"}},
       "http://a.example.com",
       "http://proxy.corp:8080"},
      {"custom socks5 with IPv6",
       {.mode = "custom", .url = "socks5://[::1]:1080"},
       {},
       "https://a.example.com",
       "socks5://[::1]:1080"},
      {"custom structured socks5",
       {.mode = "custom", .type = " SOCKS5 ", .server = "::1", .port = 1080},
       {},
       "https://a.example.com",
       "socks5://[::1]:1080"},
      {"custom structured user without password",
       {.mode = "custom", .server = "proxy.corp", .port = 3128, .username = "alice"},
       {},
       "https://a.example.com",
       "http://alice@proxy.corp:3128"},
      {"custom structured password without user dropped",
       {.mode = "custom", .server = "proxy.corp", .port = 3128, .password = "secret"},
       {},
       "https://a.example.com",
       "http://proxy.corp:3128"},
      {"custom structured bracketed server",
       {.mode = "custom", .server = "[::1]", .port = 8080},
       {},
       "https://a.example.com",
       "http://[::1]:8080"},
      {"custom: localhost direct",
       {.mode = "custom", .url = "http://proxy.corp:8080"},
       {},
       "https://localhost",
       "direct"},
      {"custom: loopback direct",
       {.mode = "custom", .url = "http://proxy.corp:8080"},
       {},
       "http://127.0.0.1:9",
       "direct"},
      {"custom: own exclusion list",
       {.mode = "custom", .url = "http://proxy.corp:8080", .no_proxy = " internal.corp "},
       {},
       "https://git.internal.corp",
       "direct"},
      {"custom: environment NO_PROXY not read",
       {.mode = "custom", .url = "http://proxy.corp:8080"},
       {{"NO_PROXY", "*"}},
       "https://a.example.com",
       "http://proxy.corp:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv env(c.env);
    auto fn = ProxyFunc(c.spec);
    ASSERT_TRUE(fn) << fn.error().Message();
    EXPECT_EQ(Decide(*fn, c.url), c.want);
  }
}

TEST(ProxyFunc, OffHasNoFunctionAtAll) {
  ProxyEnv env(std::map<std::string, std::string>{{"HTTPS_PROXY", "http://127.0.0.1:7890"}});
  auto fn = ProxyFunc({.mode = "off", .direct_hosts = {"example.com"}});
  ASSERT_TRUE(fn);
  EXPECT_FALSE(static_cast<bool>(*fn));
}

TEST(ProxyFunc, EnvironmentIsReadWhenTheFunctionIsBuilt) {
  std::optional<Result<ProxyFunction>> fn;
  {
    ProxyEnv env(std::map<std::string, std::string>{{"HTTPS_PROXY", "http://127.0.0.1:7890"}});
    fn = ProxyFunc({.mode = "env"});
  }
  ProxyEnv later(std::map<std::string, std::string>{{"HTTPS_PROXY", "http://127.0.0.1:1"}});
  EXPECT_EQ(Decide(**fn, "https://a.example.com"), "http://127.0.0.1:7890");
}

TEST(ProxyFunc, AutoAsksTheSystemWhenTheEnvironmentLeavesTheRequestDirect) {
  FakeSystem sys;
  sys.config.proxy = "sys.proxy:3128";
  sysproxy::ScopedSource scoped(sys);
  {
    ProxyEnv env;
    auto fn = ProxyFunc({});
    EXPECT_EQ(Decide(*fn, "https://a.example.com"), "http://sys.proxy:3128");
  }
  {
    // Excluded by NO_PROXY, the host still meets the system settings.
    ProxyEnv env(
        std::map<std::string, std::string>{{"HTTPS_PROXY", "http://127.0.0.1:7890"}, {"NO_PROXY", "example.com"}});
    auto fn = ProxyFunc({.mode = "auto"});
    EXPECT_EQ(Decide(*fn, "https://a.example.com"), "http://sys.proxy:3128");
    EXPECT_EQ(Decide(*fn, "https://other.org"), "http://127.0.0.1:7890");
  }
  {
    // env mode never asks the system.
    ProxyEnv env;
    auto fn = ProxyFunc({.mode = "env"});
    EXPECT_EQ(Decide(*fn, "https://a.example.com"), "direct");
  }
  {
    // Direct hosts bypass the system proxy as well.
    ProxyEnv env;
    auto fn = ProxyFunc({.direct_hosts = {"example.com"}});
    EXPECT_EQ(Decide(*fn, "https://a.example.com"), "direct");
  }
}

TEST(ProxyFunc, AutoGoesDirectWhenTheSystemCannotAnswer) {
  FakeSystem sys;
  sys.config.auto_detect = true;  // and the PAC step fails
  sysproxy::ScopedSource scoped(sys);
  ProxyEnv env;
  auto fn = ProxyFunc({});
  EXPECT_EQ(Decide(*fn, "https://a.example.com"), "direct");
}

TEST(Validate, CustomSettingsMessages) {
  struct Case {
    ProxySpec spec;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.mode = "custom", .url = "127.0.0.1:7890"},
       "network proxy_url: parse \"127.0.0.1:7890\": first path segment in URL cannot contain colon"},
      {{.mode = "custom", .url = "proxy.local:8080"},
       "network proxy_url scheme \"proxy.local\": must be http|https|socks5|socks5h"},
      {{.mode = "custom", .url = "ftp://proxy.local:21"},
       "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"},
      {{.mode = "custom", .url = "http://:8080"}, "network proxy_url host is required"},
      {{.mode = "custom", .type = " Socks4 ", .server = "p", .port = 1},
       "network proxy type \" Socks4 \": must be http|https|socks5|socks5h"},
      {{.mode = "custom", .server = "  ", .port = 0}, "network proxy server is required when proxy_mode = custom"},
      {{.mode = "custom", .server = "p", .port = 0}, "network proxy port must be 1..65535"},
      {{.mode = "custom", .server = "p", .port = 70000}, "network proxy port must be 1..65535"},
      // The URL wins over invalid structured fields.
      {{.mode = "custom", .url = "http://p:1", .type = "bogus", .port = 0}, ""},
      {{.mode = "custom", .type = "socks5h", .server = "p", .port = 65535}, ""},
      {{.mode = "auto", .url = "garbage"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = Validate(c.spec);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
      // The constructors fail with the same text.
      auto fn = ProxyFunc(c.spec);
      ASSERT_FALSE(fn);
      EXPECT_EQ(fn.error().Message(), c.want);
    }
  }
}

TEST(Validate, ParseFailureStaysReachable) {
  auto r = Validate({.mode = "custom", .url = "127.0.0.1:7890"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Unwrap()) << "the parse error is wrapped";
}

TEST(Summary, ByMode) {
  EXPECT_EQ(Summary({.mode = "env"}), "env");
  EXPECT_EQ(Summary({.mode = "Off"}), "off (direct)");
  EXPECT_EQ(Summary({}), "auto (env)");
  EXPECT_EQ(Summary({.mode = "custom", .port = 1}), "custom (invalid)");
  EXPECT_EQ(Summary({.mode = "custom", .server = "proxy", .port = 8080, .username = "alice", .password = "s3cret"}),
            "custom (http://alice@proxy:8080)");
  EXPECT_EQ(Summary({.mode = "custom", .url = "socks5://:s3cret@proxy:1080"}), "custom (socks5://proxy:1080)");
  EXPECT_EQ(Summary({.mode = "custom", .url = "http://bob:pw@proxy:3128"}), "custom (http://bob@proxy:3128)");
}

TEST(RedactProxyURL, MasksOnlyThePassword) {
  EXPECT_EQ(RedactProxyURL("http://alice:s3cret@proxy:8080"), "http://alice:••••@proxy:8080");
  EXPECT_EQ(RedactProxyURL("socks5://alice@proxy:1080"), "socks5://alice@proxy:1080");
  EXPECT_EQ(RedactProxyURL(" http://proxy:8080 "), " http://proxy:8080 ");
  EXPECT_EQ(RedactProxyURL("127.0.0.1:7890"), "127.0.0.1:7890");
}

}  // namespace
}  // namespace qm::netclient
