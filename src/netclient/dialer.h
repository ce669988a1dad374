// Raw proxied streams for SSH and port forwards: the same proxy policy as the
// HTTP clients, each destination judged as an HTTPS request to its host.
// Through an http or https proxy the stream is a CONNECT tunnel; through a
// socks5 or socks5h proxy a SOCKS5 CONNECT (RFC 1928, with RFC 1929
// user name and password when the proxy URL carries them).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/conn.h"
#include "netclient/proxy.h"

namespace qm::netclient {

class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  // network is "tcp"; address is "host:port".
  virtual Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) = 0;
};

// A function usable wherever a StreamDialer is wanted.
class DialerFunc : public StreamDialer {
 public:
  using Fn = std::function<Result<ConnPtr>(const Context&, std::string_view, std::string_view)>;
  explicit DialerFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override {
    return fn_(ctx, network, address);
  }

 private:
  Fn fn_;
};

// Fails only with the proxy policy's own error (invalid custom settings).
// Connections to proxies and destinations use a 30 s time-out and 30 s keep-alive.
Result<std::shared_ptr<StreamDialer>> NewStreamDialer(const ProxySpec& spec);

// The same over an explicit proxy function (an empty one dials directly).
std::shared_ptr<StreamDialer> NewStreamDialerWithProxy(ProxyFunction proxy);

}  // namespace qm::netclient
