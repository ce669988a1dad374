// web_fetch: one GET of an absolute http(s) address through the runtime's
// proxy policy, 15 s for everything, the body read up to 1 MiB, HTML reduced
// to text. An address guard refuses private, link-local and shared-space
// targets, judged on the resolver's answers on every hop, and a redirect
// from a remote page into loopback.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netclient/proxy.h"
#include "tool/tool.h"
#include "url/net.h"

namespace qm::tool::builtin {

class WebFetchTool : public Tool, public SnipHinter {
 public:
  WebFetchTool() = default;
  explicit WebFetchTool(netclient::ProxySpec spec) : proxySpec_(std::move(spec)) {}

  std::string Name() const override { return "web_fetch"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  tool::SnipHint SnipHint() const override { return {120, 12, 12000, 2000}; }

 private:
  netclient::ProxySpec proxySpec_;
};

// Whether the guard refuses an address: private, link-local (unicast and
// multicast), unspecified and 100.64.0.0/10; an IPv4-mapped address is
// judged as IPv4. Loopback passes.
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

}  // namespace qm::tool::builtin
