/*
 * Answers vendor questions from a URL's host and, for some, from the model id or protocol name.
 * The host tests all compare the result of vendorHost, so port and letter case do not matter. The
 * functions keep no state and can be called in any order. Two of them go beyond yes or no: one
 * cleans up a model id, the other rewrites a chat URL.
 */
#include "provider/vendor.h"

#include "text/strings.h"
#include "url/url.h"

namespace qm::provider {

namespace {

// Filled at start; one entry.
bool IsDeepSeekImageModel(std::string_view lower) { return lower == "deepseek-v4-flash-vision-exp"; }

}  // namespace

std::string vendorHost(std::string_view raw) { return url::HostOf(raw); }

// The character before the suffix must be a dot: for the domain "example.com", "api.example.com"
// matches and "badexample.com" does not. The bare domain matches only if it is also listed in
// hosts.
bool matchesVendorHost(std::string_view url, std::string_view domain, std::initializer_list<std::string_view> hosts) {
  std::string host = vendorHost(url);
  if (host.empty()) return false;
  for (std::string_view h : hosts) {
    if (host == h) return true;
  }
  return !domain.empty() && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool IsDeepSeekHost(std::string_view url) { return matchesVendorHost(url, kDeepSeekDomain, {kDeepSeekAPIHost}); }
bool IsMiniMaxHost(std::string_view url) {
  return matchesVendorHost(url, kMiniMaxDomain, {kMiniMaxAPIHost}) ||
         matchesVendorHost(url, kMiniMaxCNDomain, {kMiniMaxCNAPIHost});
}
bool IsLongCatHost(std::string_view url) { return matchesVendorHost(url, kLongCatDomain, {kLongCatAPIHost}); }
// The domain is passed as a host too, so that the bare domain matches along with the hosts under
// it.
bool IsOllamaHost(std::string_view url) { return matchesVendorHost(url, kOllamaDomain, {kOllamaDomain}); }

bool IsZhipu(std::string_view url) {
  return matchesVendorHost(url, kZhipuDomain, {kZhipuAPIHost}) ||
         matchesVendorHost(url, kZhipuIntlDomain, {kZhipuIntlAPIHost});
}

// These three accept the exact API host only; a subdomain of it does not match.
bool IsOpenAI(std::string_view url) { return vendorHost(url) == kOpenAIAPIHost; }
bool IsGeminiAPI(std::string_view url) { return vendorHost(url) == kGeminiAPIHost; }
bool IsTokenRhythm(std::string_view url) { return vendorHost(url) == kTokenRhythmAPIHost; }

bool IsKimiAPI(std::string_view url) {
  std::string host = vendorHost(url);
  return host == kMoonshotAPIHost || host == kMoonshotCNAPIHost;
}

// The protocol name decides on any host, while the model id counts only on a Kimi API host.
bool usesKimiK3Contract(std::string_view protocol, std::string_view url, std::string_view model) {
  if (text::ToLower(text::TrimSpace(protocol)) == "kimi-k3") return true;
  return IsKimiAPI(url) && text::EqualFold(text::TrimSpace(model), "kimi-k3");
}

bool DeepSeekTakesImages(std::string_view model) { return IsDeepSeekImageModel(text::ToLower(text::TrimSpace(model))); }

// Off the Gemini host, the model id is split at "/" and ":" and each field is tested.
// "google/gemini-pro:free" gives "google", "gemini-pro" and "free", and the second matches;
// "mygemini-pro" does not, since the name must start a field.
bool usesGeminiThoughtSignatures(std::string_view base_url, std::string_view model) {
  if (IsGeminiAPI(base_url)) return true;
  std::string lower = text::ToLower(text::TrimSpace(model));
  size_t start = 0;
  while (start <= lower.size()) {
    size_t end = lower.find_first_of("/:", start);
    if (end == std::string::npos) end = lower.size();
    std::string_view field = std::string_view(lower).substr(start, end - start);
    if (field == "gemini" || field.starts_with("gemini-") || field.starts_with("gemini_")) return true;
    start = end + 1;
  }
  return false;
}

std::string normalizeModelID(std::string_view base_url, std::string_view model) {
  std::string_view m = text::TrimSpace(model);
  // 7 is the length of "models/"; the prefix is removed once, and only in this letter case.
  if (IsGeminiAPI(base_url) && m.starts_with("models/")) m.remove_prefix(7);
  return std::string(m);
}

std::string deepSeekPrefixChatURL(std::string_view chat_url) {
  if (!IsDeepSeekHost(chat_url)) return "";
  auto u = url::Parse(text::TrimSpace(chat_url));
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  // Only the path is replaced; scheme and host stay. The raw path and raw query are cleared as
  // well, so nothing of the old ones is carried into the result.
  u->path = "/beta/chat/completions";
  u->raw_path.clear();
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->String();
}

}  // namespace qm::provider
