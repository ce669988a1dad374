// Whether an MCP server's configuration already carries credentials (in its
// headers, environment or URL), how to strip them when the user clears a
// server's authentication, and whether a remote server may be offered OAuth.
// A server configured with credentials is used as configured; only one
// without them may fall back to stored OAuth tokens.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qm::mcpdiag {

using StringMap = std::map<std::string, std::string>;

// True when a header (non-blank name and value) has an auth-like name or
// explicit auth material in its value, the URL carries auth, or an
// environment variable (non-blank value) has an auth-like name or auth
// material (a "${" reference counts) in its value.
bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

struct ClearedAuthConfig {
  StringMap headers;  // empty when nothing is left
  StringMap env;
  std::string url;
  bool removed = false;
};

// Drops auth-like headers and variables (a "${" reference alone is kept) and
// the user information and auth query keys of an http(s) URL.
ClearedAuthConfig ClearAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

// Whether a server of this transport type and URL may use OAuth: no auth
// configured (auth_found false and the URL carries none), a native OAuth URL,
// and the type "http", "streamable-http" or "streamable_http".
bool CanUseHTTPMCPOAuth(std::string_view transport_type, std::string_view url, bool auth_found);

// The trimmed URL when CanUseHTTPMCPOAuth holds, else "": the resource whose
// OAuth state is kept.
std::string HTTPMCPOAuthResource(std::string_view transport_type, std::string_view url, bool auth_found);

// A URL that may carry tokens: it parses, has a host, no user information and
// no fragment, and is https, or http on a loopback host.
bool looksLikeNativeOAuthURL(std::string_view url);

// "localhost" or a loopback IP (brackets allowed); no port.
bool isLoopbackHost(std::string_view host);

// Parses with a non-empty host and the scheme http or https.
bool looksLikeHTTPURL(std::string_view url);

// The word lists, exposed for the tests and for callers that judge one name.
bool isAuthish(std::string_view name);
bool containsExplicitAuthMaterial(std::string_view value);
bool containsAuthMaterial(std::string_view value);
bool isAuthQueryKey(std::string_view key);
bool urlHasAuthConfig(std::string_view url);

}  // namespace qm::mcpdiag
