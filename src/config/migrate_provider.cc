/*
 * Answers two questions about a provider entry: whether its URL is plainly DeepSeek's official
 * API, and whether it names a model at all. The URL test turns away each unwanted part in turn and
 * returns the path only when nothing extra is left.
 */
#include "config/migrate_provider.h"

#include "config/catalog/catalog_deepseek.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::config {

std::optional<std::string> deepSeekOpenAIEndpointPath(std::string_view baseURL) {
  auto u = url::Parse(text::TrimSpace(baseURL));
  if (!u || u->scheme != "https") return std::nullopt;
  if (text::ToLowerASCII(u->Hostname()) != kDeepSeekAPIHost || !u->Port().empty()) return std::nullopt;
  // "host:" with an empty port is still a port written by hand.
  if (u->host.find(':') != std::string::npos) return std::nullopt;
  if (u->user || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) return std::nullopt;
  // "/v1/" and "/v1" both give "/v1". A bare host gives an empty string, which is still a match,
  // unlike no value.
  std::string path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool providerHasAnyModel(const ProviderEntry& entry) {
  if (!text::TrimSpace(entry.Model).empty()) return true;
  for (const std::string& m : entry.Models) {
    if (!text::TrimSpace(m).empty()) return true;
  }
  return false;
}

}  // namespace qm::config
