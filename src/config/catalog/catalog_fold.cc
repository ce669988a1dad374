/*
 * Compares DeepSeek provider entries, folds those that agree into one, and moves desktop access
 * lists and model references along with them. Each entry is first reduced to a provider-wide
 * projection and one projection per model, so padding or an omitted default does not block a fold.
 * canCanonicalizeLegacyDeepSeekProviders is the gate: canonicalizeOfficialDeepSeekSource goes on
 * only when it is true, foldLegacyDeepSeekPeers only when it is false. Both rebuild the provider
 * list first and rewrite the access list afterwards. refForFoldedDeepSeek then serves references
 * that still name a removed entry.
 */
#include "config/catalog/catalog_fold.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/catalog/catalog_billing.h"
#include "config/catalog/catalog_deepseek.h"
#include "config/migrate_provider.h"
#include "config/model_selection.h"
#include "text/strings.h"

namespace qm::config {
namespace {

constexpr std::string_view kFlash = "deepseek-flash";
constexpr std::string_view kPro = "deepseek-pro";
constexpr std::string_view kCanonical = "deepseek";

using text::Trimmed;
std::string lowerTrimmed(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// The override under the trimmed model, else the first whose trimmed key
// matches it in any case.
const ProviderModelOverride* overrideFor(const ProviderEntry& e, std::string_view model) {
  // A blank model gets no override, even if the map holds a blank key. The result points into the
  // entry's map, so it is good only while that row exists.
  const std::string m = Trimmed(model);
  if (m.empty() || e.ModelOverrides.empty()) return nullptr;
  if (auto it = e.ModelOverrides.find(m); it != e.ModelOverrides.end()) return &it->second;
  for (const auto& [k, v] : e.ModelOverrides) {
    if (text::EqualFold(text::TrimSpace(k), m)) return &v;
  }
  return nullptr;
}

std::string trimmedURL(std::string_view s) { return normalizedBaseURLForMigration(s); }

// ---- provider-wide projection ----

struct WideProjection {
  std::string kind, baseURL, chatURL, requestURL, modelsURL, apiKeyEnv, responsesMode, thinking, effort, visionDetail,
      balanceURL;
  // Borrowed, not owned: operator== reads the headers, currency, preset and other raw fields
  // through it, so the entry must outlive the projection.
  const ProviderEntry* e;

  explicit WideProjection(const ProviderEntry& p) : e(&p) {
    kind = lowerTrimmed(p.Kind);
    baseURL = trimmedURL(p.BaseURL);
    chatURL = Trimmed(p.ChatURL);
    requestURL = Trimmed(p.RequestURL);
    modelsURL = Trimmed(p.ModelsURL);
    apiKeyEnv = Trimmed(p.APIKeyEnv);
    responsesMode = Trimmed(p.ResponsesMode);
    thinking = Trimmed(p.Thinking);
    effort = Trimmed(p.Effort);
    visionDetail = Trimmed(p.VisionDetail);
    balanceURL = trimmedURL(p.BalanceURL);
    // A blank balance URL counts as the official one, so an entry that omits it equals one that
    // spells it out.
    if (balanceURL.empty()) balanceURL = std::string(kDeepSeekBalanceURL);
  }

  // Model lists, price tables, context window and supported efforts are absent here because
  // modelFieldsCompatible judges them per model. A new provider-wide field has to be added to this
  // comparison, or two entries differing in it would fold and one value would vanish.
  bool operator==(const WideProjection& o) const {
    const ProviderEntry& a = *e;
    const ProviderEntry& b = *o.e;
    return kind == o.kind && baseURL == o.baseURL && chatURL == o.chatURL && requestURL == o.requestURL &&
           modelsURL == o.modelsURL && apiKeyEnv == o.apiKeyEnv && responsesMode == o.responsesMode &&
           thinking == o.thinking && effort == o.effort && visionDetail == o.visionDetail &&
           balanceURL == o.balanceURL && a.PresetID == b.PresetID && a.PresetVersion == b.PresetVersion &&
           a.Headers == b.Headers && a.ExtraBody == b.ExtraBody && a.AuthHeader == b.AuthHeader &&
           a.ResponsesStateful == b.ResponsesStateful && a.BillingCurrency == b.BillingCurrency &&
           a.BillingMode == b.BillingMode && a.persistedOfficialCurrency == b.persistedOfficialCurrency &&
           a.WebSearch == b.WebSearch && a.NoProxy == b.NoProxy && a.CacheTTLMinutes == b.CacheTTLMinutes &&
           a.visionOverride == b.visionOverride;
  }
};

// ---- model-field projection ----

struct ModelProjection {
  // Unset means the entry says nothing about this model, which agree() takes as no conflict. A set
  // value is what remains after entry-level settings, the price table and the override are laid
  // over each other.
  std::optional<int64_t> contextWindow, maxOutputTokens;
  std::optional<Pricing> price;
  std::optional<std::string> protocol;
  std::optional<std::vector<std::string>> efforts;
  std::optional<std::string> defaultEffort;
  std::optional<bool> vision;

  bool present() const {
    return contextWindow || maxOutputTokens || price || protocol || efforts || defaultEffort || vision;
  }
};

ModelProjection projectModelFields(const ProviderEntry& e, std::string_view rawKey) {
  const std::string key = lowerTrimmed(rawKey);
  ModelProjection p;
  // Entry-level settings speak only for models the entry lists. For an unlisted key they stay
  // unset, so a lone price or override can be compared without dragging in unrelated defaults.
  if (text::ListContains(ModelList(e), key)) {
    // A missing window counts as the default, so 0 and an explicit kDeepSeekContextWindow compare
    // equal.
    p.contextWindow = e.ContextWindow < 1 ? kDeepSeekContextWindow : e.ContextWindow;
    p.maxOutputTokens = e.MaxOutputTokens;
    p.protocol = Trimmed(e.ReasoningProtocol);
    p.efforts = e.SupportedEfforts;
    p.defaultEffort = Trimmed(e.DefaultEffort);
    bool vision = e.Vision;
    for (const std::string& v : e.VisionModelList()) vision = vision || text::EqualFold(text::TrimSpace(v), key);
    p.vision = vision;
    p.price = PriceForModel(e, key);
  }
  // An explicit price row replaces what PriceForModel gave, and it also prices a model the entry
  // does not list.
  for (const auto& [k, v] : e.Prices) {
    if (text::EqualFold(text::TrimSpace(k), key)) {
      p.price = v;
      break;
    }
  }
  // The override is applied last so that it wins. A window below 1 or a token limit of 0 means not
  // set: over an entry window of 128000, an override of 64000 gives 64000, while an override of 0
  // leaves 128000.
  if (const ProviderModelOverride* o = overrideFor(e, key)) {
    if (o->ContextWindow > 0) p.contextWindow = o->ContextWindow;
    if (o->MaxOutputTokens != 0) p.maxOutputTokens = o->MaxOutputTokens;
    if (!text::TrimSpace(o->ReasoningProtocol).empty()) p.protocol = Trimmed(o->ReasoningProtocol);
    if (o->SupportedEfforts) {
      // The list and its default effort move as a pair, so a blank default here also replaces the
      // entry's, which belonged to a different list.
      p.efforts = *o->SupportedEfforts;
      p.defaultEffort = Trimmed(o->DefaultEffort);
    }
    if (o->Vision) p.vision = *o->Vision;
  }
  return p;
}

template <typename T>
bool agree(const std::optional<T>& a, const std::optional<T>& b) {
  // This is compatibility, not equality, and it does not carry over: 1 agrees with unset and unset
  // agrees with 2, yet 1 and 2 clash. Each pair that will be merged therefore needs its own check.
  return !a || !b || *a == *b;
}

bool projectionsCompatible(const ModelProjection& a, const ModelProjection& b) {
  return agree(a.contextWindow, b.contextWindow) && agree(a.maxOutputTokens, b.maxOutputTokens) &&
         agree(a.price, b.price) && agree(a.protocol, b.protocol) && agree(a.efforts, b.efforts) &&
         agree(a.defaultEffort, b.defaultEffort) && agree(a.vision, b.vision);
}

bool modelFieldsCompatible(const ProviderEntry& a, const ProviderEntry& b, bool withDefault) {
  // Defaults clash only when both are set: "deepseek-v4-flash" passes against a blank one and
  // fails against "deepseek-v4-pro".
  if (withDefault) {
    const std::string da = Trimmed(a.Default), db = Trimmed(b.Default);
    if (!da.empty() && !db.empty() && da != db) return false;
  }
  // Collects the models either entry mentions, lowercased so that two spellings are judged as one.
  // Windows of 64000 and 128000 pass when they belong to different models, since each key is then
  // set on one side only; for a model both entries list they make the pair incompatible.
  std::set<std::string> keys;
  for (const ProviderEntry* e : {&a, &b}) {
    for (const std::string& m : ModelList(*e)) keys.insert(lowerTrimmed(m));
    for (const std::string& m : e->VisionModelList()) keys.insert(lowerTrimmed(m));
    for (const auto& kv : e->Prices) keys.insert(lowerTrimmed(kv.first));
    for (const auto& kv : e->ModelOverrides) keys.insert(lowerTrimmed(kv.first));
  }
  for (const std::string& k : keys) {
    const ModelProjection pa = projectModelFields(a, k), pb = projectModelFields(b, k);
    if (pa.present() && pb.present() && !projectionsCompatible(pa, pb)) return false;
  }
  return true;
}

// When decided comes back true, a null pointer settled the question and the return value is the
// answer. When it is false, both pointers can be dereferenced and the return value must be
// ignored.
bool bothAbsentOr(const ProviderEntry* a, const ProviderEntry* b, bool& decided) {
  decided = a == nullptr || b == nullptr;
  return a == nullptr && b == nullptr;
}

// ---- building the canonical provider ----

ProviderEntry canonicalTemplate(const Config& config) {
  // Used whole when there is no legacy entry. Otherwise it supplies only the name and the model
  // settings, while the endpoint and other provider-wide fields come from the first legacy entry.
  ProviderEntry e;
  e.Name = std::string(kCanonical);
  e.Kind = "anthropic";
  e.BaseURL = std::string(kDeepSeekAnthropicBaseURL);
  e.Models = {std::string(kFlashModel), std::string(kProModel)};
  e.Default = std::string(kFlashModel);
  e.APIKeyEnv = "DEEPSEEK_API_KEY";
  e.BalanceURL = std::string(kDeepSeekBalanceURL);
  e.ContextWindow = kDeepSeekContextWindow;
  e.Thinking = "enabled";
  e.WebSearch = true;
  e.Prices = deepSeekV4PricesForConfig(&config);
  e.ModelOverrides = deepSeekV4EffortOverrides();
  return e;
}

// The legacy entry with the template's model settings.
ProviderEntry officialProviderFromLegacy(const ProviderEntry& legacy, const ProviderEntry& tmpl) {
  // Copying first keeps the user's kind, endpoint, key variable and headers, so an "openai" entry
  // stays "openai" after the fold. The legacy model settings overwritten below come back per model
  // through mergeLegacyDeepSeekModelConfiguration.
  ProviderEntry e = legacy;
  e.Name = tmpl.Name;
  e.Models = tmpl.Models;
  e.Default = tmpl.Default;
  e.ContextWindow = tmpl.ContextWindow;
  e.MaxOutputTokens = tmpl.MaxOutputTokens;
  e.Prices = tmpl.Prices;
  e.ReasoningProtocol = tmpl.ReasoningProtocol;
  e.SupportedEfforts = tmpl.SupportedEfforts;
  e.DefaultEffort = tmpl.DefaultEffort;
  e.Vision = tmpl.Vision;
  e.VisionModels = tmpl.VisionModels;
  e.ModelOverrides = tmpl.ModelOverrides;
  e.Model.clear();
  e.Price.reset();
  return e;
}

// Lays source over target; a blank, unset or zero field in source leaves target alone. Efforts and
// their default are replaced together, so the default stays with the list it was written for.
// Vision is copied whenever set, so an explicit false also wins.
void mergeProviderModelOverride(ProviderModelOverride& target, const ProviderModelOverride& source) {
  if (!text::TrimSpace(source.ReasoningProtocol).empty()) target.ReasoningProtocol = source.ReasoningProtocol;
  if (source.SupportedEfforts && !source.SupportedEfforts->empty()) {
    target.SupportedEfforts = source.SupportedEfforts;
    target.DefaultEffort = source.DefaultEffort;
  }
  if (source.Vision) target.Vision = source.Vision;
  if (source.ContextWindow > 0) target.ContextWindow = source.ContextWindow;
  if (source.MaxOutputTokens != 0) target.MaxOutputTokens = source.MaxOutputTokens;
}

// Turns the entry-level settings of l into per-model rows of t, because the entry-level fields of
// t have to serve the models of both legacy entries.
void mergeLegacyDeepSeekModelConfiguration(ProviderEntry& t, const ProviderEntry& l) {
  if (t.VisionModels || l.VisionModels) t.VisionModels = mergeModelLists(t.VisionModelList(), l.VisionModelList());
  // The whole table is copied first, which keeps prices of models l does not list. The loop then
  // stores the effective price of each listed model under its trimmed name.
  for (const auto& [k, v] : l.Prices) t.Prices[k] = v;
  const std::vector<std::string> models = ModelList(l);
  for (const std::string& raw : models) {
    const std::string m = Trimmed(raw);
    if (m.empty()) continue;
    if (auto price = PriceForModel(l, m)) t.Prices[m] = *price;
    ProviderModelOverride o;
    // Three layers build the row, weakest first: what t already has, the entry-level fields of l,
    // then l's own override. A legacy window of 64000 with an override of 32000 for the model ends
    // as 32000. A window equal to that of t writes nothing, since the model gets it from the entry
    // anyway.
    if (auto it = t.ModelOverrides.find(m); it != t.ModelOverrides.end()) o = it->second;
    if (l.ContextWindow > 0 && l.ContextWindow != t.ContextWindow) o.ContextWindow = l.ContextWindow;
    if (l.MaxOutputTokens != t.MaxOutputTokens) o.MaxOutputTokens = l.MaxOutputTokens;
    if (!text::TrimSpace(l.ReasoningProtocol).empty()) o.ReasoningProtocol = Trimmed(l.ReasoningProtocol);
    if (!l.SupportedEfforts.empty()) {
      o.SupportedEfforts = l.SupportedEfforts;
      o.DefaultEffort = l.DefaultEffort;
    }
    bool vision = l.Vision;
    for (const std::string& v : l.VisionModelList()) vision = vision || text::EqualFold(text::TrimSpace(v), m);
    // Entry-level vision can only switch the row on; turning it off takes an explicit false in the
    // model's own override.
    if (vision) o.Vision = true;
    if (auto own = l.ModelOverrides.find(m); own != l.ModelOverrides.end()) mergeProviderModelOverride(o, own->second);
    t.ModelOverrides[m] = std::move(o);
  }
  // Overrides for models l does not list move over as well, under their raw key. The listed ones
  // were already merged above.
  for (const auto& [k, v] : l.ModelOverrides) {
    if (text::ListContains(models, k)) continue;
    ProviderModelOverride& o = t.ModelOverrides[k];
    mergeProviderModelOverride(o, v);
  }
}

// The two legacy entries as one, under the first one's name.
ProviderEntry mergedLegacyDeepSeekEntry(const std::vector<const ProviderEntry*>& legacy) {
  // Expects entries with an empty Models list and a non-blank Model, which foldLegacyDeepSeekPeers
  // checks first. Provider-wide fields are taken from the first entry alone, which works because
  // the two have compared equal.
  ProviderEntry merged = *legacy.front();
  for (const ProviderEntry* l : legacy) {
    const std::string m = Trimmed(l->Model);
    merged.Models.push_back(m);
    // Rows already in the merged tables win over the single-model fields; here and below an
    // entry-level value only fills a gap.
    if (l->Price && !merged.Prices.contains(m)) merged.Prices[m] = *l->Price;
    ProviderModelOverride o;
    if (auto it = merged.ModelOverrides.find(m); it != merged.ModelOverrides.end()) o = it->second;
    if (!l->SupportedEfforts.empty() && (!o.SupportedEfforts || o.SupportedEfforts->empty())) {
      o.SupportedEfforts = l->SupportedEfforts;
      o.DefaultEffort = Trimmed(l->DefaultEffort);
    }
    if (!text::TrimSpace(l->ReasoningProtocol).empty() && text::TrimSpace(o.ReasoningProtocol).empty()) {
      o.ReasoningProtocol = Trimmed(l->ReasoningProtocol);
    }
    if ((o.SupportedEfforts && !o.SupportedEfforts->empty()) || !o.ReasoningProtocol.empty()) {
      merged.ModelOverrides[m] = std::move(o);
    }
  }
  if (text::TrimSpace(merged.Default).empty()) merged.Default = merged.Models.front();
  // The price and efforts now sit in per-model rows. Efforts left at entry level would make the
  // first entry's list speak for the second entry's model too.
  merged.Model.clear();
  merged.Price.reset();
  merged.SupportedEfforts.clear();
  merged.DefaultEffort.clear();
  return merged;
}

void rewriteAccess(Config& config, const std::set<std::string>& folded, std::string_view target) {
  if (!config.Desktop.ProviderAccess || config.Desktop.ProviderAccess->empty()) return;
  std::vector<std::string> out;
  for (const std::string& raw : *config.Desktop.ProviderAccess) {
    // Renaming comes before the repeat check, so two folded names collapse into one at the earlier
    // position: "deepseek-flash", "x", "deepseek-pro" with target "deepseek" becomes "deepseek",
    // "x".
    std::string name = Trimmed(raw);
    if (folded.contains(name)) name = std::string(target);
    if (name.empty() || text::ListContains(out, name)) continue;
    out.push_back(std::move(name));
  }
  config.Desktop.ProviderAccess = std::move(out);
}

}  // namespace

std::vector<std::string> mergeModelLists(const std::vector<std::string>& first,
                                         const std::vector<std::string>& second) {
  // Items of the first list stay in front, and callers depend on it: ensureProviderModels takes
  // the front item as the entry's model.
  std::vector<std::string> out;
  for (const auto* list : {&first, &second}) {
    for (const std::string& raw : *list) {
      std::string m = Trimmed(raw);
      if (m.empty() || text::ListContains(out, m)) continue;
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::string firstKnownModel(std::string_view preferred, const std::vector<std::string>& list,
                            std::string_view fallback) {
  const std::string p = Trimmed(preferred);
  if (text::ListContains(list, p)) return p;
  if (text::ListContains(list, fallback)) return std::string(fallback);
  return list.empty() ? std::string() : list.front();
}

std::string normalizedBaseURLForMigration(std::string_view text) {
  // Outer spaces go first, otherwise a trailing space would hide the slashes: "/v1// " becomes
  // "/v1".
  std::string s = Trimmed(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::map<std::string, ProviderModelOverride> deepSeekV4EffortOverrides() {
  // Every row must set SupportedEfforts, because backfillDeepSeekAnthropicCapabilities
  // dereferences it without a check. The two ladders differ in "low", which only the flash model
  // has.
  std::map<std::string, ProviderModelOverride> out;
  ProviderModelOverride& flash = out[std::string(kFlashModel)];
  flash.SupportedEfforts = std::vector<std::string>{"disabled", "low", "high", "max"};
  flash.DefaultEffort = "high";
  ProviderModelOverride& pro = out[std::string(kProModel)];
  pro.SupportedEfforts = std::vector<std::string>{"disabled", "high", "max"};
  pro.DefaultEffort = "high";
  return out;
}

bool isCanonicalizableLegacyDeepSeekProvider(const ProviderEntry& entry) {
  const std::string kind = lowerTrimmed(entry.Kind);
  const std::optional<std::string> path = deepSeekOpenAIEndpointPath(entry.BaseURL);
  if (!path) return false;
  if (kind == "openai") return path->empty() || *path == "/v1";
  if (kind == "anthropic") return *path == "/anthropic";
  return false;
}

std::vector<size_t> officialLegacyDeepSeekProviders(const Config& config) {
  std::vector<size_t> out;
  // Looping over names on the outside puts flash before pro whatever the file order: with pro at 0
  // and flash at 1 the result is {1, 0}. Callers let the first index decide the surviving
  // settings. Only the first entry of each name is considered; if it does not qualify, later ones
  // with that name are not tried.
  for (std::string_view name : {kFlash, kPro}) {
    for (size_t i = 0; i < config.Providers.size(); ++i) {
      if (config.Providers[i].Name != name) continue;
      if (isCanonicalizableLegacyDeepSeekProvider(config.Providers[i])) out.push_back(i);
      break;
    }
  }
  return out;
}

bool legacyDeepSeekProviderWideFieldsEqual(const ProviderEntry* a, const ProviderEntry* b) {
  bool decided = false;
  const bool r = bothAbsentOr(a, b, decided);
  if (decided) return r;
  return WideProjection(*a) == WideProjection(*b);
}

bool legacyDeepSeekModelFieldsCompatible(const ProviderEntry* a, const ProviderEntry* b) {
  bool decided = false;
  const bool r = bothAbsentOr(a, b, decided);
  if (decided) return r;
  return modelFieldsCompatible(*a, *b, true);
}

bool legacyDeepSeekModelFieldsCompatibleIgnoringDefault(const ProviderEntry* a, const ProviderEntry* b) {
  bool decided = false;
  const bool r = bothAbsentOr(a, b, decided);
  if (decided) return r;
  return modelFieldsCompatible(*a, *b, false);
}

bool canCanonicalizeLegacyDeepSeekProviders(const Config* config) {
  if (config == nullptr) return true;
  const std::vector<size_t> legacy = officialLegacyDeepSeekProviders(*config);
  // An existing canonical entry has to be official and agree with each legacy entry. Defaults may
  // differ here, since ensureDeepSeekOfficialProvider leaves the existing entry's default in
  // place.
  if (const ProviderEntry* existing = Provider(*config, kCanonical)) {
    if (!isOfficialDeepSeekEntry(*existing)) return false;
    for (size_t i : legacy) {
      const ProviderEntry* l = &config->Providers[i];
      if (!legacyDeepSeekProviderWideFieldsEqual(l, existing) ||
          !legacyDeepSeekModelFieldsCompatibleIgnoringDefault(l, existing)) {
        return false;
      }
    }
  }
  // The list holds at most two indexes, so comparing with the first covers the pair. Here
  // differing defaults do block the fold, because the merged entry can keep only one. With no
  // legacy entry or just one, the loop does not run.
  for (size_t k = 1; k < legacy.size(); ++k) {
    const ProviderEntry* first = &config->Providers[legacy[0]];
    const ProviderEntry* l = &config->Providers[legacy[k]];
    if (!legacyDeepSeekProviderWideFieldsEqual(l, first) || !legacyDeepSeekModelFieldsCompatible(l, first)) {
      return false;
    }
  }
  return true;
}

void ensureDeepSeekOfficialProvider(Config& config) {
  // An existing "deepseek" entry is left standing, official or not. At most its window is filled
  // in, and no legacy setting is merged into it.
  for (ProviderEntry& p : config.Providers) {
    if (p.Name != kCanonical) continue;
    if (isOfficialDeepSeekEntry(p) && p.ContextWindow < 1) p.ContextWindow = kDeepSeekContextWindow;
    return;
  }
  if (!canCanonicalizeLegacyDeepSeekProviders(&config)) return;
  const ProviderEntry tmpl = canonicalTemplate(config);
  ProviderEntry entry = tmpl;
  const std::vector<size_t> legacyIdx = officialLegacyDeepSeekProviders(config);
  if (!legacyIdx.empty()) {
    std::vector<const ProviderEntry*> legacy;
    // These pointers lead into config.Providers, so that vector must not grow or be reordered
    // until their last use. The push_back at the end comes after it.
    for (size_t i : legacyIdx) legacy.push_back(&config.Providers[i]);
    entry = officialProviderFromLegacy(*legacy.front(), tmpl);
    std::string currency = DeepSeekOfficialPricingCurrency(&config);
    // The currency stored with the first legacy entry picks the price table only when the desktop
    // sets none.
    if (DesktopCurrency(&config).empty() && !legacy.front()->persistedOfficialCurrency.empty()) {
      currency = legacy.front()->persistedOfficialCurrency;
      entry.persistedOfficialCurrency = currency;
    }
    // This has to precede the merge loop, which writes legacy prices over the table; set
    // afterwards, it would wipe them.
    entry.Prices = DeepSeekV4PricesForCurrency(currency);
    for (const ProviderEntry* l : legacy) {
      entry.Models = mergeModelLists(entry.Models, ModelList(*l));
      mergeLegacyDeepSeekModelConfiguration(entry, *l);
    }
    // The first legacy default found in the merged list wins, flash entry before pro. If none
    // fits, the template's default applies.
    std::string def;
    for (const ProviderEntry* l : legacy) {
      const std::string d = Trimmed(l->Default);
      if (!d.empty() && text::ListContains(entry.Models, d)) {
        def = d;
        break;
      }
    }
    entry.Default = def.empty() ? firstKnownModel(entry.Default, entry.Models, kFlashModel) : def;
  }
  if (entry.ContextWindow < 1) entry.ContextWindow = kDeepSeekContextWindow;
  config.Providers.push_back(std::move(entry));
}

bool canonicalizeOfficialDeepSeekSource(Config& config) {
  if (!canCanonicalizeLegacyDeepSeekProviders(&config)) return false;
  const std::vector<size_t> legacy = officialLegacyDeepSeekProviders(config);
  if (legacy.empty()) return false;
  std::set<std::string> folded;
  for (size_t i : legacy) {
    // Entries that already carry a model list are not folded. Testing this before
    // ensureDeepSeekOfficialProvider means that a refusal here leaves the configuration untouched.
    if (!config.Providers[i].Models.empty()) return false;
    folded.insert(config.Providers[i].Name);
  }
  ensureDeepSeekOfficialProvider(config);
  const ProviderEntry* canonical = nullptr;
  for (const ProviderEntry& p : config.Providers) {
    if (p.Name == kCanonical) canonical = &p;
  }
  if (canonical == nullptr || !isOfficialDeepSeekEntry(*canonical)) return false;
  // A copy is needed because canonical points into the vector that is taken apart below.
  ProviderEntry keep = *canonical;
  std::vector<ProviderEntry> out;
  std::optional<size_t> at;
  for (ProviderEntry& p : config.Providers) {
    if (p.Name == kCanonical || folded.contains(p.Name)) {
      // Remembers where the first removed entry stood. Later entries are appended behind that
      // index, so it stays valid: "x", "deepseek-flash", "y", "deepseek-pro" plus the appended
      // "deepseek" gives index 1 and ends as "x", "deepseek", "y".
      if (!at) at = out.size();
      continue;
    }
    out.push_back(std::move(p));
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at.value_or(out.size())), std::move(keep));
  config.Providers = std::move(out);
  foldDesktopProviderAccess(config, folded);
  return true;
}

bool foldLegacyDeepSeekPeers(Config& config) {
  // Since the two legacy entries must also agree with each other below, the block can only come
  // from an existing "deepseek" entry that is not official or conflicts with them. That entry
  // stays in the list.
  if (canCanonicalizeLegacyDeepSeekProviders(&config)) return false;
  const std::vector<size_t> idx = officialLegacyDeepSeekProviders(config);
  if (idx.size() != 2) return false;
  std::vector<const ProviderEntry*> legacy;
  for (size_t i : idx) {
    const ProviderEntry& l = config.Providers[i];
    if (!l.Models.empty() || text::TrimSpace(l.Model).empty()) return false;
    legacy.push_back(&l);
  }
  if (!legacyDeepSeekProviderWideFieldsEqual(legacy[1], legacy[0]) ||
      !legacyDeepSeekModelFieldsCompatible(legacy[1], legacy[0])) {
    return false;
  }
  // The merged entry and the dropped names have to be complete before the loop, which moves from
  // the entries that legacy points at.
  ProviderEntry merged = mergedLegacyDeepSeekEntry(legacy);
  std::set<std::string> dropped;
  for (size_t k = 1; k < legacy.size(); ++k) dropped.insert(legacy[k]->Name);
  const std::string target = merged.Name;
  std::vector<ProviderEntry> out;
  bool placed = false;
  for (ProviderEntry& p : config.Providers) {
    // The merged entry takes the place of the first one: "deepseek-flash", "x", "deepseek-pro"
    // becomes "deepseek-flash", "x", with both models under "deepseek-flash".
    if (p.Name == target && !placed) {
      out.push_back(merged);
      placed = true;
    } else if (!dropped.contains(p.Name)) {
      out.push_back(std::move(p));
    }
  }
  config.Providers = std::move(out);
  foldProviderAccessInto(config, dropped, target);
  return true;
}

std::string retargetDesktopOfficialRef(std::string_view reference, const std::set<std::string>& access) {
  const std::string ref = Trimmed(reference);
  if (ref.empty()) return ref;
  const text::CutResult cut = text::Cut(ref, "/");
  const std::string_view head = cut.before;
  // A bare name and one with only a slash after it both leave this empty and get that name's V4
  // model. "deepseek-pro/m" becomes "deepseek/m".
  const std::string rest = Trimmed(cut.after);
  if (access.contains(std::string(kCanonical))) {
    if (head == kPro) return rest.empty() ? "deepseek/deepseek-v4-pro" : "deepseek/" + rest;
    if (head == kFlash) return rest.empty() ? "deepseek/deepseek-v4-flash" : "deepseek/" + rest;
  }
  return ref;
}

std::string refForFoldedDeepSeek(const Config& config, std::string_view reference) {
  const text::CutResult cut = text::Cut(reference, "/");
  const std::string_view head = cut.before;
  if (head != kFlash && head != kPro) return std::string(reference);
  // While a provider still has this name, the reference resolves by itself and must not be
  // redirected.
  if (Provider(config, head) != nullptr) return std::string(reference);
  const std::string rest = Trimmed(cut.found ? cut.after : reference);
  for (std::string_view name : {kFlash, kPro}) {
    const ProviderEntry* p = Provider(config, name);
    if (p == nullptr) continue;
    const std::vector<std::string> models = ModelList(*p);
    // Two or more models under a legacy name mark an entry that can have absorbed its peer. After
    // such a merge "deepseek-pro/deepseek-v4-pro" becomes "deepseek-flash/deepseek-v4-pro".
    if (models.size() < 2) continue;
    if (rest.empty()) return std::string(name);
    if (text::ListContains(models, rest)) return std::string(name) + "/" + rest;
  }
  if (Provider(config, kCanonical) != nullptr) {
    // The canonical provider is known to exist, so a set with just its name is enough to pass the
    // access test there.
    return retargetDesktopOfficialRef(reference, {std::string(kCanonical)});
  }
  return std::string(reference);
}

void foldDesktopProviderAccess(Config& config, const std::set<std::string>& folded) {
  rewriteAccess(config, folded, kCanonical);
}

void foldProviderAccessInto(Config& config, const std::set<std::string>& folded, std::string_view target) {
  rewriteAccess(config, folded, target);
}

}  // namespace qm::config
