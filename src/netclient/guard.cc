#include "netclient/guard.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "netclient/dialer.h"
#include "netclient/errors.h"
#include "netclient/tls.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::netclient {

namespace {

constexpr size_t kGuardConnectResponseBuffer = 4096;

std::mutex& guardLookupMu() {
  static std::mutex mu;
  return mu;
}
HostLookupFunc& guardLookupFunc() {
  static HostLookupFunc fn;
  return fn;
}

Result<std::vector<std::string>> guardLookupHost(const Context& ctx, std::string_view host) {
  if (url::ParseIP(host)) return std::vector<std::string>{std::string(host)};
  HostLookupFunc fn;
  {
    std::lock_guard lock(guardLookupMu());
    fn = guardLookupFunc();
  }
  if (fn) return fn(ctx, host);
  return LookupHost(ctx, host);
}

const url::IPNet& guardSharedAddressSpace() {
  static const url::IPNet net = *url::ParseCIDR("100.64.0.0/10");
  return net;
}

bool guardZeroBytes(const std::array<uint8_t, 16>& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The IPv4 addresses an IPv6 address carries, which is where a packet to it
// ends up: IPv4-compatible (::a.b.c.d), NAT64 (64:ff9b::/96), 6to4
// (2002:aabb:ccdd::/48) and both ends of Teredo (2001::/32: the server
// plainly, the client inverted). The mapped form is the IPv4 address itself.
std::vector<url::IP> guardEmbeddedIPv4(const url::IP& ip) {
  const auto& b = ip.bytes();
  auto at = [&](size_t i, uint8_t flip = 0) {
    return url::IP::V4(b[i] ^ flip, b[i + 1] ^ flip, b[i + 2] ^ flip, b[i + 3] ^ flip);
  };
  if (ip.To4()) return {};
  // "::" and "::1" are themselves, not 0.0.0.0 and 0.0.0.1.
  if (guardZeroBytes(b, 0, 12) && !guardZeroBytes(b, 12, 15)) return {at(12)};
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && guardZeroBytes(b, 4, 12)) return {at(12)};
  if (b[0] == 0x20 && b[1] == 0x02) return {at(2)};
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return {at(4), at(12, 0xff)};
  return {};
}

// An IPv6 address that carries one IPv4 address, in that IPv4 form.
url::IP guardCanonical(const url::IP& ip) {
  if (auto v4 = ip.To4()) return url::IP::V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  if (auto inner = guardEmbeddedIPv4(ip); inner.size() == 1) return inner.front();
  return ip;
}

bool guardIsLoopback(std::string_view addr) {
  auto ip = url::ParseIP(addr);
  return ip && guardCanonical(*ip).IsLoopback();
}

Error guardRefusal(std::string_view host, std::string_view addr) {
  return Errorf("refusing to fetch internal address {} (resolves to {})", host, addr);
}

std::string guardBase64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// What the exchanges of one fetch have seen: once a hop left loopback, a
// later hop may not come back into it.
struct guardHops {
  bool leftLoopback = false;
};

// Judges one address the target resolved to, or its IP literal.
Result<> guardAddress(const guardHops& hops, std::string_view host, std::string_view addr) {
  auto ip = url::ParseIP(addr);
  if (!ip) return Ok();
  if (blockedFetchIP(*ip)) return Fail(guardRefusal(host, addr));
  if (hops.leftLoopback && guardCanonical(*ip).IsLoopback()) return Fail(guardRefusal(host, addr));
  return Ok();
}

// Resolves the target's host and judges every answer; the first answer is
// where a direct connection goes.
Result<std::vector<std::string>> guardResolve(const Context& ctx, guardHops& hops, const url::HostPort& hp) {
  QM_ASSIGN_OR_RETURN(std::vector<std::string> addrs, guardLookupHost(ctx, hp.host));
  if (addrs.empty()) return Failf("lookup {}: no such host", hp.host);
  for (const std::string& a : addrs) QM_TRY(guardAddress(hops, hp.host, a));
  hops.leftLoopback = hops.leftLoopback || !guardIsLoopback(addrs.front());
  return addrs;
}

DialOptions guardDialOptions(Duration timeout) { return DialOptions{timeout, {}, false}; }

Result<ConnPtr> guardedDirectDial(const Context& ctx, guardHops& hops, Duration timeout, std::string_view address) {
  QM_ASSIGN_OR_RETURN(url::HostPort hp, url::SplitHostPort(address));
  QM_ASSIGN_OR_RETURN(std::vector<std::string> addrs, guardResolve(ctx, hops, hp));
  // Only the first address is tried, so the connection goes where the guard looked.
  return DialTCP(ctx, "tcp", url::JoinHostPort(addrs.front(), hp.port), guardDialOptions(timeout));
}

// Through a proxy the name is resolved here too and judged before the proxy
// is asked: a proxy must not carry a fetch to an address the guard refuses.
Result<> guardProxiedTarget(const Context& ctx, guardHops& hops, std::string_view address) {
  QM_ASSIGN_OR_RETURN(url::HostPort hp, url::SplitHostPort(address));
  QM_TRY(guardResolve(ctx, hops, hp));
  return Ok();
}

Result<ConnPtr> guardTunnelDial(const Context& ctx, guardHops& hops, Duration timeout, const url::URL& proxy,
                                std::string_view address) {
  QM_TRY(guardProxiedTarget(ctx, hops, address));
  auto tcp = DialTCP(ctx, "tcp", proxy.host, guardDialOptions(timeout));
  if (!tcp) return Fail(Wrap(tcp.error(), "connect to proxy {}", proxy.host));
  ConnPtr conn = std::move(*tcp);
  // An https proxy is spoken to over TLS, verified, before any credentials go out.
  if (proxy.scheme == "https") {
    auto tls = TLSClient(ctx, std::move(conn), proxy.Hostname(), ctx.Deadline());
    if (!tls) return Fail(Wrap(tls.error(), "connect to proxy {}", proxy.host));
    conn = std::move(*tls);
  }
  if (auto d = ctx.Deadline()) conn->SetDeadline(d);
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", address, address);
  if (proxy.user) {
    req += "Proxy-Authorization: Basic " + guardBase64(proxy.user->username + ":" + proxy.user->password) + "\r\n";
  }
  req += "\r\n";
  std::string head;
  size_t end = std::string::npos;
  {
    ContextWatch watch(ctx, *conn);
    if (auto w = conn->Write(req); !w) {
      conn->Close();
      return Fail(Wrap(w.error(), "write CONNECT to proxy"));
    }
    char buf[kGuardConnectResponseBuffer];
    while (end == std::string::npos) {
      auto n = conn->Read(buf, sizeof buf);
      Error e;
      if (!n)
        e = n.error();
      else if (*n == 0)
        e = head.empty() ? kErrEOF : kErrUnexpectedEOF;
      else if (head.size() + *n > kGuardConnectResponseBuffer)
        e = Errorf("bufio: buffer full");
      if (e) {
        conn->Close();
        return Fail(Wrap(e, "read CONNECT response"));
      }
      head.append(buf, *n);
      end = head.find("\r\n\r\n");
    }
  }
  std::string_view line(head.data(), head.find("\r\n"));
  auto [proto, status, found] = text::Cut(line, " ");
  if (!found || !proto.starts_with("HTTP/") || status.size() < 3) {
    conn->Close();
    return Fail(Wrap(Errorf("malformed HTTP response {}", line), "read CONNECT response"));
  }
  if (!status.starts_with("200")) {
    conn->Close();
    return Failf("proxy CONNECT failed: {}", text::TrimSpace(status));
  }
  conn->SetDeadline(std::nullopt);
  std::string rest = head.substr(end + 4);
  if (!rest.empty()) return ConnPtr(std::make_unique<BufferedConn>(std::move(conn), std::move(rest)));
  return conn;
}

Result<ConnPtr> guardSocksDial(const Context& ctx, guardHops& hops, const url::URL& proxy, std::string_view address) {
  QM_TRY(guardProxiedTarget(ctx, hops, address));
  // The SOCKS client passes names to the proxy unresolved.
  auto dialer = NewStreamDialerWithProxy(
      [proxy](const url::URL&) -> Result<std::optional<url::URL>> { return std::optional<url::URL>(proxy); });
  return dialer->DialContext(ctx, "tcp", address);
}

class guardedRoundTripper : public RoundTripper {
 public:
  guardedRoundTripper(ProxySpec spec, Duration timeout) : spec_(std::move(spec)), timeout_(timeout) {}

