/*
 * Tests the proxy lookup without touching real system settings, except in the last test.
 * FakeSystem supplies the settings and the PAC answer and records each PAC request; a ScopedSource
 * installs it for one test, so the lookup under test runs unchanged. The table tests cover the two
 * list parsers directly, and the ForURL tests cover the order of the steps, the options passed on
 * and the log records.
 */
#include "sysproxy/sysproxy.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace qm::sysproxy {
namespace {

// By default the settings are empty and the PAC call fails, so a test sets only what it needs.
// ScopedSource keeps a pointer to this object, so changes made after installing it still take
// effect.
class FakeSystem : public platform::SystemProxySource {
 public:
  Result<platform::IEProxyConfig> config = platform::IEProxyConfig{};
  Result<platform::ProxyInfo> pac = Fail(Errorf("WinHttpGetProxyForUrl failed"));
  std::vector<std::string> pac_urls;
  std::vector<platform::AutoProxyOptions> pac_options;

  Result<platform::IEProxyConfig> CurrentUserConfig() override { return config; }
  Result<platform::ProxyInfo> ProxyForURL(std::string_view url, const platform::AutoProxyOptions& o) override {
    pac_urls.emplace_back(url);
    pac_options.push_back(o);
    return pac;
  }
};

// Folds nullopt into "direct", so that one string comparison covers both outcomes.
std::string Show(const std::optional<url::URL>& u) { return u ? u->String() : "direct"; }

std::string For(std::string_view raw) {
  // The result is dereferenced directly, so raw must be a URL that parses.
  auto u = url::Parse(raw);
  return Show(ForURL(&*u));
}

// Covers case folding on both sides, trimming of the host, mixed separators, and that a star
// counts only at the front: "host.*" does not match "host.example".
TEST(Bypassed, Entries) {
  struct Case {
    std::string host, bypass;
    bool want;
  };
  std::vector<Case> cases = {
      {"intranet", "<local>", true},
      {"intranet.corp", "<local>", false},
      {" Intranet ", "<LOCAL>", true},
      {"a.corp.example", "*.corp.example", true},
      {"corp.example", "*.corp.example", false},
      {"corp.example.org", "*.corp.example", false},
      {"anything.at.all", "*", true},
      {"host.example", "foo;  host.example\tbar", true},
      {"HOST.example", "host.EXAMPLE", true},
      {"host.example", "host.*", false},
      {"", "*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bypassed(c.host, c.bypass), c.want) << c.host << " vs " << c.bypass;
  }
}

// An entry for another scheme is no fallback, so a list with only "socks=" goes direct, while a
// bare entry serves both schemes.
TEST(LookupProxyList, PerSchemeAndDefault) {
  struct Case {
    std::string list, scheme, want;
  };
  std::vector<Case> cases = {
      {"http=p1:80;https=p2:443", "http", "http://p1:80"},
      {"http=p1:80;https=p2:443", "https", "http://p2:443"},
      {"HTTPS=p2:443", "https", "http://p2:443"},
      {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
      {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
      {"socks=s:1080", "http", "direct"},
      {"socks=s:1080", "https", "direct"},
      {"https=https://p2:443", "https", "http://p2:443"},
      {"first:1 second:2", "https", "http://first:1"},
      {"bare:1 https=keyed:2", "https", "http://keyed:2"},
      {"https=", "https", "direct"},
      {"", "https", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(LookupProxyList(c.list, c.scheme)), c.want) << c.list << " for " << c.scheme;
  }
}

TEST(ForURL, StaticProxyAndBypass) {
  FakeSystem sys;
  // The values are, in order: auto detection, script URL, proxy list and bypass list.
  sys.config = platform::IEProxyConfig{false, std::nullopt, "http=p1:80;https=p2:443", "<local>;*.corp.example"};
  ScopedSource scoped(sys);
  EXPECT_EQ(For("http://api.example.com/x"), "http://p1:80");
  EXPECT_EQ(For("https://api.example.com/x"), "http://p2:443");
  EXPECT_EQ(For("https://intranet/x"), "direct");
  EXPECT_EQ(For("https://git.corp.example"), "direct");
  EXPECT_EQ(Show(ForURL(nullptr)), "direct");
  // Bypassed hosts got past the static step, but with neither detection nor a script set there is
  // nothing to ask.
  EXPECT_TRUE(sys.pac_urls.empty());
}

TEST(ForURL, StaticProxyWinsOverAutoDetection) {
  FakeSystem sys;
  sys.config = platform::IEProxyConfig{true, std::nullopt, "static:3128", "<local>"};
  sys.pac = platform::ProxyInfo{3, "pac:8080", std::nullopt};
  ScopedSource scoped(sys);
  EXPECT_EQ(For("https://api.example.com"), "http://static:3128");
  // The static answer ended the lookup before the PAC step.
  EXPECT_TRUE(sys.pac_urls.empty());
  // A bypassed host still meets the PAC step.
  EXPECT_EQ(For("https://intranet/path?q=1"), "http://pac:8080");
  ASSERT_EQ(sys.pac_urls.size(), 1u);
  // The whole URL is passed on, path and query included, not just the host.
  EXPECT_EQ(sys.pac_urls[0], "https://intranet/path?q=1");
  EXPECT_EQ(sys.pac_options[0].flags, platform::kAutoProxyAutoDetect);
  EXPECT_EQ(sys.pac_options[0].auto_detect_flags, platform::kAutoDetectTypeDHCP | platform::kAutoDetectTypeDNSA);
  EXPECT_TRUE(sys.pac_options[0].auto_logon_if_challenged);
}

TEST(ForURL, PACScriptAnswers) {
  FakeSystem sys;
  sys.config = platform::IEProxyConfig{true, "http://wpad/proxy.pac", std::nullopt, std::nullopt};
  sys.pac = platform::ProxyInfo{3, "first:1;second:2", std::nullopt};
  ScopedSource scoped(sys);
  EXPECT_EQ(For("https://api.example.com"), "http://first:1");
  // With both set only the script URL is used.
  ASSERT_EQ(sys.pac_options.size(), 1u);
  EXPECT_EQ(sys.pac_options[0].flags, platform::kAutoProxyConfigURL);
  EXPECT_EQ(sys.pac_options[0].auto_config_url, "http://wpad/proxy.pac");
  // The script branch leaves the discovery flags at zero.
  EXPECT_EQ(sys.pac_options[0].auto_detect_flags, 0u);
}

TEST(ForURL, FailuresMeanDirectAndAreLogged) {
  log::Capture capture;
  FakeSystem sys;
  ScopedSource scoped(sys);

  // Fails the first step, so the lookup stops before any PAC request and logs the error.
  sys.config = Fail(Errorf("access denied"));
  EXPECT_EQ(For("https://api.example.com:8443/v1"), "direct");

  // A PAC step that fails, and one that answers without a proxy.
  sys.config = platform::IEProxyConfig{true, "http://wpad/proxy.pac", std::nullopt, std::nullopt};
  // The fake's PAC answer is still its default failure here.
  EXPECT_EQ(For("https://api.example.com"), "direct");
  sys.pac = platform::ProxyInfo{1, std::nullopt, std::nullopt};
  EXPECT_EQ(For("https://api.example.com"), "direct");

  auto records = capture.Records();
  // One record for each of the three lookups: the failed settings read, then the two that found no
  // proxy.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].msg, "sysproxy: WinHttpGetIEProxyConfigForCurrentUser failed");
  EXPECT_EQ(records[0].Get("err"), "access denied");
  // The host is logged without the port 8443 of the URL.
  EXPECT_EQ(records[0].Get("host"), "api.example.com");
  EXPECT_EQ(records[1].msg, "sysproxy: no system proxy applies; using a direct connection");
  EXPECT_EQ(records[1].Get("host"), "api.example.com");
  EXPECT_EQ(records[1].Get("static_proxy"), "false");
  EXPECT_EQ(records[1].Get("auto_detect"), "true");
  EXPECT_EQ(records[1].Get("pac_url"), "true");
}

// No ScopedSource is alive here, so Source falls back to the host's own.
TEST(ForURL, HostWithoutSettingsGoesDirect) {
  // The real source of this host: no settings, so every URL goes direct.
  EXPECT_EQ(For("https://api.example.com"), "direct");
  EXPECT_EQ(For("http://intranet"), "direct");
}

}  // namespace
}  // namespace qm::sysproxy
