/*
 * Turns a typed effort level into the level to store, and cleans the effort settings of a provider
 * entry. A typed level passes a fixed series of checks, from the declared protocol through the
 * entry's own list and the model's ladder to the endpoint's host, and the first check that decides
 * returns. The late stages look the level up in constant tables that pair accepted inputs with
 * stored levels. The cleaning functions use the same normalisers as the typed path, so both
 * compare levels in one canonical form.
 */
#include "config/catalog/catalog_effort_input.h"

#include <algorithm>

#include "config/catalog/catalog_deepseek.h"
#include "config/catalog/catalog_effort.h"
#include "config/catalog/catalog_hosts.h"
#include "provider/vendor.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// One column of the mapping: the stored level of each accepted input, and
// the usage text of a refusal.
struct Mapping {
  // Views a string literal, so it stays valid for the whole run; a temporary string here would
  // leave it dangling.
  std::string_view usage;
  // The transparent comparator lets find take a string_view without building a std::string. "auto"
  // has no key because NormalizeEffort answers it before any lookup.
  std::map<std::string, std::string, std::less<>> levels;
};

// For endpoints with a plain switch: the graded levels from low to max collapse to enabled, while
// "none" has no key and is refused.
const Mapping kOnOff{"usage: /effort auto|enabled|disabled",
                     {{"off", "disabled"},
                      {"disabled", "disabled"},
                      {"enabled", "enabled"},
                      {"low", "enabled"},
                      {"medium", "enabled"},
                      {"high", "enabled"},
                      {"xhigh", "enabled"},
                      {"max", "enabled"}}};
const Mapping kMiniMax{"usage: /effort auto|adaptive|disabled",
                       {{"off", "disabled"},
                        {"disabled", "disabled"},
                        {"adaptive", "adaptive"},
                        {"low", "adaptive"},
                        {"medium", "adaptive"},
                        {"high", "adaptive"},
                        {"xhigh", "disabled"},
                        {"max", "disabled"}}};
const Mapping kOllama{"usage: /effort auto|none|low|medium|high|max",
                      {{"none", "none"},
                       {"off", "none"},
                       {"disabled", "none"},
                       {"low", "low"},
                       {"medium", "medium"},
                       {"high", "high"},
                       {"xhigh", "max"},
                       {"max", "max"}}};
const Mapping kOpenAIMimo{"usage: /effort auto|none|low|medium|high",
                          {{"none", "none"}, {"low", "low"}, {"medium", "medium"}, {"high", "high"}}};
const Mapping kOpenAI{"usage: /effort auto|low|medium|high", {{"low", "low"}, {"medium", "medium"}, {"high", "high"}}};
// "medium" has no key, so it is refused rather than rounded to a neighbouring level.
const Mapping kKimiK3{"usage: /effort auto|low|high|max", {{"low", "low"}, {"high", "high"}, {"max", "max"}}};
const Mapping kDeepSeekOwn{"usage: /effort auto|disabled|high|max",
                           {{"off", "disabled"},
                            {"disabled", "disabled"},
                            {"low", "high"},
                            {"medium", "high"},
                            {"high", "high"},
                            {"xhigh", "max"},
                            {"max", "max"}}};
// Differs from kDeepSeekOwn only at the top: there is no max to store, so xhigh and max both
// become high.
const Mapping kDeepSeekElsewhere{"usage: /effort auto|disabled|high",
                                 {{"off", "disabled"},
                                  {"disabled", "disabled"},
                                  {"low", "high"},
                                  {"medium", "high"},
                                  {"high", "high"},
                                  {"xhigh", "high"},
                                  {"max", "high"}}};
const Mapping kAnthropic{"usage: /effort auto|low|medium|high|xhigh|max",
                         {{"low", "low"}, {"medium", "medium"}, {"high", "high"}, {"xhigh", "xhigh"}, {"max", "max"}}};

// The lookup is exact and does not normalise, so the level must already be in canonical form:
// "HIGH" would get the usage text.
Result<std::string> mapLevel(const Mapping& m, std::string_view level) {
  auto it = m.levels.find(level);
  if (it == m.levels.end()) return Fail(Error::New(std::string(m.usage)));
  return it->second;
}

}  // namespace

Error effortNotConfigurableError(const ProviderEntry* e) {
  // The view borrows the entry's name, which is fine because the message is formatted before the
  // function returns.
  const std::string_view name = e == nullptr || e->Name.empty() ? std::string_view("this model") : e->Name;
  return Errorf("effort is not configurable for {}", name);
}

Result<std::string> normalizeBinaryThinkingEffort(std::string_view level) { return mapLevel(kOnOff, level); }

Result<std::string> normalizeOpenAIReasoningEffort(const ProviderEntry* e, std::string_view level) {
  return mapLevel(isMimoEntry(e) ? kOpenAIMimo : kOpenAI, level);
}

Result<std::string> normalizeKimiK3ReasoningEffort(std::string_view level) { return mapLevel(kKimiK3, level); }

Result<std::string> normalizeDeepSeekReasoningEffort(const ProviderEntry* e, std::string_view level) {
  // Decides whether max survives: on DeepSeek's own API host it is stored as max, elsewhere as
  // high. An absent entry counts as elsewhere.
  const bool own = e != nullptr && officialProviderHost(e->BaseURL) == kDeepSeekAPIHost;
  return mapLevel(own ? kDeepSeekOwn : kDeepSeekElsewhere, level);
}

Result<std::string> normalizeAnthropicEffort(std::string_view level) { return mapLevel(kAnthropic, level); }