  Result<Response> RoundTrip(const Context& ctx, const Request& req) override {
    auto proxyText = proxyURLFor(req);
    if (!proxyText) return Fail(Wrap(proxyText.error(), "resolve proxy"));
    GuardDialFunc dial = [this](const Context& c, std::string_view a) {
      return guardedDirectDial(c, hops_, timeout_, a);
    };
    if (!proxyText->empty()) {
      auto p = url::Parse(*proxyText);
      if (p && !p->Hostname().empty()) {
        const url::URL proxy = *p;
        if (proxy.scheme == "http" || proxy.scheme == "https") {
          dial = [this, proxy](const Context& c, std::string_view a) {
            return guardTunnelDial(c, hops_, timeout_, proxy, a);
          };
        } else if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
          dial = [this, proxy](const Context& c, std::string_view a) { return guardSocksDial(c, hops_, proxy, a); };
        }
      }
    }
    return guardedExchange(ctx, req, dial);
  }

 private:
  Result<std::string> proxyURLFor(const Request& req) const {
    QM_ASSIGN_OR_RETURN(ProxyFunction choose, ProxyFunc(spec_));
    if (!choose) return std::string();
    QM_ASSIGN_OR_RETURN(url::URL u, url::Parse(req.url));
    QM_ASSIGN_OR_RETURN(std::optional<url::URL> proxy, choose(u));
    if (!proxy) return std::string();
    return proxy->String();
  }

