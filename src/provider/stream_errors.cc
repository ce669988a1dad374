// The error tests that look at what the network client reports: they live
// with the network-using part of the package, so the base needs no client.
#include "base/context.h"
#include "netclient/errors.h"
#include "provider/errors.h"

namespace qm::provider {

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

std::string ClassifyStreamInterrupt(const Error& err) {
  if (!err || Is(err, netclient::kErrEOF) || Is(err, netclient::kErrUnexpectedEOF)) {
    return std::string(kReasonPrematureEOF);
  }
  if (Is(err, netclient::kErrClosed) || IsConnReset(err)) return std::string(kReasonConnectionReset);
  return std::string(kReasonPrematureEOF);
}

std::string StreamInterruptReason(const Error& err) {
  const StreamInterruptedError* e = As<StreamInterruptedError>(err);
  if (!e) return "";
  if (!e->Reason.empty()) return e->Reason;
  return ClassifyStreamInterrupt(e->Err);
}

Error ReadCut(std::string_view provider, Error err) {
  std::string reason = ClassifyStreamInterrupt(err);
  bool cancel = IsCancellation(err);
  Error wrapped = Wrap(std::move(err), "{}: read stream", provider);
  if (cancel) return wrapped;
  return StreamInterrupt(reason, std::move(wrapped));
}

}  // namespace qm::provider
