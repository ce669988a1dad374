// The address guard of fetches made for the model (web_fetch, install
// sources): every hop's host is resolved and each answer judged before a
// byte is sent, also through a proxy, whose own configured endpoint is the
// one address exempt. Private, link-local, shared-space and unspecified
// addresses are refused; loopback passes only while every hop so far stayed
// on loopback, so a remote page cannot redirect into the user's local
// services.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netclient/conn.h"
#include "netclient/http.h"
#include "netclient/proxy.h"
#include "url/net.h"

namespace qm::netclient {

// Whether the guard refuses an address: private, link-local (unicast and
// multicast), unspecified and 100.64.0.0/10; an IPv6 address that carries an
// IPv4 address (mapped, compatible, NAT64, 6to4, Teredo) is judged by it, and
// the local-use NAT64 prefix 64:ff9b:1::/48 is refused. Loopback passes.
bool blockedFetchIP(const url::IP& ip);

// Compiles the 100.64.0.0/10 range (start-up of the package).
void initFetchGuard();

// The resolver the guard asks (the system's by default). Tests replace it
// to play names with private answers; the guard judges whatever it returns.
using HostLookupFunc = std::function<Result<std::vector<std::string>>(const Context&, std::string_view host)>;
class ScopedHostLookup {
 public:
  explicit ScopedHostLookup(HostLookupFunc fn);
  ~ScopedHostLookup();
  ScopedHostLookup(const ScopedHostLookup&) = delete;
  ScopedHostLookup& operator=(const ScopedHostLookup&) = delete;

 private:
  HostLookupFunc previous_;
};

// Dials the target ("host:port") and returns the connection, TLS not yet begun.
using GuardDialFunc = std::function<Result<ConnPtr>(const Context&, std::string_view address)>;

// Sends req (an absolute http or https URL) over a connection from dial, TLS
// with full verification for https, asking for gzip and decoding it. The body
// streams from the connection, which closes with the body.
Result<Response> guardedExchange(const Context& ctx, const Request& req, const GuardDialFunc& dial);

// The transport of one fetch and its redirects: each exchange asks the proxy
// policy, dials its own connection through the guard and never shares it.
// The guard's memory of hops lives in the transport: make one per fetch.
std::shared_ptr<RoundTripper> NewGuardedTransport(ProxySpec spec, Duration dialTimeout);

}  // namespace qm::netclient
