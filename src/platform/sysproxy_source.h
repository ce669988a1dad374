// The user's system proxy settings, as Windows keeps them for WinHTTP. The
// records mirror WINHTTP_CURRENT_USER_IE_PROXY_CONFIG, WINHTTP_AUTOPROXY_OPTIONS
// and WINHTTP_PROXY_INFO; strings the system did not set are nullopt. The
// decisions made from them live in src/sysproxy; this is only the OS call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::platform {

struct IEProxyConfig {
  bool auto_detect = false;
  std::optional<std::string> auto_config_url;
  std::optional<std::string> proxy;
  std::optional<std::string> proxy_bypass;
};

// WINHTTP_AUTOPROXY_* values.
inline constexpr uint32_t kAutoProxyAutoDetect = 1;
inline constexpr uint32_t kAutoProxyConfigURL = 2;
inline constexpr uint32_t kAutoDetectTypeDHCP = 1;
inline constexpr uint32_t kAutoDetectTypeDNSA = 2;

struct AutoProxyOptions {
  uint32_t flags = 0;
  uint32_t auto_detect_flags = 0;
  std::optional<std::string> auto_config_url;
  bool auto_logon_if_challenged = true;
};

struct ProxyInfo {
  uint32_t access_type = 0;
  std::optional<std::string> proxy;
  std::optional<std::string> proxy_bypass;
};

class SystemProxySource {
 public:
  virtual ~SystemProxySource() = default;
  // WinHttpGetIEProxyConfigForCurrentUser.
  virtual Result<IEProxyConfig> CurrentUserConfig() = 0;
  // A WinHTTP session without proxy (WinHttpOpen), WinHttpGetProxyForUrl for
  // the URL with these options, and the session closed again.
  virtual Result<ProxyInfo> ProxyForURL(std::string_view url, const AutoProxyOptions& options) = 0;
};

// The host's source. Hosts without such settings (Linux) report an empty
// configuration and fail the PAC step.
SystemProxySource& HostSystemProxySource();

}  // namespace qm::platform
