// The factory functions that build clients on the libcurl transport.
#include "netclient/http.h"
#include "netclient/proxy.h"

namespace qm::netclient {

// Resolves the proxy settings first, so a bad spec is returned as an error before any transport
// exists. The options are filled by position and four of them share the type Duration: swapping
// two would still compile.
Result<std::shared_ptr<RoundTripper>> NewTransport(Duration dial_timeout, Duration keep_alive,
                                                   Duration tls_handshake_timeout, Duration response_header_timeout,
                                                   bool ipv4_only, const ProxySpec& spec) {
  QM_ASSIGN_OR_RETURN(ProxyFunction proxy, ProxyFunc(spec));
  TransportOptions o{dial_timeout, keep_alive, tls_handshake_timeout, response_header_timeout, ipv4_only};
  return NewTransportWithProxy(o, std::move(proxy));
}

// Wraps NewTransport in a Client and passes its error on unchanged; the arguments keep the same
// order in both functions.
Result<std::shared_ptr<Client>> NewHTTPClient(Duration dial_timeout, Duration keep_alive,
                                              Duration tls_handshake_timeout, Duration response_header_timeout,
                                              bool ipv4_only, const ProxySpec& spec) {
  QM_ASSIGN_OR_RETURN(auto transport, NewTransport(dial_timeout, keep_alive, tls_handshake_timeout,
                                                   response_header_timeout, ipv4_only, spec));
  return std::make_shared<Client>(std::move(transport));
}

}  // namespace qm::netclient
