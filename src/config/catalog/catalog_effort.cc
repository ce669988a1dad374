/*
 * Works out which reasoning effort levels an entry offers and which one is in effect. Evidence is
 * taken in a fixed order: what the entry declares, then what is known of its model, then what its
 * host suggests; the first source that answers ends the search. Known models come from a table
 * whose ladders are cut down when the entry doesn't point at the model's own vendor. The resulting
 * capability then serves as the contract against which a configured level is checked. Moving a
 * check up or down changes the answer for entries that fit several rules.
 */
#include "config/catalog/catalog_effort.h"

#include <algorithm>

#include "config/catalog/catalog_deepseek.h"
#include "config/catalog/catalog_hosts.h"
#include "config/catalog/catalog_presets.h"
#include "provider/errors.h"
#include "provider/vendor.h"
#include "text/strings.h"

namespace qm::config {
namespace {

using Levels = std::vector<std::string>;

// Keys are lower case, so a lookup must lower the model name first. The table is built once and
// shared by reference.
const std::map<std::string, modelReasoningCapability>& modelTable() {
  static const std::map<std::string, modelReasoningCapability> table = [] {
    const modelReasoningCapability flash{"deepseek",          {"disabled", "low", "high", "max"}, "high",
                                         {{"xhigh", "high"}}, std::string(kDeepSeekAPIHost),      1000000};
    const modelReasoningCapability pro{"deepseek", {"disabled", "high", "max"},   "high",
                                       {},         std::string(kDeepSeekAPIHost), 1000000};
    const modelReasoningCapability gpt{"openai",
                                       {"none", "low", "medium", "high", "xhigh", "max"},
                                       "medium",
                                       {{"minimal", "low"}},
                                       std::string(kOpenAIAPIHost),
                                       0};
    return std::map<std::string, modelReasoningCapability>{
        {"deepseek-v4-flash", flash}, {"deepseek-v4-pro", pro}, {"deepseek-v4-flash-vision-exp", flash},
        {"gpt-5.6-luna", gpt},        {"gpt-5.6-sol", gpt},     {"gpt-5.6-terra", gpt},
    };
  }();
  return table;
}

// "max", "xhigh" and "enabled" are absent on purpose of this test: they count as vendor-specific
// and are folded away on other hosts.
bool isStandardLevel(std::string_view l) {
  return l == "auto" || l == "disabled" || l == "high" || l == "low" || l == "medium" || l == "none" || l == "off";
}

// Reduces a row to the standard levels and turns the rest into aliases of the strongest standard
// one. For the gpt row "xhigh" and "max" both become aliases of "high", while its own alias from
// "minimal" to "low" stays.
modelReasoningCapability standardLadder(const modelReasoningCapability& row) {
  modelReasoningCapability out = row;
  Levels standard, others;
  for (const std::string& l : row.Levels) (isStandardLevel(l) ? standard : others).push_back(l);
  std::string target;
  for (std::string_view t : {"high", "medium", "low"}) {
    if (text::ListContains(standard, t)) {
      target = std::string(t);
      break;
    }
  }
  if (!target.empty() && !others.empty()) {
    for (const std::string& o : others) out.Aliases[o] = target;
  }
  out.Levels = standard;
  // A default that was cut away is cleared; effortCapabilityFromModel then falls back to "auto".
  if (!text::ListContains(standard, out.Default)) out.Default.clear();
  return out;
}

EffortCapability ladder(Levels levels, std::string def) {
  return EffortCapability{true, std::move(levels), std::move(def)};
}

bool kindIs(const ProviderEntry* e, std::string_view kind) { return e != nullptr && e->Kind == kind; }

}  // namespace

// Accepts the exact host or a true subdomain of the domain. For "example.com", "eu.example.com"
// passes and "notexample.com" fails, because the character before the suffix must be a dot. The
// size check comes first to keep that index in range.
bool onVendor(std::string_view baseURL, std::string_view host, std::string_view domain) {
  const std::string h = officialProviderHost(baseURL);
  if (h.empty()) return false;
  if (h == host) return true;
  return !domain.empty() && h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.';
}

std::string normalizeEffortLevel(std::string_view text) { return text::ToLower(text::TrimSpace(text)); }

// Keeps the first spelling of each level in order. "auto" is dropped because
// EffortCapabilityForEntry puts it in front itself, so " High", "auto", "high" gives just "high".
std::vector<std::string> normalizedEffortLevels(const std::vector<std::string>& levels) {
  Levels out;
  for (const std::string& raw : levels) {
    std::string l = normalizeEffortLevel(raw);
    if (l.empty() || l == "auto" || text::ListContains(out, l)) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// An unrecognised word comes back as "", the same as no declaration; StoredReasoningProtocol
// exists to tell the two apart.
std::string normalizeReasoningProtocol(std::string_view text) {
  std::string p = text::ToLower(text::TrimSpace(text));
  if (p == "anthropic" || p == "deepseek" || p == "glm" || p == "kimi-k3" || p == "openai" || p == "none") return p;
  return "";
}

StoredProtocol StoredReasoningProtocol(std::string_view text) {
  std::string p = text::ToLower(text::TrimSpace(text));
  // Blank and "auto" are valid ways to leave the choice open, so the flag is true although the
  // name is empty.
  if (p.empty() || p == "auto") return {"", true};
  std::string known = normalizeReasoningProtocol(p);
  if (known.empty()) return {"", false};
  return {known, true};
}

bool isNativeAnthropicBaseURL(std::string_view baseURL) {
  // No URL is taken to mean Anthropic's own endpoint.
  if (text::TrimSpace(baseURL).empty()) return true;
  return provider::IsNativeAnthropic(baseURL);
}

bool isMimoEntry(const ProviderEntry* e) { return e != nullptr && onVendor(e->BaseURL, kMiMoAPIHost, kMiMoAPIDomain); }

bool curatedAdaptiveThinkingPreset(const ProviderEntry* e) {
  if (e == nullptr) return false;
  const std::string id = text::ToLower(text::TrimSpace(e->PresetID));
  if (id.empty()) return false;
  for (const ProviderPreset& p : curatedProviderPresets()) {
    if (p.ID != id) continue;
    for (const ProviderEntry& pe : p.Entries) {
      // The first entry that shares the name or the URL decides, even if a later one would fit
      // better.
      if (text::EqualFold(pe.Name, e->Name) || text::EqualFold(pe.BaseURL, e->BaseURL)) {
        return text::EqualFold(text::TrimSpace(pe.Thinking), "adaptive");
      }
    }
    return false;
  }
  return false;
}

// Tells whether an anthropic entry takes graded levels and not merely on and off. The DeepSeek
// check has to come early, or a DeepSeek entry listing "high" would pass by its levels.
bool isAnthropicDepthEntry(const ProviderEntry* e) {
  if (e == nullptr || !text::EqualFold(text::TrimSpace(e->Kind), "anthropic")) return false;
  if (provider::IsDeepSeekHost(e->BaseURL)) return false;
  if (isNativeAnthropicBaseURL(e->BaseURL)) return true;
  for (const std::string& l : normalizedEffortLevels(e->SupportedEfforts)) {
    // One level beyond the on and off words is proof of grades: "low" is enough, "enabled" with
    // "disabled" isn't.
    if (l != "off" && l != "none" && l != "enabled" && l != "adaptive" && l != "disabled") return true;
  }
  return curatedAdaptiveThinkingPreset(e);
}

bool isTokenRhythmGLMEntry(const ProviderEntry* e) {
  if (!kindIs(e, "openai") || !provider::IsTokenRhythm(e->BaseURL)) return false;
  const std::string m = text::ToLower(text::TrimSpace(e->Model));
  return m == "glm-5" || m == "glm-5.1" || m == "glm-5.2";
}

std::optional<modelReasoningCapability> resolvedModelReasoningCapability(const ProviderEntry* e) {
  // The kind is compared exactly here, so " OpenAI " doesn't qualify, unlike the model name, which
  // is trimmed and lowered.
  if (!kindIs(e, "openai")) return std::nullopt;
  const auto& table = modelTable();
  auto it = table.find(text::ToLower(text::TrimSpace(e->Model)));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<modelReasoningCapability> resolvedModelEffortLadder(const ProviderEntry* e) {
  auto row = resolvedModelReasoningCapability(e);
  if (!row) return std::nullopt;
  // On the vendor's host the full ladder holds. Elsewhere deepseek-v4-pro keeps "disabled" and
  // "high", with "max" as an alias of "high".
  if (!row->VendorHost.empty() && row->VendorHost == officialProviderHost(e->BaseURL)) return row;
  return standardLadder(*row);
}

// A valid declaration wins, including "none". The model row comes before the host checks, so a
// known model keeps its protocol on a foreign host.
std::string ReasoningProtocolForEntry(const ProviderEntry* e) {
  if (e == nullptr) return "";
  if (std::string declared = normalizeReasoningProtocol(e->ReasoningProtocol); !declared.empty()) return declared;
  if (auto row = resolvedModelReasoningCapability(e)) return row->Protocol;
  if (isAnthropicDepthEntry(e)) return "anthropic";
  if (isTokenRhythmGLMEntry(e)) return "glm";
  if (kindIs(e, "openai") && provider::IsDeepSeekHost(e->BaseURL)) return "deepseek";
  if (isMimoEntry(e)) return "openai";
  return "";
}

EffortCapability effortCapabilityFromModel(const modelReasoningCapability& row) {
  Levels levels{"auto"};
  levels.insert(levels.end(), row.Levels.begin(), row.Levels.end());
  std::string def = normalizeEffortLevel(row.Default);
  // The default is looked up in the row's own levels, so an empty or unknown one becomes "auto",
  // which is present as the first level.
  if (!text::ListContains(row.Levels, def)) def = "auto";
  return ladder(std::move(levels), std::move(def));
}

// Returns nothing for "", "none" and unknown names, which lets the caller go on to its next
// source.
std::optional<EffortCapability> effortCapabilityForProtocol(const ProviderEntry* e, std::string_view protocol) {
  if (protocol == "glm") return ladder({"auto", "enabled", "disabled"}, "enabled");
  if (protocol == "openai") {
    if (isMimoEntry(e)) return ladder({"auto", "none", "low", "medium", "high"}, "auto");
    return ladder({"auto", "low", "medium", "high"}, "auto");
  }
  if (protocol == "kimi-k3") return ladder({"auto", "low", "high", "max"}, "max");
  if (protocol == "anthropic") return ladder({"auto", "low", "medium", "high", "xhigh", "max"}, "auto");
  if (protocol == "deepseek") {
    // The row's protocol is checked because a declared "deepseek" may sit on a gpt model, whose
    // ladder doesn't fit.
    if (auto row = resolvedModelEffortLadder(e); row && row->Protocol == "deepseek")
      return effortCapabilityFromModel(*row);
    if (e != nullptr && officialProviderHost(e->BaseURL) == kDeepSeekAPIHost) {
      return ladder({"auto", "disabled", "high", "max"}, "high");
    }
    return ladder({"auto", "disabled", "high"}, "high");
  }
  return std::nullopt;
}

// Returns the choices offered for an entry, with "auto" first in each non-empty ladder. A null
// entry gets the empty capability.
EffortCapability EffortCapabilityForEntry(const ProviderEntry* e) {
  const std::string declared = e == nullptr ? "" : normalizeReasoningProtocol(e->ReasoningProtocol);
  if (declared == "none") return {};
  // Settled before the supported list is read, so an entry can't change this protocol's levels.
  if (declared == "kimi-k3") return ladder({"auto", "low", "high", "max"}, "max");
  if (e != nullptr) {
    if (Levels supported = normalizedEffortLevels(e->SupportedEfforts); !supported.empty()) {
      std::string def = normalizeEffortLevel(e->DefaultEffort);
      // With levels "low" and "high" and a default of "max", the default becomes "low", the first
      // one listed.
      if (!text::ListContains(supported, def)) def = supported.front();
      Levels levels{"auto"};
      levels.insert(levels.end(), supported.begin(), supported.end());
      return ladder(std::move(levels), std::move(def));
    }
  }
  // A declared protocol goes before the model row, and an inferred one after it, so that the
  // model's own ladder isn't replaced by a guess.
  if (auto cap = effortCapabilityForProtocol(e, declared)) return *cap;
  if (auto row = resolvedModelEffortLadder(e)) return effortCapabilityFromModel(*row);
  if (auto cap = effortCapabilityForProtocol(e, ReasoningProtocolForEntry(e))) return *cap;
  if (kindIs(e, "openai")) {
    if (onVendor(e->BaseURL, kMiniMaxCNAPIHost, kMiniMaxCNDomain))
      return ladder({"auto", "adaptive", "disabled"}, "adaptive");
    if (provider::IsZhipu(e->BaseURL)) return ladder({"auto", "enabled", "disabled"}, "enabled");
    if (provider::IsLongCatHost(e->BaseURL)) return ladder({"auto", "enabled", "disabled"}, "enabled");
    if (provider::IsOllamaHost(e->BaseURL)) {
      return ladder({"auto", "none", "low", "medium", "high", "max"}, "auto");
    }
  }
  if (kindIs(e, "anthropic")) return ladder({"auto", "enabled", "disabled"}, "auto");
  return {};
}

bool effortInContract(const ProviderEntry* e, std::string_view level) {
  const EffortCapability cap = EffortCapabilityForEntry(e);
  // Without a known ladder there is nothing to check against, so the level is let through.
  if (!cap.Configurable) return true;
  return text::ListContains(cap.Levels, level);
}

// Returns the level in effect, or "" when none is chosen. A blank, "auto" or "off" setting falls
// through to the entry's default.
std::string EffectiveEffort(const ProviderEntry* e) {
  if (e == nullptr) return "";
  std::string configured = normalizeEffortLevel(e->Effort);
  if (configured == "auto" || configured == "off") configured.clear();
  // A level outside the contract gives "" and not the default: "medium" on a ladder of "low" and
  // "high" is dropped.
  if (!configured.empty()) return effortInContract(e, configured) ? configured : "";
  // The supported list is ignored for this protocol, as it is in EffortCapabilityForEntry.
  if (normalizeReasoningProtocol(e->ReasoningProtocol) == "kimi-k3") return "";
  const Levels supported = normalizedEffortLevels(e->SupportedEfforts);
  if (supported.empty()) return "";
  const std::string def = normalizeEffortLevel(e->DefaultEffort);
  return text::ListContains(supported, def) ? def : supported.front();
}

}  // namespace qm::config
