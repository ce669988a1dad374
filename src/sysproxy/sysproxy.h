// Which proxy the user's system settings name for a URL, for the auto proxy
// mode: the static proxy and its bypass list, then automatic discovery or a
// PAC script. Never fails: when nothing applies or anything goes wrong, the
// answer is a direct connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sysproxy_source.h"
#include "url/url.h"

namespace qm::sysproxy {

// The proxy for u (scheme "http", host from the settings), or nullopt for a
// direct connection; a null u yields nullopt.
std::optional<url::URL> ForURL(const url::URL* u);

// The bypass test: "<local>" matches a host without a dot, "*suffix" a host
// ending with suffix, anything else the host exactly.
bool Bypassed(std::string_view host, std::string_view bypass);

// The address a Windows proxy list gives for a scheme: a "scheme=" entry,
// else the first bare one; as "http://host[:port]".
std::optional<url::URL> LookupProxyList(std::string_view list, std::string_view scheme);

// Replaces the settings source for its lifetime (tests inject settings and PAC answers).
class ScopedSource {
 public:
  explicit ScopedSource(platform::SystemProxySource& source);
  ~ScopedSource();
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;

 private:
  platform::SystemProxySource* previous_;
};

}  // namespace qm::sysproxy
