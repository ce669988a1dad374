// The error tests that look at what the network client reports: they live
// with the network-using part of the package, so the base needs no client.
#include "base/context.h"
#include "netclient/errors.h"
#include "provider/errors.h"
#include "url/url.h"

#include <fmt/format.h>

namespace qm::provider {

// Cancellation is ruled out first, so a read that ended because the caller gave up is not counted
// as a reset even if a network error sits in the same chain. End-of-body errors count here as
// well, which matters to ClassifyStreamInterrupt.
bool IsConnReset(const Error& err) {
  if (!err) return false;
  if (IsCancellation(err)) return false;
  if (Is(err, netclient::kErrEOF) || Is(err, netclient::kErrUnexpectedEOF) || Is(err, netclient::kErrClosed)) {
    return true;
  }
  if (const netclient::NetError* ne = netclient::AsNetError(err)) {
    (void)ne;  // resets, aborts, time-outs and lookups alike
    return true;
  }
  return false;
}

// Needs two errors in the chain: the NetError supplies the reason and the URLError the place.
// Without both, or for a kind not listed, the result is "", as it is for a cancelled request or a
// stream that had already begun and was interrupted.
std::string CantReach(const Error& err) {
  if (!err || IsCancellation(err) || IsStreamInterrupted(err)) return "";
  const netclient::NetError* ne = netclient::AsNetError(err);
  const netclient::URLError* ue = As<netclient::URLError>(err);
  if (!ne || !ue) return "";
  std::string_view why;
  switch (ne->kind) {
    case netclient::NetErrorKind::kRefused: why = "connection refused"; break;
    case netclient::NetErrorKind::kDNS: why = "the host name does not resolve"; break;
    case netclient::NetErrorKind::kUnreachable: why = "no route to the host"; break;
    case netclient::NetErrorKind::kTimeout: why = "timed out"; break;
    case netclient::NetErrorKind::kTLS: why = "TLS handshake failed"; break;
    case netclient::NetErrorKind::kCertificate: why = "its certificate is not trusted"; break;
    case netclient::NetErrorKind::kNotTLS: why = "it does not answer TLS"; break;
    case netclient::NetErrorKind::kProxy: why = "the proxy refused the connection"; break;
    default: return "";
  }
  // The endpoint's origin: the path adds nothing to "where".
  std::string where = ue->url;
  // A URL that does not parse or has no host is shown whole.
  if (auto u = url::Parse(ue->url); u && !u->host.empty()) where = u->scheme + "://" + u->host;
  return fmt::format("can't reach {} ({})", where, why);
}

// The end-of-body tests must come before IsConnReset, which is also true for those errors and
// would turn a premature EOF into a connection reset. A null error means premature EOF too, and so
// does whatever neither test recognises.
std::string ClassifyStreamInterrupt(const Error& err) {
  if (!err || Is(err, netclient::kErrEOF) || Is(err, netclient::kErrUnexpectedEOF)) {
    return std::string(kReasonPrematureEOF);
  }
  if (Is(err, netclient::kErrClosed) || IsConnReset(err)) return std::string(kReasonConnectionReset);
  return std::string(kReasonPrematureEOF);
}

// A reason recorded in the error wins; the wrapped cause is classified only when none was
// recorded.
std::string StreamInterruptReason(const Error& err) {
  const StreamInterruptedError* e = As<StreamInterruptedError>(err);
  if (!e) return "";
  if (!e->Reason.empty()) return e->Reason;
  return ClassifyStreamInterrupt(e->Err);
}

// The reason and the cancel flag are taken before err is moved into the wrapper. A cancelled read
// gets only the provider prefix and is not marked as an interrupted stream.
Error ReadCut(std::string_view provider, Error err) {
  std::string reason = ClassifyStreamInterrupt(err);
  bool cancel = IsCancellation(err);
  Error wrapped = Wrap(std::move(err), "{}: read stream", provider);
  if (cancel) return wrapped;
  return StreamInterrupt(reason, std::move(wrapped));
}

}  // namespace qm::provider
