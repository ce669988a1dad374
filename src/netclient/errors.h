// Transport failures as typed errors. Every network failure this package makes
// carries a NetError payload naming its class, so callers (retry logic, stream
// interrupt classification, the diagnosis) branch on the class instead of the
// text. The texts follow the wording of Go's net and net/http packages.
//
// For stream interruptions: a body that ends early carries kErrUnexpectedEOF
// (kind kUnexpectedEOF), an answer that never started kErrEOF; a reset or
// aborted connection has kind kReset; a body closed under its reader (the
// idle watchdog's cut) reads kErrBodyClosed; a cancelled request carries the
// context's own error (kCanceled, kDeadlineExceeded) and no NetError.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::netclient {

enum class NetErrorKind {
  kDNS,            // the name did not resolve
  kRefused,        // the peer refused the connection
  kUnreachable,    // no route to the host or network
  kTimeout,        // a dial, handshake, response-header or i/o time-out
  kTLS,            // a TLS handshake failure other than the two below
  kCertificate,    // the peer's certificate is not trusted or not valid for the name
  kNotTLS,         // the peer's first bytes are not a TLS record
  kReset,          // the connection was reset or aborted by the peer
  kEOF,            // the peer closed the connection before sending anything
  kUnexpectedEOF,  // the peer closed the connection in the middle of a message
  kClosed,         // use of a connection (or response body) closed on our side
  kProxy,          // the proxy refused or failed the tunnel
  kProtocol,       // a malformed response
  kOther,
};

std::string_view KindName(NetErrorKind kind);

struct NetError {
  NetErrorKind kind = NetErrorKind::kOther;
  // The status of a proxy's refused CONNECT, 0 otherwise.
  int proxy_status = 0;

  bool Timeout() const { return kind == NetErrorKind::kTimeout; }
};

// io.EOF, io.ErrUnexpectedEOF and net.ErrClosed, compared with Is.
extern const Error kErrEOF;            // "EOF"
extern const Error kErrUnexpectedEOF;  // "unexpected EOF"
extern const Error kErrClosed;         // "use of closed network connection"
// A read on a response body after it was closed.
extern const Error kErrBodyClosed;  // "http: read on closed response body"

// A network error with the given text. A sentinel, when given, stays in the
// chain so that Is(err, sentinel) holds.
Error MakeNetError(NetErrorKind kind, std::string text, Error sentinel = Error(), int proxy_status = 0);

// The NetError in err's chain, or null.
const NetError* AsNetError(const Error& err);
std::optional<NetErrorKind> NetErrorKindOf(const Error& err);

// The client-level error of a request: "Get \"<url>\": <cause>" (Go's url.Error),
// the method written with a capital and then lower case, a password in the URL
// shown as "***". The cause stays in the chain.
struct URLError {
  std::string op;
  std::string url;
};
Error MakeURLError(std::string_view method, std::string_view url, Error cause);

}  // namespace qm::netclient
