#include "netclient/dialer.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>

#include "base/version.h"
#include "netclient/errors.h"
#include "netclient/tls.h"
#include "text/quote.h"
#include "text/strings.h"
#include "url/net.h"

namespace qm::netclient {
namespace {

constexpr Duration kDialTimeout = 30s;
constexpr Duration kKeepAlive = 30s;
const std::string kUserAgent = "quillmot/" + std::string(kProgramVersion);

DialOptions StreamDialOptions() { return DialOptions{kDialTimeout, kKeepAlive, false}; }

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<Time> ContextDeadline(const Context& ctx) { return ctx.Deadline(); }

// A failure caused by the end of ctx keeps its text and gains the context's
// error, so that callers can tell cancellation apart. The connection's own
// deadline (the context's) may fire a moment before the context marks itself done.
Error WithContextCause(const Context& ctx, Error e) {
  Error cause = ctx.Err();
  if (!cause && NetErrorKindOf(e) == NetErrorKind::kTimeout) {
    auto d = ctx.Deadline();
    if (d && std::chrono::system_clock::now() >= *d) cause = kDeadlineExceeded;
  }
  if (!cause || Is(e, cause)) return e;
  return Error::WithCause(e.Message(), Error::Join({e, cause}));
}

// The CONNECT tunnel through an http or https proxy.
Result<ConnPtr> ConnectTunnel(const Context& ctx, const url::URL& proxy, std::string_view address) {
  QM_ASSIGN_OR_RETURN(ConnPtr conn, DialTCP(ctx, "tcp", proxy.host, StreamDialOptions()));
  if (text::ToLowerASCII(proxy.scheme) == "https") {
    std::optional<Time> hs_deadline = ContextDeadline(ctx);
    if (!hs_deadline) hs_deadline = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()) + 30s;
    auto tls = TLSClient(ctx, std::move(conn), proxy.Hostname(), hs_deadline);
    if (!tls) {
      return Fail(WithContextCause(ctx, Wrap(tls.error(), "netclient: TLS handshake to https proxy {}", proxy.host)));
    }
    conn = std::move(*tls);
  }
  if (auto d = ContextDeadline(ctx)) conn->SetDeadline(d);

  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", address, address, kUserAgent);
  if (proxy.user) {
    req += fmt::format("Proxy-Authorization: Basic {}\r\n", Base64(proxy.user->username + ":" + proxy.user->password));
  }
  req += "\r\n";

  std::string head;
  size_t end = std::string::npos;
  {
    ContextWatch watch(ctx, *conn);
    auto fail = [&](Error e) {
      conn->Close();
      return Fail(WithContextCause(ctx, std::move(e)));
    };
    if (auto w = conn->Write(req); !w) return fail(w.error());
    // The head is read 4096 bytes at a time; whatever follows it in the
    // last read belongs to the tunnel.
    char buf[4096];
    while (end == std::string::npos) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) return fail(head.empty() ? kErrEOF : kErrUnexpectedEOF);
      head.append(buf, *n);
      end = head.find("\r\n\r\n");
      if (end == std::string::npos && head.size() > (1 << 20)) {
        return fail(Errorf("net/http: proxy response headers too long"));
      }
    }
  }
  std::string_view line(head.data(), head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  auto [proto, status, found] = text::Cut(line, " ");
  std::string_view code_text = text::Cut(status, " ").before;
  int code = 0;
  bool ok = found && proto.starts_with("HTTP/") && code_text.size() == 3;
  for (char c : code_text) {
    if (c < '0' || c > '9') ok = false;
    code = code * 10 + (c - '0');
  }
  if (!ok) {
    conn->Close();
    return Failf("malformed HTTP response {}", text::Quote(line));
  }
  if (code != 200) {
    conn->Close();
    return Fail(MakeNetError(NetErrorKind::kProxy,
                             fmt::format("netclient: proxy CONNECT to {} failed: {}", address, status), Error(), code));
  }
  conn->SetDeadline(std::nullopt);
  std::string rest = head.substr(end + 4);
  if (!rest.empty()) return ConnPtr(std::make_unique<BufferedConn>(std::move(conn), std::move(rest)));
  return conn;
}

std::string_view SocksReply(unsigned char code, std::string& scratch) {
  switch (code) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: scratch = fmt::format("unknown code: {}", code); return scratch;
  }
}

