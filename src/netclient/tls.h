// TLS over any stream connection (the stream dialer's https proxies), and the
// trusted roots that every TLS client of this package uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "netclient/conn.h"

namespace qm::netclient {

// The roots are the system's unless a test installed its own (PEM text).
std::string TrustedRootsPEM();

// Replaces the trusted roots of every TLS client for its lifetime (tests).
class ScopedTrustedRoots {
 public:
  explicit ScopedTrustedRoots(std::string pem);
  ~ScopedTrustedRoots();
  ScopedTrustedRoots(const ScopedTrustedRoots&) = delete;
  ScopedTrustedRoots& operator=(const ScopedTrustedRoots&) = delete;

 private:
  std::string previous_;
};

// Runs a TLS client handshake over conn with server_name for SNI and
// certificate checks (an IP literal is checked as an address). The handshake
// ends at deadline (when given) or when ctx ends. Errors carry kCertificate
// ("tls: failed to verify certificate: x509: certificate signed by unknown
// authority"), kNotTLS ("tls: first record does not look like a TLS handshake")
// or kTLS. The connection is closed on failure.
Result<ConnPtr> TLSClient(const Context& ctx, ConnPtr conn, std::string_view server_name,
                          std::optional<Time> deadline = std::nullopt);

}  // namespace qm::netclient
