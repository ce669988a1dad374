/*
 * Finds and removes credentials in a server's headers, environment and URL, and decides whether
 * OAuth applies. Detection (HasAuthConfig) and stripping (ClearAuthConfig) rest on the same word
 * lists for names, values and query keys, so a change to a list affects both. CanUseHTTPMCPOAuth
 * reuses only the URL check and takes the finding for the rest from its caller.
 */
#include "mcpdiag/auth_material.h"

#include <array>
#include <span>

#include "text/strings.h"
#include "url/net.h"
#include "url/url.h"

namespace qm::mcpdiag {
namespace {

// Both sides must be lower-case already; no folding is done here.
bool containsAnyLowered(std::string_view lowered, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    if (lowered.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Keeps the entries that are neither auth-like by name nor hold explicit
// auth material; reports whether any was dropped.
StringMap clearAuthMap(const StringMap& in, bool& removed) {
  StringMap out;
  if (in.empty()) return out;
  for (const auto& [name, value] : in) {
    if (isAuthish(name) || containsExplicitAuthMaterial(value)) {
      // Set but never cleared, so one flag can gather the outcome of several calls.
      removed = true;
      continue;
    }
    out.emplace(name, value);
  }
  return out;
}

std::string clearAuthURL(std::string_view raw, bool& removed) {
  std::string_view trimmed = text::TrimSpace(raw);
  // Anything but an http(s) URL with a host is returned as it came, surrounding blanks included.
  if (!looksLikeHTTPURL(trimmed)) return std::string(raw);
  auto u = url::Parse(trimmed);
  if (!u) return std::string(raw);
  bool changed = false;
  if (u->user) {
    u->user.reset();
    changed = true;
  }
  url::Values q = u->Query();
  url::Values kept;
  for (const auto& [k, v] : q.entries()) {
    if (isAuthQueryKey(k)) {
      changed = true;
      continue;
    }
    kept.Add(k, v);
  }
  // Encoding sorts and rewrites the query, so a URL with nothing to strip keeps its original text.
  if (!changed) return std::string(raw);
  removed = true;
  u->raw_query = kept.Encode();
  u->force_query = false;
  return u->String();
}

}  // namespace

bool isAuthish(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "auth", "token", "secret", "credential", "api_key", "api-key", "apikey", "subscription-key",
      "subscription_key", "signature", "hmac", "cookie"};
  std::string lowered = text::ToLower(text::TrimSpace(name));
  return containsAnyLowered(lowered, kWords);
}

bool containsExplicitAuthMaterial(std::string_view value) {
  // The trailing space in "bearer " matches a scheme followed by a token, as in Bearer abc, but
  // not the bare word.
  static constexpr std::array<std::string_view, 7> kWords = {"access_token", "id_token", "refresh_token", "api_key",
                                                             "api-key",      "apikey",   "bearer "};
  return containsAnyLowered(text::ToLower(value), kWords);
}

bool containsAuthMaterial(std::string_view value) {
  return containsExplicitAuthMaterial(value) || value.find("${") != std::string_view::npos;
}

bool isAuthQueryKey(std::string_view key) {
  // Folding case and dropping separators lets one entry cover client-secret, client_secret and
  // clientSecret.
  std::string k;
  for (char c : text::ToLower(text::TrimSpace(key))) {
    if (c != '-' && c != '_' && c != ' ') k.push_back(c);
  }
  static constexpr std::array<std::string_view, 20> kExact = {
      "key",         "sig",         "auth",         "hmac",         "token",         "apikey",         "bearer",
      "passwd",      "idtoken",     "password",     "accesskey",    "secretkey",     "signature",      "credential",
      "accesstoken", "credentials", "clientsecret", "refreshtoken", "authorization", "subscriptionkey"};
  for (std::string_view w : kExact) {
    if (k == w) return true;
  }
  // Endings catch prefixed names such as x-access-token; auth and key are left to the exact list,
  // so X-Auth folds to xauth and does not match.
  static constexpr std::array<std::string_view, 6> kSuffix = {"token",  "secret", "password",
                                                              "passwd", "apikey", "signature"};
  for (std::string_view w : kSuffix) {
    if (k.ends_with(w)) return true;
  }
  return false;
}

bool urlHasAuthConfig(std::string_view raw) {
  std::string_view trimmed = text::TrimSpace(raw);
  if (auto u = url::Parse(trimmed)) {
    if (u->user) return true;
    const url::Values query = u->Query();
    for (const auto& [k, v] : query.entries()) {
      if (isAuthQueryKey(k)) return true;
    }
  }
  // Also reached when the URL does not parse, so a ${TOKEN} inside a malformed URL still counts.
  return containsAuthMaterial(trimmed);
}

bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  for (const auto& [name, value] : headers) {
    if (blank(name) || blank(value)) continue;
    // A header value holding only a ${ reference is not counted, while the same value in the
    // environment below is.
    if (isAuthish(name) || containsExplicitAuthMaterial(value)) return true;
  }
  if (urlHasAuthConfig(url)) return true;
  for (const auto& [name, value] : env) {
    if (blank(value)) continue;
    if (isAuthish(name) || containsAuthMaterial(value)) return true;
  }
  return false;
}

ClearedAuthConfig ClearAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  ClearedAuthConfig out;
  // All three steps share out.removed. Blank values get no exemption here: a blank Authorization
  // header, which HasAuthConfig skips, is dropped and counts as removed.
  out.headers = clearAuthMap(headers, out.removed);
  out.env = clearAuthMap(env, out.removed);
  out.url = clearAuthURL(url, out.removed);
  return out;
}

bool looksLikeHTTPURL(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u || u->host.empty()) return false;
  return u->scheme == "http" || u->scheme == "https";
}

bool isLoopbackHost(std::string_view host) {
  std::string h = text::ToLower(text::TrimSpace(host));
  while (!h.empty() && h.front() == '[') h.erase(0, 1);
  while (!h.empty() && h.back() == ']') h.pop_back();
  if (h == "localhost") return true;
  auto ip = url::ParseIP(h);
  return ip && ip->IsLoopback();
}

bool looksLikeNativeOAuthURL(std::string_view raw) {
  auto u = url::Parse(text::TrimSpace(raw));
  if (!u || u->host.empty() || u->user || !u->fragment.empty() || !u->raw_fragment.empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && isLoopbackHost(u->Hostname());
}

bool CanUseHTTPMCPOAuth(std::string_view transport_type, std::string_view url, bool auth_found) {
  // The empty maps limit this check to the URL; auth_found must already cover headers and
  // environment.
  if (auth_found || HasAuthConfig({}, {}, url)) return false;
  if (!looksLikeNativeOAuthURL(url)) return false;
  std::string t = text::ToLower(text::TrimSpace(transport_type));
  return t == "http" || t == "streamable-http" || t == "streamable_http";
}

std::string HTTPMCPOAuthResource(std::string_view transport_type, std::string_view url, bool auth_found) {
  if (!CanUseHTTPMCPOAuth(transport_type, url, auth_found)) return "";
  // Trimmed, so the same URL with blanks around it yields the same resource.
  return std::string(text::TrimSpace(url));
}

}  // namespace qm::mcpdiag
