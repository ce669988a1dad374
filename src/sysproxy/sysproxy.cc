/*
 * Turns the user's system proxy settings into one proxy URL or nullopt. ForURL reads the settings
 * from the current source, tries the static list first and then asks the same source for a script
 * or discovery answer; both routes end in LookupProxyList and AddressURL. The source is a
 * process-wide pointer that ScopedSource swaps, and the host's own source serves while it is null.
 */
#include "sysproxy/sysproxy.h"

#include <atomic>
#include <vector>

#include "log/log.h"
#include "text/strings.h"

namespace qm::sysproxy {
namespace {

// The pointer is not owned, so an installed source must outlive its ScopedSource.
std::atomic<platform::SystemProxySource*>& Override() {
  static std::atomic<platform::SystemProxySource*> source{nullptr};
  return source;
}

platform::SystemProxySource& Source() {
  platform::SystemProxySource* s = Override().load();
  return s ? *s : platform::HostSystemProxySource();
}

// Windows lists separate entries with blanks, tabs, line breaks or ';'.
std::vector<std::string_view> SplitList(std::string_view s) {
  // The pieces are views into s and hold only as long as its characters do.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::string_view(" \t\r\n;").find(s[i]) != std::string_view::npos) ++i;
    size_t j = i;
    while (j < s.size() && std::string_view(" \t\r\n;").find(s[j]) == std::string_view::npos) ++j;
    // Trailing separators leave an empty piece, dropped here: "a; " gives just "a".
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<url::URL> AddressURL(std::string_view addr) {
  std::string a(text::TrimSpace(addr));
  if (auto p = a.find("://"); p != std::string::npos) a = a.substr(p + 3);
  if (a.empty()) return std::nullopt;
  url::URL u;
  u.scheme = "http";
  u.host = a;
  return u;
}

// Automatic discovery or the configured PAC script; a PAC URL wins over
// discovery when both are set.
std::optional<url::URL> PACStep(const url::URL& u, const std::optional<std::string>& pac_url,
                                const std::string& scheme) {
  platform::AutoProxyOptions options;
  if (pac_url && !pac_url->empty()) {
    options.flags = platform::kAutoProxyConfigURL;
    options.auto_config_url = pac_url;
  } else {
    options.flags = platform::kAutoProxyAutoDetect;
    options.auto_detect_flags = platform::kAutoDetectTypeDHCP | platform::kAutoDetectTypeDNSA;
  }
  options.auto_logon_if_challenged = true;
  auto info = Source().ProxyForURL(u.String(), options);
  // A failed call and an answer without a proxy both end as nullopt.
  if (!info || !info->proxy) return std::nullopt;
  return LookupProxyList(*info->proxy, scheme);
}

}  // namespace

bool Bypassed(std::string_view host_in, std::string_view bypass) {
  std::string host = text::ToLowerASCII(text::TrimSpace(host_in));
  // Without this an empty host would match "*" and "<local>".
  if (host.empty()) return false;
  for (std::string_view raw : SplitList(bypass)) {
    std::string entry = text::ToLowerASCII(raw);
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    if (entry.starts_with("*")) {
      // A lone "*" leaves an empty suffix, which fits every host; "*.corp.example" keeps its dot
      // and so misses "corp.example".
      if (host.ends_with(std::string_view(entry).substr(1))) return true;
      continue;
    }
    if (entry == host) return true;
  }
  return false;
}

std::optional<url::URL> LookupProxyList(std::string_view list, std::string_view scheme) {
  std::optional<std::string_view> fallback;
  for (std::string_view entry : SplitList(list)) {
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
      // A keyed entry wins even after a bare one, and an empty value such as "https=" ends the
      // search with nullopt.
      if (text::EqualFold(entry.substr(0, eq), scheme)) return AddressURL(entry.substr(eq + 1));
      continue;
    }
    if (!fallback) fallback = entry;
  }
  if (fallback) return AddressURL(*fallback);
  return std::nullopt;
}

std::optional<url::URL> ForURL(const url::URL* u) {
  if (!u) return std::nullopt;
  std::string host = u->Hostname();
  auto cfg = Source().CurrentUserConfig();
  if (!cfg) {
    log::Debug("sysproxy: WinHttpGetIEProxyConfigForCurrentUser failed", {{"err", cfg.error()}, {"host", host}});
    return std::nullopt;
  }
  std::string scheme = text::ToLowerASCII(u->scheme);
  if (scheme.empty()) scheme = "http";

  if (cfg->proxy && !Bypassed(host, cfg->proxy_bypass.value_or(""))) {
    // A list without an entry for the scheme, such as "socks=s:1080", falls through to the PAC
    // step.
    if (auto p = LookupProxyList(*cfg->proxy, scheme)) return p;
  }
  // Discovery also runs for hosts the static bypass list exempted.
  bool pac = cfg->auto_config_url.has_value();
  if (cfg->auto_detect || pac) {
    if (auto p = PACStep(*u, cfg->auto_config_url, scheme)) return p;
  }
  log::Debug(
      "sysproxy: no system proxy applies; using a direct connection",
      {{"host", host}, {"static_proxy", cfg->proxy.has_value()}, {"auto_detect", cfg->auto_detect}, {"pac_url", pac}});
  return std::nullopt;
}

// The constructor saves the pointer it replaces, so nested scopes must end in reverse order to
// restore the right source.
ScopedSource::ScopedSource(platform::SystemProxySource& source) : previous_(Override().exchange(&source)) {}
ScopedSource::~ScopedSource() { Override().store(previous_); }

}  // namespace qm::sysproxy