  ProxySpec spec_;
  Duration timeout_;
  guardHops hops_;
};

}  // namespace

bool blockedFetchIP(const url::IP& raw) {
  for (const url::IP& inner : guardEmbeddedIPv4(raw)) {
    if (blockedFetchIP(inner)) return true;
  }
  // The local-use NAT64 prefix translates into whatever the local network holds.
  const auto& rb = raw.bytes();
  if (rb[0] == 0x00 && rb[1] == 0x64 && rb[2] == 0xff && rb[3] == 0x9b && rb[4] == 0x00 && rb[5] == 0x01) return true;
  const url::IP ip = guardCanonical(raw);
  if (ip.IsPrivate() || ip.IsLinkLocalUnicast() || ip.IsUnspecified()) return true;
  const auto& b = ip.bytes();
  if (auto v4 = ip.To4()) {
    if ((*v4)[0] == 224 && (*v4)[1] == 0 && (*v4)[2] == 0) return true;  // 224.0.0.0/24
    return guardSharedAddressSpace().Contains(ip);
  }
  return b[0] == 0xff && (b[1] & 0x0f) == 0x02;  // link-local multicast scope
}

void initFetchGuard() { (void)guardSharedAddressSpace(); }

ScopedHostLookup::ScopedHostLookup(HostLookupFunc fn) {
  std::lock_guard lock(guardLookupMu());
  previous_ = std::exchange(guardLookupFunc(), std::move(fn));
}

ScopedHostLookup::~ScopedHostLookup() {
  std::lock_guard lock(guardLookupMu());
  guardLookupFunc() = std::move(previous_);
}

std::shared_ptr<RoundTripper> NewGuardedTransport(ProxySpec spec, Duration dialTimeout) {
  return std::make_shared<guardedRoundTripper>(std::move(spec), dialTimeout);
}

}  // namespace qm::netclient
