#include "netclient/proxy.h"

#include <memory>

#include "platform/env.h"
#include "sysproxy/sysproxy.h"
#include "text/quote.h"
#include "text/strings.h"
#include "url/net.h"

namespace qm::netclient {
namespace {

constexpr std::string_view kMask = "••••";

// Go's httpproxy parseProxy: a value without scheme or host is read once
// more with "http://" in front.
std::optional<url::URL> ParseProxyValue(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = url::Parse(value);
  if (!u || u->scheme.empty() || u->host.empty()) {
    if (auto again = url::Parse("http://" + value)) return *again;
  }
  if (!u) return std::nullopt;
  return *u;
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "";
}

// The exclusion list, matched as Go's httpproxy matches NO_PROXY.
class NoProxyList {
 public:
  explicit NoProxyList(std::string_view list) {
    for (std::string_view raw : text::Split(list, ",")) {
      std::string p = text::ToLowerASCII(text::TrimSpace(raw));
      if (p.empty()) continue;
      if (p == "*") {
        all_ = true;
        return;
      }
      if (auto cidr = url::ParseCIDR(p)) {
        cidrs_.push_back(*cidr);
        continue;
      }
      std::string phost = p;
      std::string pport;
      if (auto hp = url::SplitHostPort(p)) {
        if (hp->host.empty()) continue;  // malformed
        phost = hp->host;
        pport = hp->port;
      }
      if (phost.size() >= 2 && phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
      if (auto ip = url::ParseIP(phost)) {
        ips_.push_back({*ip, pport});
        continue;
      }
      if (phost.empty()) continue;
      if (phost.starts_with("*.")) phost = phost.substr(1);
      bool match_host = false;
      if (phost[0] != '.') {
        match_host = true;
        phost = "." + phost;
      }
      domains_.push_back({phost, pport, match_host});
    }
  }

  // Whether a request to host:port may use the proxy.
  bool UseProxy(const std::string& addr) const {
    if (addr.empty()) return true;
    auto hp = url::SplitHostPort(addr);
    if (!hp) return false;
    if (hp->host == "localhost") return false;
    auto ip = url::ParseIP(hp->host);
    if (ip && ip->IsLoopback()) return false;
    if (all_) return false;
    std::string host = text::ToLowerASCII(text::TrimSpace(hp->host));
    if (ip) {
      for (const auto& c : cidrs_) {
        if (c.Contains(*ip)) return false;
      }
      for (const auto& m : ips_) {
        if (m.ip == *ip && (m.port.empty() || m.port == hp->port)) return false;
      }
    }
    for (const auto& d : domains_) {
      if (!ip && (host.ends_with(d.host) || (d.match_host && host == std::string_view(d.host).substr(1)))) {
        if (d.port.empty() || d.port == hp->port) return false;
      }
    }
    return true;
  }

 private:
  struct IPMatch {
    url::IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;  // with a leading "."
    std::string port;
    bool match_host;
  };
  bool all_ = false;
  std::vector<url::IPNet> cidrs_;
  std::vector<IPMatch> ips_;
  std::vector<DomainMatch> domains_;
};

struct EnvProxy {
  std::optional<url::URL> http;
  std::optional<url::URL> https;
  NoProxyList no_proxy;
  bool cgi;

