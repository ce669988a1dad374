// A step-by-step check of one address under a proxy policy, for the settings
// screen: which proxy applies, does the name resolve, does a TCP connection
// open, and for HTTPS does a TLS request succeed. The texts are Chinese.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "netclient/proxy.h"

namespace qm::netclient {

struct Probe {
  std::string step;  // "proxy", "dns", "connect", "tls"
  bool ok = false;
  std::string detail;
  int64_t duration_ms = 0;
  std::string advice;  // left out of the JSON form when empty
};

// {"step","ok","detail","durationMs","advice"} in that order.
nlohmann::ordered_json ToJSON(const Probe& p);
nlohmann::ordered_json ToJSON(const std::vector<Probe>& probes);

// The probes in the order the steps ran, ending at the first failure. Never
// fails itself; ctx bounds the resolution, the connection and the TLS request.
std::vector<Probe> Diagnose(const Context& ctx, std::string_view address, const ProxySpec& spec);

namespace detail {
// "host → a, b" with more than two addresses shown as the first two and "+N".
std::string ResolvedDetail(std::string_view host, const std::vector<std::string>& addrs);
}  // namespace detail

}  // namespace qm::netclient
