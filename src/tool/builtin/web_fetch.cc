/*
 * Fetches one http or https URL for a tool call and returns its status and readable text, refusing
 * internal addresses along the way. Execute checks the arguments and runs a client over a
 * webFetchRoundTripper made for that call. Each exchange asks the proxy policy and then dials
 * directly, through a CONNECT tunnel or through SOCKS. All three paths go through guardAddress and
 * update one hopState, so a redirect is judged by where earlier hops went. Host lookup goes
 * through a process-wide function under a mutex, which ScopedHostLookup can replace for a time.
 */
#include "tool/builtin/web_fetch.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "netclient/conn.h"
#include "netclient/dialer.h"
#include "netclient/errors.h"
#include "netclient/http.h"
#include "netclient/tls.h"
#include "text/strings.h"
#include "tool/builtin/html_text.h"
#include "tool/builtin/tools.h"
#include "tool/builtin/web_fetch_internal.h"
#include "url/url.h"

namespace qm::tool::builtin {

namespace {

using netclient::ConnPtr;

constexpr Duration kFetchTimeout = 15s;
constexpr int64_t kFetchBodyCap = 1 << 20;
constexpr size_t kHTMLSniffWindow = 512;
// Serves both as the size of one read and as the cap on the whole CONNECT response head.
constexpr size_t kConnectResponseBuffer = 4096;

std::mutex& lookupMu() {
  static std::mutex mu;
  return mu;
}
HostLookupFunc& lookupFunc() {
  static HostLookupFunc fn;
  return fn;
}

// An IP literal is returned as its own address without a lookup, so literals and names go through
// the same guard in guardedDirectDial.
Result<std::vector<std::string>> lookupHost(const Context& ctx, std::string_view host) {
  if (url::ParseIP(host)) return std::vector<std::string>{std::string(host)};
  // The function is copied under the lock and called outside it, so a slow lookup does not hold up
  // other fetches or a ScopedHostLookup.
  HostLookupFunc fn;
  {
    std::lock_guard lock(lookupMu());
    fn = lookupFunc();
  }
  if (fn) return fn(ctx, host);
  return netclient::LookupHost(ctx, host);
}

const url::IPNet& sharedAddressSpace() {
  static const url::IPNet net = *url::ParseCIDR("100.64.0.0/10");
  return net;
}

// A mapped IPv4 address in its four-byte form.
url::IP canonical(const url::IP& ip) {
  if (auto v4 = ip.To4()) return url::IP::V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  return ip;
}

// Host names, even localhost, are not IP literals and give false. In guardProxiedTarget a proxied
// name therefore counts as having left loopback.
bool isLoopback(std::string_view addr) {
  auto ip = url::ParseIP(addr);
  return ip && canonical(*ip).IsLoopback();
}

Error refusal(std::string_view host, std::string_view addr) {
  return Errorf("refusing to fetch internal address {} (resolves to {})", host, addr);
}

std::string base64(std::string_view in) {
  // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // Five bytes need 4 * 2 + 1 = 9, and the resize then trims the string to the 8 that were
  // encoded.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// What the exchanges of one call have seen: once a hop left loopback, a
// later hop may not come back into it (a remote page must not reach the
// user's local services through a redirect).
struct hopState {
  bool leftLoopback = false;
};

// Judges an address the target resolved to, or its IP literal.
Result<> guardAddress(const hopState& hops, std::string_view host, std::string_view addr) {
  auto ip = url::ParseIP(addr);
  // guardProxiedTarget may hand in a host name, which is no address to judge, so it passes.
  if (!ip) return Ok();
  if (blockedFetchIP(*ip)) return Fail(refusal(host, addr));
  if (hops.leftLoopback && canonical(*ip).IsLoopback()) return Fail(refusal(host, addr));
  return Ok();
}

netclient::DialOptions fetchDialOptions() { return netclient::DialOptions{kFetchTimeout, {}, false}; }

Result<ConnPtr> guardedDirectDial(const Context& ctx, hopState& hops, std::string_view address) {
  QM_ASSIGN_OR_RETURN(url::HostPort hp, url::SplitHostPort(address));
  QM_ASSIGN_OR_RETURN(std::vector<std::string> addrs, lookupHost(ctx, hp.host));
  if (addrs.empty()) return Failf("lookup {}: no such host", hp.host);
  // Every resolved address is judged, not just the one that will be dialed, so a single internal
  // address among several refuses the host.
  for (const std::string& a : addrs) QM_TRY(guardAddress(hops, hp.host, a));
  // Only the first address is tried, so the connection goes where the guard looked.
  const std::string target = url::JoinHostPort(addrs.front(), hp.port);
  // Updated after the guard, so a hop is judged only by the hops before it, and before the dial,
  // so a failed connection counts too.
  hops.leftLoopback = hops.leftLoopback || !isLoopback(addrs.front());
  return netclient::DialTCP(ctx, "tcp", target, fetchDialOptions());
}

// An IP literal is judged before a proxy is asked; a name is resolved by the proxy.
Result<> guardProxiedTarget(hopState& hops, std::string_view address) {
  QM_ASSIGN_OR_RETURN(url::HostPort hp, url::SplitHostPort(address));
  QM_TRY(guardAddress(hops, hp.host, hp.host));
  hops.leftLoopback = hops.leftLoopback || !isLoopback(hp.host);
  return Ok();
}

// Connects to the proxy, asks it for a tunnel and returns a connection that then carries the
// target's own bytes. The target is judged first, so a refused address never reaches the proxy.
Result<ConnPtr> tunnelDial(const Context& ctx, hopState& hops, const url::URL& proxy, std::string_view address) {
  QM_TRY(guardProxiedTarget(hops, address));
  auto tcp = netclient::DialTCP(ctx, "tcp", proxy.host, fetchDialOptions());
  if (!tcp) return Fail(Wrap(tcp.error(), "connect to proxy {}", proxy.host));
  ConnPtr conn = std::move(*tcp);
  // An https proxy is spoken to over TLS, verified, before any credentials go out.
  if (proxy.scheme == "https") {
    auto tls = netclient::TLSClient(ctx, std::move(conn), proxy.Hostname(), ctx.Deadline());
    if (!tls) return Fail(Wrap(tls.error(), "connect to proxy {}", proxy.host));
    conn = std::move(*tls);
  }
  if (auto d = ctx.Deadline()) conn->SetDeadline(d);
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", address, address);
  if (proxy.user) {
    req += "Proxy-Authorization: Basic " + base64(proxy.user->username + ":" + proxy.user->password) + "\r\n";
  }
  req += "\r\n";
  std::string head;
  size_t end = std::string::npos;
  {
    netclient::ContextWatch watch(ctx, *conn);
    if (auto w = conn->Write(req); !w) {
      conn->Close();
      return Fail(Wrap(w.error(), "write CONNECT to proxy"));
    }
    char buf[kConnectResponseBuffer];
    // Collects the response head until its blank line. A read that would push the total past the
    // cap fails even if it holds the blank line: 3000 bytes already held plus 1200 new ones exceed
    // 4096.
    while (end == std::string::npos) {
      auto n = conn->Read(buf, sizeof buf);
      Error e;
      if (!n)
        e = n.error();
      else if (*n == 0)
        e = head.empty() ? netclient::kErrEOF : netclient::kErrUnexpectedEOF;
      else if (head.size() + *n > kConnectResponseBuffer)
        e = Errorf("bufio: buffer full");
      if (e) {
        conn->Close();
        return Fail(Wrap(e, "read CONNECT response"));
      }
      head.append(buf, *n);
      end = head.find("\r\n\r\n");
    }
  }
  // For "HTTP/1.1 200 Connection established" the cut at the first space leaves "200 Connection
  // established" as the status.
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
  // The deadline was for setting up the tunnel; it is lifted so that it does not stay on the
  // connection handed back.
  conn->SetDeadline(std::nullopt);
  // Bytes after the blank line already belong to the tunnelled stream. They travel on in a
  // BufferedConn, since dropping them would lose the start of what the target sent.
  std::string rest = head.substr(end + 4);
  if (!rest.empty()) return ConnPtr(std::make_unique<netclient::BufferedConn>(std::move(conn), std::move(rest)));
  return conn;
}

Result<ConnPtr> socksDial(const Context& ctx, hopState& hops, const url::URL& proxy, std::string_view address) {
  QM_TRY(guardProxiedTarget(hops, address));
  // The SOCKS client passes names to the proxy unresolved.
  auto dialer = netclient::NewStreamDialerWithProxy(
      [proxy](const url::URL&) -> Result<std::optional<url::URL>> { return std::optional<url::URL>(proxy); });
  return dialer->DialContext(ctx, "tcp", address);
}

// The transport of one call: each exchange asks the proxy policy, dials its
// own connection through the guard and never shares it.
class webFetchRoundTripper : public netclient::RoundTripper {
 public:
  explicit webFetchRoundTripper(netclient::ProxySpec spec) : spec_(std::move(spec)) {}

  Result<netclient::Response> RoundTrip(const Context& ctx, const netclient::Request& req) override {
    auto proxyText = proxyURLFor(req);
    if (!proxyText) return Fail(Wrap(proxyText.error(), "resolve proxy"));
    // Direct dialing is the default, replaced below only when the proxy has a host and a scheme
    // handled there. The lambdas capture this, so every dial of the call works on the same hops_,
    // while proxy is copied into them.
    FetchDialFunc dial = [this](const Context& c, std::string_view a) { return guardedDirectDial(c, hops_, a); };
    if (!proxyText->empty()) {
      auto p = url::Parse(*proxyText);
      if (p && !p->Hostname().empty()) {
        const url::URL proxy = *p;
        if (proxy.scheme == "http" || proxy.scheme == "https") {
          dial = [this, proxy](const Context& c, std::string_view a) { return tunnelDial(c, hops_, proxy, a); };
        } else if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
          dial = [this, proxy](const Context& c, std::string_view a) { return socksDial(c, hops_, proxy, a); };
        }
      }
    }
    return fetchExchange(ctx, req, dial);
  }

 private:
  // An empty string means no proxy applies. A policy error is passed up and fails the exchange
  // instead of falling back to a direct dial.
  Result<std::string> proxyURLFor(const netclient::Request& req) const {
    QM_ASSIGN_OR_RETURN(netclient::ProxyFunction choose, netclient::ProxyFunc(spec_));
    if (!choose) return std::string();
    QM_ASSIGN_OR_RETURN(url::URL u, url::Parse(req.url));
    QM_ASSIGN_OR_RETURN(std::optional<url::URL> proxy, choose(u));
    if (!proxy) return std::string();
    return proxy->String();
  }

  netclient::ProxySpec spec_;
  hopState hops_;
};

// Catches HTML served under another content type. Only the first 512 bytes are searched, so a
// marker further down does not count.
bool looksLikeHTML(std::string_view body) {
  const std::string head = text::ToLowerASCII(body.substr(0, kHTMLSniffWindow));
  return head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos;
}

// Drops parameters: "text/html; charset=utf-8" becomes "text/html".
std::string contentTypeShort(std::string_view contentType) {
  return std::string(text::TrimSpace(text::Cut(contentType, ";").before));
}

}  // namespace

// Loopback is deliberately absent from these checks, because guardAddress decides it from the hops
// made so far.
bool blockedFetchIP(const url::IP& raw) {
  const url::IP ip = canonical(raw);
  if (ip.IsPrivate() || ip.IsLinkLocalUnicast() || ip.IsUnspecified()) return true;
  const auto& b = ip.bytes();
  if (auto v4 = ip.To4()) {
    if ((*v4)[0] == 224 && (*v4)[1] == 0 && (*v4)[2] == 0) return true;  // 224.0.0.0/24
    return sharedAddressSpace().Contains(ip);
  }
  // The mask keeps the scope half of the second byte and ignores the flags, so ff02::1 and ff12::1
  // both match while ff05::1 does not.
  return b[0] == 0xff && (b[1] & 0x0f) == 0x02;  // link-local multicast scope
}

// Builds the static range ahead of the first fetch.
void initFetchGuard() { (void)sharedAddressSpace(); }

// Installs fn for the whole process and keeps the one it replaced. Nested instances must be
// destroyed in reverse order, or an older function is put back too early.
ScopedHostLookup::ScopedHostLookup(HostLookupFunc fn) {
  std::lock_guard lock(lookupMu());
  previous_ = std::exchange(lookupFunc(), std::move(fn));
}

ScopedHostLookup::~ScopedHostLookup() {
  std::lock_guard lock(lookupMu());
  lookupFunc() = std::move(previous_);
}

std::string WebFetchTool::Description() const {
  return "Fetch a URL over HTTPS/HTTP and return its text content. HTML pages are reduced to readable text "
         "(scripts, styles, tags stripped, whitespace collapsed); JSON / plain text / markdown bodies come back "
         "verbatim. Use to read documentation pages, API responses, or source files hosted somewhere the local "
         "filesystem can't reach.";
}

std::string WebFetchTool::Schema() const {
  return R"({"type":"object","properties":{"url":{"type":"string","description":"Absolute URL beginning with http:// or https://"}},"required":["url"]})";
}

// Argument faults are returned before any connection is made. An HTTP status such as 404 is not
// turned into a failure here: it is reported in the text next to the body.
Result<std::string> WebFetchTool::Execute(const Context& ctx, std::string_view args) {
  auto reader = ArgReader::Parse(args, "webFetchArgs");
  if (!reader) return Fail(invalidArgs(reader.error()));
  std::string raw;
  if (auto r = reader->Str("url", raw); !r) return Fail(invalidArgs(r.error()));
  if (raw.empty()) return Failf("url is required");
  auto u = url::Parse(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return Failf("url must be an absolute http(s) address");

  // One time limit spans the whole call, redirects and body included, rather than starting anew
  // for each hop.
  auto [callCtx, cancel] = WithTimeout(ctx, kFetchTimeout);
  netclient::Request req;
  req.method = "GET";
  req.url = raw;
  req.header.Set("User-Agent", "quillmot-web-fetch/1.0");
  req.header.Set("Accept", "text/html,text/plain,text/markdown,application/json,*/*;q=0.5");
  // A new round tripper for each call means hopState starts fresh, so one fetch does not affect
  // what the next may reach.
  const netclient::Client client(std::make_shared<webFetchRoundTripper>(proxySpec_));
  auto resp = client.Do(callCtx, std::move(req));
  if (!resp) {
    cancel();
    return Fail(Wrap(resp.error(), "fetch {}", raw));
  }
  auto body = netclient::ReadAll(*resp->body, kFetchBodyCap);
  resp->body->Close();
  // Cancelled only after the body is read, since ending callCtx sooner could cut the body off.
  cancel();
  if (!body) return Fail(Wrap(body.error(), "read body"));

  // Lowercased so that Text/HTML matches too; the type shown in the result is therefore lowercase
  // as well.
  const std::string contentType = text::ToLowerASCII(resp->header.Get("Content-Type"));
  std::string out;
  if (contentType.find("text/html") != std::string::npos || looksLikeHTML(*body)) {
    out = htmlToText(*body);
  } else {
    out = *body;
  }
  const std::string_view trimmed = text::TrimSpace(out);
  // Also reached when an HTML page held bytes but reduced to no readable text.
  if (trimmed.empty()) return fmt::format("(empty body — status {})", resp->status);
  // The byte count is that of the body as received: a 5000-byte page reduced to 300 bytes of text
  // still reports 5000.
  return fmt::format("status {} · {} · {} bytes\n\n{}", resp->status, contentTypeShort(contentType), body->size(),
                     trimmed);
}

}  // namespace qm::tool::builtin
