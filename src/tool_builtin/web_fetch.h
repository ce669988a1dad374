// web_fetch: one GET of an absolute http(s) address through the runtime's
// proxy policy, 15 s for everything, the body read up to 1 MiB, HTML reduced
// to text. An address guard refuses private, link-local and shared-space
// targets, judged on the resolver's answers on every hop, and a redirect
// from a remote page into loopback.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/guard.h"
#include "netclient/proxy.h"
#include "tool/tool.h"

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

// The guard lives in netclient; its names stay reachable here for callers and tests.
using netclient::blockedFetchIP;
using netclient::HostLookupFunc;
using netclient::initFetchGuard;
using netclient::ScopedHostLookup;

}  // namespace qm::tool::builtin
