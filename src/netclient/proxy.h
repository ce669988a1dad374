// The proxy policy of every outbound connection: modes auto (environment,
// then the system settings), env, off and custom, plus hosts that always go
// direct. ProxyFunc turns a ProxySpec into the per-request decision the HTTP
// transport and the stream dialer consult.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "url/url.h"

namespace qm::netclient {

struct ProxySpec {
  std::string mode{};      // "auto", "env", "off", "custom"; anything else is "auto"
  std::string url{};       // custom: a whole proxy URL; wins over the fields below
  std::string no_proxy{};  // custom: exclusion list in NO_PROXY syntax
  std::string type{};      // custom, structured: "http" (blank), "https", "socks5", "socks5h"
  std::string server{};
  int port = 0;
  std::string username{};
  std::string password{};                   // used only with a user name
  std::vector<std::string> direct_hosts{};  // never proxied, in any mode that has a proxy
};

// For a request URL: a proxy URL, nullopt for a direct connection, or an
// error that fails that request. An empty ProxyFunction means "never use a
// proxy and never read the environment".
using ProxyFunction = std::function<Result<std::optional<url::URL>>(const url::URL&)>;

// Trimmed and lower-cased; "env", "off" or "custom" when it is one of them, else "auto".
std::string NormalizeMode(std::string_view mode);

// The proxy decision of a spec. Fails only for invalid custom settings, with
// "network proxy_url: ...", "network proxy_url scheme \"x\": must be
// http|https|socks5|socks5h", "network proxy_url host is required",
// "network proxy type \"x\": must be http|https|socks5|socks5h",
// "network proxy server is required when proxy_mode = custom" or
// "network proxy port must be 1..65535".
Result<ProxyFunction> ProxyFunc(const ProxySpec& spec);

// ProxyFunc only for its error.
Result<> Validate(const ProxySpec& spec);

// One line for the settings screen: "env", "off (direct)", "auto (env)",
// "custom (<url without password>)" or "custom (invalid)".
std::string Summary(const ProxySpec& spec);

// A proxy URL safe to show: the password replaced by "••••".
std::string RedactProxyURL(std::string_view raw);

// The environment's proxy settings as a proxy function (Go's
// httpproxy.Config): HTTP_PROXY, HTTPS_PROXY and NO_PROXY, either case.
struct EnvProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // REQUEST_METHOD is set
};
EnvProxyConfig EnvProxyConfigFromEnvironment();
ProxyFunction EnvProxyFunc(const EnvProxyConfig& cfg);

}  // namespace qm::netclient
