// Texts of certificate failures, shared by the TLS client and the HTTP
// transport (internal to netclient).
#pragma once

#include <string>
#include <string_view>

#include "netclient/errors.h"

namespace qm::netclient {

// "tls: failed to verify certificate: x509: ..." for an OpenSSL verify result.
Error CertificateError(long verify_result, std::string_view host);
// The OpenSSL error queue's first reason as "tls: <reason>", emptied afterwards.
std::string OpenSSLErrorText();
// A record type byte that no TLS peer sends first.
inline bool NotTLSRecordType(unsigned char first) { return first != 0x16 && first != 0x15; }
inline Error NotTLSError() {
  return MakeNetError(NetErrorKind::kNotTLS, "tls: first record does not look like a TLS handshake");
}

}  // namespace qm::netclient
