/*
 * Checks a network path one stage at a time and records each outcome as a probe: proxy choice,
 * name lookup, TCP connect, then a HEAD request for https targets. Diagnose stops at the first
 * failed stage, so a failure is the last entry in the list and later stages are absent. When a
 * proxy applies, lookup and connect test the proxy instead of the target. The ToJSON overloads
 * turn the probes into ordered JSON.
 */
#include "netclient/diagnose.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "netclient/conn.h"
#include "netclient/errors.h"
#include "netclient/http.h"
#include "text/strings.h"
#include "url/net.h"

namespace qm::netclient {
namespace {

constexpr Duration kProbeTimeout = 8s;

// Uses the monotonic clock, so wall-clock changes cannot skew a duration; fractions are cut off,
// so 1.9 ms gives 1.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// An explicit port wins; otherwise the lowercased scheme decides, and anything other than https or
// socks5/socks5h falls back to 80.
std::string PortFor(const url::URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  std::string scheme = text::ToLowerASCII(u.scheme);
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

// The message without Go's leading "Head \"<url>\": ".
std::string WithoutRequestPrefix(const std::string& msg) {
  if (!msg.starts_with("Head ")) return msg;
  size_t sep = msg.find(": ");
  return sep == std::string::npos ? msg : msg.substr(sep + 2);
}

}  // namespace

namespace detail {
std::string ResolvedDetail(std::string_view host, const std::vector<std::string>& addrs) {
  // The min keeps the end iterator in range for short lists. Five addresses show the first two and
  // then "+3".
  std::vector<std::string> shown(addrs.begin(), addrs.begin() + std::min<size_t>(addrs.size(), 2));
  if (addrs.size() > 2) shown.push_back(fmt::format("+{}", addrs.size() - 2));
  return fmt::format("{} → {}", host, text::Join(shown, ", "));
}
}  // namespace detail

nlohmann::ordered_json ToJSON(const Probe& p) {
  nlohmann::ordered_json j;
  j["step"] = p.step;
  j["ok"] = p.ok;
  j["detail"] = p.detail;
  j["durationMs"] = p.duration_ms;
  // The key is left out when there is no advice, so readers must treat it as optional.
  if (!p.advice.empty()) j["advice"] = p.advice;
  return j;
}

nlohmann::ordered_json ToJSON(const std::vector<Probe>& probes) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& p : probes) arr.push_back(ToJSON(p));
  return arr;
}

std::vector<Probe> Diagnose(const Context& ctx, std::string_view address, const ProxySpec& spec) {
  std::vector<Probe> out;
  auto target = url::Parse(text::TrimSpace(address));
  // An unreadable address is reported under "dns" and is then the only probe.
  if (!target || target->host.empty()) {
    out.push_back({"dns", false, fmt::format("读不懂这个地址：{}", address), 0, ""});
    return out;
  }

  auto pf = ProxyFunc(spec);
  if (!pf) {
    out.push_back({"proxy", false, pf.error().Message(), 0, "代理配置本身不合法，先改这里"});
    return out;
  }
  std::optional<url::URL> proxy;
  if (*pf) {
    if (auto r = (*pf)(*target)) proxy = *r;
  }
  std::string proxy_detail;
  if (proxy) {
    proxy_detail = "经由 " + RedactProxyURL(proxy->String());
  } else if (NormalizeMode(spec.mode) == "off") {
    proxy_detail = "不走代理（已关闭）";
  } else {
    proxy_detail = "这个地址直连，不走代理";
  }
  out.push_back({"proxy", true, proxy_detail, 0, ""});

  // From here on, host and port describe the first hop, which is the proxy if one was chosen.
  const url::URL& endpoint = proxy ? *proxy : *target;
  std::string host = endpoint.Hostname();
  std::string port = PortFor(endpoint);

  auto start = std::chrono::steady_clock::now();
  auto addrs = LookupHost(ctx, host);
  if (!addrs) {
    out.push_back({"dns", false, fmt::format("解析不了 {}：{}", host, addrs.error().Message()), MillisSince(start),
                   "域名解析就失败了，通常是 DNS 或者根本没有网"});
    return out;
  }
  out.push_back({"dns", true, detail::ResolvedDetail(host, *addrs), MillisSince(start), ""});

  start = std::chrono::steady_clock::now();
  auto conn = DialTCP(ctx, "tcp", url::JoinHostPort(host, port), DialOptions{kProbeTimeout, Duration(0), false});
  if (!conn) {
    out.push_back({"connect", false, fmt::format("连不上 {}:{}：{}", host, port, conn.error().Message()),
                   MillisSince(start),
                   proxy ? "解析得到地址但连不上代理，检查代理是不是没开、端口对不对"
                         : "解析得到地址但连不上，可能被防火墙挡了，或者需要走代理"});
    return out;
  }
  (*conn)->Close();
  out.push_back({"connect", true, fmt::format("{}:{} 通了", host, port), MillisSince(start), ""});

  // Other schemes finish with three probes: proxy, dns and connect.
  if (text::ToLowerASCII(target->scheme) != "https") return out;
  start = std::chrono::steady_clock::now();
  auto client = NewHTTPClient(kProbeTimeout, Duration(0), kProbeTimeout, Duration(0), false, spec);
  if (!client) {
    out.push_back({"tls", false, client.error().Message(), MillisSince(start), ""});
    return out;
  }
  Request req;
  req.method = "HEAD";
  // Path and query are dropped. Any HTTP status counts as success, so a 404 still yields an ok
  // probe.
  req.url = fmt::format("{}://{}", target->scheme, target->host);
  auto resp = (*client)->Do(ctx, std::move(req));
  if (!resp) {
    std::string advice;
    auto kind = NetErrorKindOf(resp.error());
    // Other error kinds leave the advice empty.
    if (kind == NetErrorKind::kCertificate) {
      advice = "证书不被信任 —— 公司网络里的解密代理常有这种情况，需要把它的根证书装进系统信任";
    } else if (kind == NetErrorKind::kNotTLS) {
      advice = "对面不像是一个 HTTPS 端点，检查地址或者代理协议是不是填错了";
    }
    out.push_back({"tls", false, WithoutRequestPrefix(resp.error().Message()), MillisSince(start), advice});
    return out;
  }
  resp->body->Close();
  out.push_back({"tls", true, fmt::format("握手成功 · HTTP {}", resp->status_code), MillisSince(start), ""});
  return out;
}

}  // namespace qm::netclient