// SOCKS5 CONNECT (RFC 1928), with RFC 1929 authentication when the proxy URL has user information.
Result<ConnPtr> Socks5(const Context& ctx, const url::URL& proxy, std::string_view network, std::string_view address) {
  auto op_error = [&](std::string why, Error cause = Error()) {
    std::string text = fmt::format("socks connect {} {}->{}: {}", network, proxy.host, address, why);
    if (cause) return Error::WithCause(std::move(text), cause);
    return MakeNetError(NetErrorKind::kProxy, std::move(text));
  };
  auto hp = url::SplitHostPort(address);
  if (!hp) return Fail(op_error(hp.error().Message()));
  int port = -1;
  if (!hp->port.empty() && hp->port.size() <= 5 && hp->port.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoi(hp->port);
  }
  if (port < 0 || port > 65535) return Fail(op_error("port number out of range " + hp->port));

  QM_ASSIGN_OR_RETURN(ConnPtr conn, DialTCP(ctx, "tcp", proxy.host, StreamDialOptions()));
  if (auto d = ContextDeadline(ctx)) conn->SetDeadline(d);

  Result<> exchange;
  {
    ContextWatch watch(ctx, *conn);
    exchange = [&]() -> Result<> {
      auto io = [&](Result<> r) -> Result<> {
        if (!r) return Fail(op_error(r.error().Message(), r.error()));
        return Ok();
      };
      auto read_exact = [&](unsigned char* p, size_t n) { return io(ReadFull(*conn, reinterpret_cast<char*>(p), n)); };
      bool auth = proxy.user.has_value();
      std::string greet = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
      QM_TRY(io(conn->Write(greet)));
      unsigned char reply[2];
      QM_TRY(read_exact(reply, 2));
      if (reply[0] != 0x05) return Fail(op_error(fmt::format("unexpected protocol version {}", reply[0])));
      if (reply[1] == 0xff) return Fail(op_error("no acceptable authentication methods"));
      if (reply[1] == 0x02 && auth) {
        const std::string& user = proxy.user->username;
        const std::string& pass = proxy.user->password;
        if (user.empty() || user.size() > 255 || pass.size() > 255) {
          return Fail(op_error("invalid username/password"));
        }
        std::string msg;
        msg += '\x01';
        msg += static_cast<char>(user.size());
        msg += user;
        msg += static_cast<char>(pass.size());
        msg += pass;
        QM_TRY(io(conn->Write(msg)));
        unsigned char st[2];
        QM_TRY(read_exact(st, 2));
        if (st[0] != 0x01) return Fail(op_error("invalid username/password version"));
        if (st[1] != 0x00) return Fail(op_error("username/password authentication failed"));
      } else if (reply[1] != 0x00) {
        return Fail(op_error(fmt::format("unsupported authentication method {}", reply[1])));
      }

      std::string req("\x05\x01\x00", 3);
      if (auto ip = url::ParseIP(hp->host)) {
        if (auto v4 = ip->To4()) {
          req += '\x01';
          req.append(reinterpret_cast<const char*>(v4->data()), 4);
        } else {
          req += '\x04';
          req.append(reinterpret_cast<const char*>(ip->bytes().data()), 16);
        }
      } else {
        if (hp->host.size() > 255) return Fail(op_error("FQDN too long"));
        req += '\x03';
        req += static_cast<char>(hp->host.size());
        req += hp->host;
      }
      req += static_cast<char>((port >> 8) & 0xff);
      req += static_cast<char>(port & 0xff);
      QM_TRY(io(conn->Write(req)));

      unsigned char rh[4];
      QM_TRY(read_exact(rh, 4));
      if (rh[0] != 0x05) return Fail(op_error(fmt::format("unexpected protocol version {}", rh[0])));
      if (rh[1] != 0x00) {
        std::string scratch;
        return Fail(op_error(std::string(SocksReply(rh[1], scratch))));
      }
      size_t alen = 0;
      switch (rh[3]) {
        case 0x01: alen = 4; break;
        case 0x04: alen = 16; break;
        case 0x03: {
          unsigned char l;
          QM_TRY(read_exact(&l, 1));
          alen = l;
          break;
        }
        default: return Fail(op_error(fmt::format("unknown address type {}", rh[3])));
      }
      std::array<unsigned char, 258> bound{};
      QM_TRY(read_exact(bound.data(), alen + 2));
      return Ok();
    }();
  }
  if (!exchange) {
    conn->Close();
    return Fail(WithContextCause(ctx, exchange.error()));
  }
  conn->SetDeadline(std::nullopt);
  return conn;
}

class ProxyDialer : public StreamDialer {
 public:
  explicit ProxyDialer(ProxyFunction proxy) : proxy_(std::move(proxy)) {}

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override {
    if (!proxy_) return DialTCP(ctx, network, address, StreamDialOptions());
    std::string host(address);
    if (auto hp = url::SplitHostPort(address)) host = hp->host;
    // The destination meets the policy as an HTTPS request to its host.
    url::URL target;
    target.scheme = "https";
    target.host = host.find(':') != std::string::npos ? "[" + host + "]" : text::ToLowerASCII(host);
    QM_ASSIGN_OR_RETURN(std::optional<url::URL> proxy, proxy_(target));
    if (!proxy) return DialTCP(ctx, network, address, StreamDialOptions());
    std::string scheme = text::ToLowerASCII(proxy->scheme);
    if (scheme == "http" || scheme == "https") return ConnectTunnel(ctx, *proxy, address);
    if (scheme == "socks5" || scheme == "socks5h") return Socks5(ctx, *proxy, network, address);
    return Failf("netclient: unsupported proxy scheme {} for stream dial", text::Quote(proxy->scheme));
  }

 private:
  ProxyFunction proxy_;
};

}  // namespace

std::shared_ptr<StreamDialer> NewStreamDialerWithProxy(ProxyFunction proxy) {
  return std::make_shared<ProxyDialer>(std::move(proxy));
}

Result<std::shared_ptr<StreamDialer>> NewStreamDialer(const ProxySpec& spec) {
  QM_ASSIGN_OR_RETURN(ProxyFunction proxy, ProxyFunc(spec));
  return NewStreamDialerWithProxy(std::move(proxy));
}

}  // namespace qm::netclient
