/*
 * Answers what a provider entry or model id can do: chat, image input, server-side web search,
 * context window, cache lifetime and thinking parameters. Model ids are judged by exact ids,
 * prefixes and whole tokens, endpoints by protocol, host and path. For vision and web search an
 * explicit setting is weighed before the built-in guess, but inside a gate that the setting cannot
 * override. Most functions just read the entry; applyModelCapabilities and SetThinkingParams write
 * to it.
 */
#include "config/catalog/catalog_capability.h"

#include <algorithm>
#include <array>

#include "config/catalog/catalog_deepseek.h"
#include "config/catalog/catalog_effort.h"
#include "config/catalog/catalog_hosts.h"
#include "config/catalog/catalog_protocol.h"
#include "config/model_selection.h"
#include "provider/vendor.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::config {
namespace {

// Searched for in the whole id because tokens() splits at "-", so a hyphenated phrase could not
// match as a token.
constexpr std::array<std::string_view, 3> kExcludedSubstrings = {"text-embedding", "text-to-speech", "speech-to-text"};
// Compared with whole tokens, so a short word such as "tts" does not exclude an id that merely
// contains those letters. "dall-e-3" is caught by its first token.
constexpr std::array<std::string_view, 12> kExcludedTokens = {"asr",       "stt",        "tts",   "whisper",
                                                              "embedding", "embeddings", "embed", "moderation",
                                                              "rerank",    "reranker",   "dall",  "transcription"};
constexpr std::array<std::string_view, 2> kMimoVisionModels = {"mimo-v2.5", "mimo-v2-omni"};
constexpr std::array<std::string_view, 5> kVisionTokens = {"vl", "omni", "vision", "visual", "multimodal"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Splits an id at - . / _ and :, dropping empty pieces: "qwen/qwen2.5-vl" gives "qwen", "qwen2",
// "5", "vl". Letter case is kept, so callers lower the id first.
std::vector<std::string> tokens(std::string_view id) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : id) {
    if (c == '-' || c == '.' || c == '/' || c == '_' || c == ':') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is reset before it is filled again.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Three answers: the override, true for a model in the entry's vision list, or nothing when
// neither speaks. An override of false therefore beats the list.
std::optional<bool> explicitModelVision(const ProviderEntry& e) {
  if (e.visionOverride) return e.visionOverride;
  if (HasVisionModel(&e, e.Model)) return true;
  return std::nullopt;
}

bool isOfficialMimoVisionEntry(const ProviderEntry& e) {
  if (!text::EqualFold(text::TrimSpace(e.Kind), "openai")) return false;
  if (!in(kMimoVisionModels, text::ToLower(text::TrimSpace(e.Model)))) return false;
  const std::string host = officialProviderHost(e.BaseURL);
  return host == kMiMoAPIHost || host == kMiMoTokenPlanHostCN;
}

// The shared checks of the web-search endpoints; the escaped path without
// trailing "/" when the URL is a plain HTTPS address on host.
std::optional<std::string> webSearchEndpointPath(const ProviderEntry& e, std::string_view host) {
  auto proto = ProtocolFor(e.Kind);
  if (!proto || !proto->ServerWebSearch) return std::nullopt;
  auto u = url::Parse(text::TrimSpace(e.BaseURL));
  // A port, user info, query, bare "?" or fragment disqualifies the address, even on the right
  // host.
  if (!u || !text::EqualFold(u->scheme, "https") || !text::EqualFold(u->Hostname(), host) || !u->Port().empty() ||
      u->user || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
    return std::nullopt;
  }
  // "/anthropic/" becomes "/anthropic" and "/" becomes "", so callers can compare exact paths.
  std::string path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Works by exclusion: an unknown non-blank id counts as a chat model unless a listed phrase or
// token rules it out.
bool IsLikelyChatModel(std::string_view model) {
  const std::string_view trimmed = text::TrimSpace(model);
  if (trimmed.empty()) return false;
  const std::string id = text::ToLower(trimmed);
  for (std::string_view s : kExcludedSubstrings) {
    if (id.find(s) != std::string::npos) return false;
  }
  for (const std::string& t : tokens(id)) {
    if (in(kExcludedTokens, t)) return false;
  }
  return true;
}

std::vector<std::string> ChatModelList(const ProviderEntry& e) {
  std::vector<std::string> out;
  for (const std::string& m : ModelList(e)) {
    if (IsLikelyChatModel(m)) out.push_back(m);
  }
  return out;
}

bool IsLikelyVisionModel(std::string_view model) {
  const std::string_view trimmed = text::TrimSpace(model);
  if (trimmed.empty()) return false;
  const std::string id = text::ToLower(trimmed);
  // Has to be an exact match, since "mimo-v2.5" contains no vision token and would otherwise fail
  // below.
  if (in(kMimoVisionModels, id)) return true;
  const auto toks = tokens(id);
  // Tested before the prefix, so "gpt-4o-audio-preview" is refused although it starts with
  // "gpt-4o".
  if (std::find(toks.begin(), toks.end(), "audio") != toks.end()) return false;
  if (id.starts_with("gpt-4o")) return true;
  return std::any_of(toks.begin(), toks.end(), [](const std::string& t) { return in(kVisionTokens, t); });
}

std::vector<std::string> InferVisionModels(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  for (const std::string& raw : models) {
    std::string id(text::TrimSpace(raw));
    // Duplicates are found after trimming but with letter case respected; the first occurrence
    // sets the order.
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    if (IsLikelyChatModel(id) && IsLikelyVisionModel(id)) out.push_back(std::move(id));
  }
  return out;
}

bool HasVisionModel(const ProviderEntry* e, std::string_view model) {
  if (e == nullptr) return false;
  const std::string_view id = text::TrimSpace(model);
  if (id.empty()) return false;
  return std::any_of(e->VisionModelList().begin(), e->VisionModelList().end(),
                     [&](const std::string& v) { return text::EqualFold(text::TrimSpace(v), id); });
}

bool CanConfigureVision(const ProviderEntry* e) {
  if (e == nullptr) return false;
  // On a DeepSeek host the model decides, and no vision setting on the entry can override a no.
  if (provider::IsDeepSeekHost(e->BaseURL)) return provider::DeepSeekTakesImages(e->Model);
  return true;
}

// The first source to speak wins: the host gate, the override or vision list, the entry's general
// flag, then the official MiMo models. An override of false thus beats a general flag of true.
bool EffectiveVision(const ProviderEntry* e) {
  if (!CanConfigureVision(e)) return false;
  if (auto v = explicitModelVision(*e)) return *v;
  if (e->Vision) return true;
  return isOfficialMimoVisionEntry(*e);
}

// True means that the question is settled, not that images are accepted: a null entry or a
// DeepSeek model without image input is settled as no.
bool VisionDeclared(const ProviderEntry* e) {
  if (!CanConfigureVision(e)) return true;
  return explicitModelVision(*e).has_value() || e->Vision || isOfficialMimoVisionEntry(*e);
}

std::string FirstVisionModelRef(const Config* c) {
  if (c == nullptr) return "";
  for (const ProviderEntry& p : c->Providers) {
    for (const std::string& m : ChatModelList(p)) {
      std::string ref = fmt::format("{}/{}", text::TrimSpace(p.Name), text::TrimSpace(m));
      // The reference is resolved so that vision is judged on the entry it leads to. The first
      // match in provider and model order is returned.
      auto resolved = ResolveModel(*c, ref);
      if (resolved && EffectiveVision(&*resolved)) return ref;
    }
  }
  return "";
}

bool IsOfficialDeepSeekWebSearchEndpoint(const ProviderEntry* e) {
  if (e == nullptr) return false;
  auto path = webSearchEndpointPath(*e, kDeepSeekAPIHost);
  if (!path) return false;
  const std::string kind = text::ToLower(text::TrimSpace(e->Kind));
  // The path depends on the protocol: "/anthropic" for the anthropic kind, none at all for the
  // responses kind.
  if (kind == "anthropic") return *path == "/anthropic";
  if (kind == "responses") return path->empty();
  return false;
}

bool IsOpenCodeGoDeepSeekWebSearchEndpoint(const ProviderEntry* e) {
  if (e == nullptr) return false;
  auto path = webSearchEndpointPath(*e, kOpenCodeHost);
  if (!path) return false;
  const auto models = ModelList(*e);
  // One listed model is required, so the answer holds for the entire entry; a second model makes
  // it false.
  if (models.size() != 1 || !text::EqualFold(text::TrimSpace(models.front()), "deepseek-v4-flash")) return false;
  const std::string kind = text::ToLower(text::TrimSpace(e->Kind));
  if (kind == "anthropic") return *path == "/zen/go";
  if (kind == "responses") return *path == "/zen/go/v1";
  return false;
}

bool HasServerWebSearchCapability(const ProviderEntry* e) {
  return IsOfficialDeepSeekWebSearchEndpoint(e) || IsOpenCodeGoDeepSeekWebSearchEndpoint(e);
}

// An explicit setting counts in both directions, but not for a protocol without server web search.
// Unset, it is on for DeepSeek's own endpoint and off for the OpenCode one, which is capable all
// the same.
bool EffectiveWebSearch(const ProviderEntry* e) {
  if (e == nullptr) return false;
  auto proto = ProtocolFor(e->Kind);
  if (!proto || !proto->ServerWebSearch) return false;
  if (e->WebSearch) return *e->WebSearch;
  return IsOfficialDeepSeekWebSearchEndpoint(e);
}

std::optional<int64_t> ResolvedContextWindow(const ProviderEntry* e) {
  if (e == nullptr) return std::nullopt;
  if (e->ContextWindow > 0) return e->ContextWindow;
  // The reasoning table is a fallback for entries without a positive window; a row without one
  // leaves the result empty.
  if (auto row = resolvedModelReasoningCapability(e); row && row->ContextWindow > 0) return row->ContextWindow;
  return std::nullopt;
}

void applyModelCapabilities(ProviderEntry* e) {
  // A configured window is left alone, so a repeated call changes nothing once a window is filled
  // in.
  if (e == nullptr || e->ContextWindow > 0) return;
  if (auto w = ResolvedContextWindow(e)) e->ContextWindow = *w;
}

Duration EffectiveCacheTTL(const ProviderEntry& e) {
  if (e.CacheTTLMinutes > 0) return std::chrono::minutes(e.CacheTTLMinutes);
  const std::string host = officialProviderHost(e.BaseURL);
  auto under = [&](std::string_view domain) {
    // The dot before the suffix is required, so "notexample.com" is not under "example.com", and
    // neither is "example.com" itself. The size check keeps the index from wrapping below zero.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
  };
  if (!host.empty() && (host == kDashScopeAPIHost || under(kDashScopeDomain) || under(kAlibabaModelServiceDomain) ||
                        host == kAnthropicAPIHost || under(kAnthropicDomain))) {
    return std::chrono::minutes(5);
  }
  return std::chrono::hours(24);
}

bool SendsThinkingParams(const ProviderEntry* e) {
  if (e == nullptr) return true;
  auto proto = ProtocolFor(e->Kind);
  // "none" switches the parameters off just for protocols that have reasoning parameters; for
  // others, unknown kinds included, the answer stays true.
  if (proto && proto->ReasoningParams) return !text::EqualFold(text::TrimSpace(e->ReasoningProtocol), "none");
  return true;
}

void SetThinkingParams(ProviderEntry* e, bool on) {
  if (e == nullptr) return;
  if (!on) {
    e->ReasoningProtocol = "none";
  } else if (text::EqualFold(text::TrimSpace(e->ReasoningProtocol), "none")) {
    // Turning on removes "none" and nothing else, so a specific protocol name survives. One
    // replaced by an earlier off is not restored.
    e->ReasoningProtocol.clear();
  }
}

}  // namespace qm::config
