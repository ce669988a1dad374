/*
 * Builds the client's proxy settings from the network section, passing the text fields through
 * variable expansion under their own key names.
 */
#include "config/config.h"
#include "netclient/proxy.h"

namespace qm::config {

netclient::ProxySpec Config::NetworkProxySpec() const {
  netclient::ProxySpec spec;
  spec.mode = Network.ProxyMode;
  spec.url = expandVarsFor("network.proxy_url", Network.ProxyURL);
  spec.no_proxy = expandVarsFor("network.no_proxy", Network.NoProxy);
  spec.type = Network.Proxy.Type;
  spec.server = expandVarsFor("network.proxy.server", Network.Proxy.Server);
  // Out of range stays invalid for the client factory instead of wrapping.
  const int64_t port = Network.Proxy.Port;
  // The check runs on the 64-bit value before narrowing: 4294967376 cast straight to a 32-bit int
  // would become port 80, but here it yields -1.
  spec.port = port < 0 || port > 65535 ? -1 : static_cast<int>(port);
  spec.username = expandVarsFor("network.proxy.username", Network.Proxy.Username);
  spec.password = expandVarsFor("network.proxy.password", Network.Proxy.Password);
  spec.direct_hosts = directProxyHosts();
  return spec;
}

}  // namespace qm::config
