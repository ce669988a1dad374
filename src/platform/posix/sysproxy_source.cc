// POSIX desktops keep no per-user proxy settings of the WinHTTP kind; the
// environment variables, which the proxy policy reads itself, are the norm.
#include "platform/sysproxy_source.h"

namespace qm::platform {
namespace {

class NoSystemProxy : public SystemProxySource {
 public:
  Result<IEProxyConfig> CurrentUserConfig() override { return IEProxyConfig{}; }
  Result<ProxyInfo> ProxyForURL(std::string_view, const AutoProxyOptions&) override {
    return Failf("proxy auto-configuration is not available on this system");
  }
};

}  // namespace

SystemProxySource& HostSystemProxySource() {
  static NoSystemProxy source;
  return source;
}

}  // namespace qm::platform