Result<std::string> NormalizeEffort(const ProviderEntry* e, std::string_view raw) {
  const std::string level = normalizeEffortLevel(raw);
  if (level.empty()) return Fail(Error::New("usage: /effort auto|<level>"));
  // Answered ahead of the protocol and null checks, so a user can go back to auto even where no
  // level is configurable.
  if (level == "auto") return std::string();
  const std::string declared = e == nullptr ? "" : normalizeReasoningProtocol(e->ReasoningProtocol);
  // A declared "none" or "kimi-k3" is settled before the entry's list is read, so supported
  // efforts cannot widen or narrow either of them.
  if (declared == "none") return Fail(effortNotConfigurableError(e));
  if (declared == "kimi-k3") return normalizeKimiK3ReasoningEffort(level);
  if (e == nullptr) return Fail(effortNotConfigurableError(e));

  // The entry's own list is final and matched exactly: with low and max listed, xhigh is refused
  // instead of being raised to max.
  if (const auto supported = normalizedEffortLevels(e->SupportedEfforts); !supported.empty()) {
    if (text::ListContains(supported, level)) return level;
    return Failf("usage: /effort auto|{}", text::Join(supported, "|"));
  }
  // A declared protocol that differs from the row's switches the model's ladder off; an undeclared
  // one leaves it in force.
  if (auto row = resolvedModelEffortLadder(e); row && (declared.empty() || declared == row->Protocol)) {
    if (text::ListContains(row->Levels, level)) return level;
    // An alias counts only if its target is on the ladder as it applies at this host. Otherwise
    // the level moves on to the protocol tables, as does one the row does not know.
    if (auto alias = row->Aliases.find(level);
        alias != row->Aliases.end() && text::ListContains(row->Levels, alias->second)) {
      return alias->second;
    }
  }
  const std::string protocol = ReasoningProtocolForEntry(e);
  if (protocol == "glm") return normalizeBinaryThinkingEffort(level);
  if (protocol == "openai") return normalizeOpenAIReasoningEffort(e, level);
  if (protocol == "kimi-k3") return normalizeKimiK3ReasoningEffort(level);
  if (protocol == "deepseek") return normalizeDeepSeekReasoningEffort(e, level);
  if (protocol == "anthropic") return normalizeAnthropicEffort(level);
  // No protocol was found, so the host alone picks the vocabulary. Hosts that match nothing here
  // end in the refusal at the bottom.
  if (e->Kind == "openai") {
    if (onVendor(e->BaseURL, kMiniMaxCNAPIHost, kMiniMaxCNDomain)) return mapLevel(kMiniMax, level);
    if (provider::IsZhipu(e->BaseURL) || provider::IsLongCatHost(e->BaseURL)) {
      return normalizeBinaryThinkingEffort(level);
    }
    if (provider::IsOllamaHost(e->BaseURL)) return mapLevel(kOllama, level);
  }
  if (e->Kind == "anthropic") return normalizeBinaryThinkingEffort(level);
  return Fail(effortNotConfigurableError(e));
}

StringMap normalizedProviderHeaders(const StringMap& headers) {
  StringMap out;
  for (const auto& [k, v] : headers) {
    std::string key(text::TrimSpace(k)), value(text::TrimSpace(v));
    if (key.empty() || value.empty()) continue;
    // Assignment means that of two names equal after trimming, the one visited later wins, unlike
    // the model overrides below.
    out[std::move(key)] = std::move(value);
  }
  return out;
}

std::map<std::string, ProviderModelOverride> normalizedModelOverrides(
    const std::map<std::string, ProviderModelOverride>& overrides) {
  std::map<std::string, ProviderModelOverride> out;
  for (const auto& [rawKey, row] : overrides) {
    std::string key(text::TrimSpace(rawKey));
    if (key.empty()) continue;
    ProviderModelOverride o = row;
    o.ReasoningProtocol = normalizeReasoningProtocol(o.ReasoningProtocol);
    // A list that is present but cleans down to nothing stays present, and that alone is enough to
    // keep the row.
    if (o.SupportedEfforts) o.SupportedEfforts = normalizedEffortLevels(*o.SupportedEfforts);
    o.DefaultEffort = normalizeEffortLevel(o.DefaultEffort);
    if (o.ContextWindow < 0) o.ContextWindow = 0;
    // Must follow the cleaning of both fields, since it compares canonical text. A default without
    // a list is dropped too, so a row holding only a default disappears.
    if (!o.SupportedEfforts || !text::ListContains(*o.SupportedEfforts, o.DefaultEffort)) o.DefaultEffort.clear();
    const bool keep = !o.ReasoningProtocol.empty() || o.SupportedEfforts.has_value() || !o.DefaultEffort.empty() ||
                      o.Vision.has_value() || o.ContextWindow > 0 || o.MaxOutputTokens != 0;
    // Keys that collide once trimmed: the first in key order stays.
    if (keep) out.emplace(std::move(key), std::move(o));
  }
  return out;
}

void normalizeProviderEffortFields(ProviderEntry* e) {
  if (e == nullptr) return;
  e->Headers = normalizedProviderHeaders(e->Headers);
  e->Effort = normalizeEffortLevel(e->Effort);
  // A stored "off" means no configured effort here, whereas a typed "off" can become disabled or
  // none in NormalizeEffort.
  if (e->Effort == "auto" || e->Effort == "off") e->Effort.clear();
  e->ReasoningProtocol = normalizeReasoningProtocol(e->ReasoningProtocol);
  e->DefaultEffort = normalizeEffortLevel(e->DefaultEffort);
  e->SupportedEfforts = normalizedEffortLevels(e->SupportedEfforts);
  e->ModelOverrides = normalizedModelOverrides(e->ModelOverrides);
}

}  // namespace qm::config