  Result<std::optional<url::URL>> operator()(const url::URL& req) const {
    const std::optional<url::URL>* proxy = nullptr;
    if (req.scheme == "https") {
      proxy = &https;
    } else if (req.scheme == "http") {
      proxy = &http;
      if (http && cgi) return Failf("refusing to use HTTP_PROXY value in CGI environment");
    }
    if (!proxy || !*proxy) return std::optional<url::URL>();
    std::string port = req.Port();
    if (port.empty()) port = DefaultPort(req.scheme);
    if (!no_proxy.UseProxy(url::JoinHostPort(req.Hostname(), port))) return std::optional<url::URL>();
    return *proxy;
  }
};

Result<url::URL> CustomProxyURL(const ProxySpec& spec) {
  std::string_view raw = text::TrimSpace(spec.url);
  if (!raw.empty()) {
    auto u = url::Parse(raw);
    if (!u) return Fail(Wrap(u.error(), "network proxy_url"));
    std::string scheme = text::ToLowerASCII(u->scheme);
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
      return Failf("network proxy_url scheme {}: must be http|https|socks5|socks5h", text::Quote(u->scheme));
    }
    if (u->Hostname().empty()) return Failf("network proxy_url host is required");
    return *u;
  }
  std::string type = text::ToLowerASCII(text::TrimSpace(spec.type));
  if (type.empty()) type = "http";
  if (type != "http" && type != "https" && type != "socks5" && type != "socks5h") {
    return Failf("network proxy type {}: must be http|https|socks5|socks5h", text::Quote(spec.type));
  }
  std::string server(text::TrimSpace(spec.server));
  if (server.empty()) return Failf("network proxy server is required when proxy_mode = custom");
  if (spec.port < 1 || spec.port > 65535) return Failf("network proxy port must be 1..65535");
  // An address already written in brackets keeps them once.
  bool bracketed = server.size() >= 2 && server.front() == '[' && server.back() == ']';
  if (server.find(':') != std::string::npos && !bracketed) server = "[" + server + "]";
  url::URL u;
  u.scheme = type;
  u.host = fmt::format("{}:{}", server, spec.port);
  if (!spec.username.empty()) {
    url::Userinfo ui;
    ui.username = spec.username;
    if (!spec.password.empty()) {
      ui.password = spec.password;
      ui.password_set = true;
    }
    u.user = ui;
  }
  return u;
}

std::vector<std::string> CleanHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    std::string v = text::ToLowerASCII(text::TrimSpace(h));
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::string NormalizeMode(std::string_view mode) {
  std::string m = text::ToLower(text::TrimSpace(mode));
  if (m == "env" || m == "off" || m == "custom") return m;
  return "auto";
}

EnvProxyConfig EnvProxyConfigFromEnvironment() {
  auto any = [](std::string_view upper, std::string_view lower) {
    std::string v = platform::Getenv(upper);
    return v.empty() ? platform::Getenv(lower) : v;
  };
  EnvProxyConfig cfg;
  cfg.http_proxy = any("HTTP_PROXY", "http_proxy");
  cfg.https_proxy = any("HTTPS_PROXY", "https_proxy");
  cfg.no_proxy = any("NO_PROXY", "no_proxy");
  cfg.cgi = !platform::Getenv("REQUEST_METHOD").empty();
  return cfg;
}

ProxyFunction EnvProxyFunc(const EnvProxyConfig& cfg) {
  auto p = std::make_shared<const EnvProxy>(
      EnvProxy{ParseProxyValue(cfg.http_proxy), ParseProxyValue(cfg.https_proxy), NoProxyList(cfg.no_proxy), cfg.cgi});
  return [p](const url::URL& req) { return (*p)(req); };
}

Result<ProxyFunction> ProxyFunc(const ProxySpec& spec) {
  std::string mode = NormalizeMode(spec.mode);
  ProxyFunction base;
  if (mode == "off") {
    return ProxyFunction();
  } else if (mode == "env") {
    base = EnvProxyFunc(EnvProxyConfigFromEnvironment());
  } else if (mode == "custom") {
    QM_ASSIGN_OR_RETURN(url::URL u, CustomProxyURL(spec));
    std::string text = u.String();
    base = EnvProxyFunc({text, text, std::string(text::TrimSpace(spec.no_proxy)), false});
  } else {
    ProxyFunction env = EnvProxyFunc(EnvProxyConfigFromEnvironment());
    base = [env](const url::URL& req) -> Result<std::optional<url::URL>> {
      QM_ASSIGN_OR_RETURN(std::optional<url::URL> p, env(req));
      if (p) return p;
      return sysproxy::ForURL(&req);
    };
  }
  std::vector<std::string> direct = CleanHosts(spec.direct_hosts);
  if (direct.empty()) return base;
  return ProxyFunction([base, direct](const url::URL& req) -> Result<std::optional<url::URL>> {
    std::string host = text::ToLowerASCII(req.Hostname());
    for (const auto& d : direct) {
      if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
        return std::optional<url::URL>();
      }
    }
    return base(req);
  });
}

Result<> Validate(const ProxySpec& spec) {
  QM_TRY(ProxyFunc(spec));
  return Ok();
}

std::string Summary(const ProxySpec& spec) {
  std::string mode = NormalizeMode(spec.mode);
  if (mode == "env") return "env";
  if (mode == "off") return "off (direct)";
  if (mode == "auto") return "auto (env)";
  auto u = CustomProxyURL(spec);
  if (!u) return "custom (invalid)";
  if (u->user) {
    if (u->user->username.empty()) {
      u->user.reset();
    } else {
      u->user->password.clear();
      u->user->password_set = false;
    }
  }
  return fmt::format("custom ({})", u->String());
}

std::string RedactProxyURL(std::string_view raw) {
  auto u = url::Parse(text::TrimSpace(raw));
  if (!u || !u->user) return std::string(raw);
  if (!u->user->password_set) return u->String();
  // The mask is shown as it is, not percent-escaped as user information would be.
  constexpr std::string_view kPlaceholder = "qmredactedqm";
  u->user->password = std::string(kPlaceholder);
  std::string out = u->String();
  if (auto pos = out.find(kPlaceholder); pos != std::string::npos) out.replace(pos, kPlaceholder.size(), kMask);
  return out;
}

}  // namespace qm::netclient
