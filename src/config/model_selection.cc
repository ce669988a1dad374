/*
 * Turns a model reference into a provider entry ready for use and picks the model of a new
 * session. ResolveModel is the centre: it rewrites older references, finds the provider and model,
 * and returns a copy with price, override and capabilities applied. The fallback and new-session
 * choices and Validate build on it, and ask Configured whether the provider found can be used.
 * Configured in turn joins two questions, whether a key is required and whether one is there.
 */
#include "config/model_selection.h"

#include <algorithm>

#include "config/catalog/catalog_access.h"
#include "config/catalog/catalog_capability.h"
#include "config/catalog/catalog_deepseek.h"
#include "config/catalog/catalog_fold.h"
#include "config/catalog/catalog_hosts.h"
#include "config/credential_resolve.h"
#include "config/credential_source.h"
#include "config/credentials.h"
#include "platform/env.h"
#include "text/quote.h"
#include "text/strings.h"
#include "url/net.h"
#include "url/url.h"

namespace qm::config {
namespace {

void applyModelOverride(ProviderEntry& e, std::string_view model) {
  if (e.ModelOverrides.empty()) return;
  const std::string_view name = text::TrimSpace(model);
  if (name.empty()) return;
  const ProviderModelOverride* found = nullptr;
  // An exact key beats one that matches only after trimming and ignoring case.
  if (auto it = e.ModelOverrides.find(std::string(name)); it != e.ModelOverrides.end()) {
    found = &it->second;
  } else {
    // Several keys may fold to the same name; the first in key order wins.
    for (const auto& [k, v] : e.ModelOverrides) {
      if (text::EqualFold(text::TrimSpace(k), name)) {
        found = &v;
        break;
      }
    }
  }
  if (found == nullptr) return;
  const ProviderModelOverride o = *found;
  if (!o.ReasoningProtocol.empty()) e.ReasoningProtocol = o.ReasoningProtocol;
  if (o.SupportedEfforts) e.SupportedEfforts = *o.SupportedEfforts;
  // A new effort list replaces the default as well, even with an empty one, since the old default
  // may not be in the new list. A default of "high" with an override list of {"low"} ends up
  // empty.
  if (!o.DefaultEffort.empty() || o.SupportedEfforts) e.DefaultEffort = o.DefaultEffort;
  if (o.Vision) e.visionOverride = o.Vision;
  if (o.ContextWindow > 0) e.ContextWindow = o.ContextWindow;
  // Any value other than zero is taken here, while the context window must be above zero to count.
  if (o.MaxOutputTokens != 0) e.MaxOutputTokens = o.MaxOutputTokens;
}

ProviderEntry resolvedCopy(const ProviderEntry& entry, const std::string& model) {
  ProviderEntry out = entry;
  out.Model = model;
  // The price goes in before the override and the capabilities run last, so they work on the entry
  // with its override already applied.
  out.Price = PriceForModel(entry, model);
  applyModelOverride(out, model);
  applyModelCapabilities(&out);
  return out;
}

std::string providerModelRef(const ProviderEntry& e) { return e.Name + "/" + e.Model; }

}  // namespace

ProviderEntry* Provider(Config& config, std::string_view name) {
  for (ProviderEntry& p : config.Providers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

const ProviderEntry* Provider(const Config& config, std::string_view name) {
  for (const ProviderEntry& p : config.Providers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

std::vector<std::string> ModelList(const ProviderEntry& entry) {
  if (!entry.Models.empty()) return entry.Models;
  if (!entry.Model.empty()) return {entry.Model};
  return {};
}

std::string DefaultModel(const ProviderEntry& entry) {
  // An explicit default is returned as written, without checking that ModelList contains it.
  if (!entry.Default.empty()) return entry.Default;
  auto list = ModelList(entry);
  return list.empty() ? std::string() : list.front();
}

bool HasModel(const ProviderEntry& entry, std::string_view model) {
  const auto list = ModelList(entry);
  return std::find(list.begin(), list.end(), model) != list.end();
}

std::optional<Pricing> PriceForModel(const ProviderEntry& entry, std::string_view model) {
  // The model is trimmed for the lookup, but the match is otherwise exact. Without a price of its
  // own, a model takes the entry's general price.
  if (auto it = entry.Prices.find(std::string(text::TrimSpace(model))); it != entry.Prices.end()) return it->second;
  return entry.Price;
}

std::optional<ProviderEntry> ResolveModel(const Config& config, std::string_view refIn) {
  if (refIn.empty()) return std::nullopt;
  std::string ref(refIn);
  if (config.Desktop.ProviderAccess) {
    std::set<std::string> access = desktopProviderAccessMap(*config.Desktop.ProviderAccess);
    if (!access.empty()) {
      // Only the local set loses the name; the configured access list stays as it is.
      if (access.contains("deepseek") && !canCanonicalizeLegacyDeepSeekProviders(&config)) access.erase("deepseek");
      ref = retargetDesktopOfficialRef(ref, access);
    }
  }
  ref = refForFoldedDeepSeek(config, ref);
  if (ref.empty()) return std::nullopt;

  // The split is at the first slash, so "gw/vendor/model-x" means model "vendor/model-x" of
  // provider "gw". When the part before the slash is no provider with that model, the whole text
  // goes on to the steps below. That is how a bare "vendor/model-x" is still found.
  if (const size_t slash = ref.find('/'); slash != std::string::npos) {
    const ProviderEntry* p = Provider(config, std::string_view(ref).substr(0, slash));
    const std::string model = ref.substr(slash + 1);
    if (p != nullptr && HasModel(*p, model)) return resolvedCopy(*p, model);
  }
  // A provider name is tried before a bare model name, so a provider called "m" hides a model "m"
  // of another provider.
  if (const ProviderEntry* p = Provider(config, ref)) return resolvedCopy(*p, DefaultModel(*p));
  // The order of the providers decides: when "a" and "b" both list "m", the reference "m" gives
  // a's entry.
  for (const ProviderEntry& p : config.Providers) {
    if (HasModel(p, ref)) return resolvedCopy(p, ref);
  }
  return std::nullopt;
}

std::optional<ModelChoice> ResolveModelWithFallback(const Config& config, std::string_view refIn) {
  const std::string ref(text::TrimSpace(refIn));
  if (!ref.empty()) {
    // A reference that resolves is returned even if its provider lacks a key. Only the fallbacks
    // below have to be configured.
    if (auto e = ResolveModel(config, ref)) return ModelChoice{providerModelRef(*e), false};
  }
  // A default equal to ref has just failed to resolve, so it is not tried again.
  if (ref != config.DefaultModel && !config.DefaultModel.empty()) {
    if (auto e = ResolveModel(config, config.DefaultModel); e && Configured(&*e)) {
      return ModelChoice{providerModelRef(*e), true};
    }
  }
  for (const ProviderEntry& p : config.Providers) {
    if (!ModelList(p).empty() && Configured(&p)) return ModelChoice{p.Name + "/" + DefaultModel(p), true};
  }
  return std::nullopt;
}

// Candidates rank as follows: a configured default that is admitted and looks like a chat model, a
// configured provider's chat model, the same kind of default without its key, and last the first
// unconfigured candidate. Under Keep, a default that does not resolve is returned at once.
std::optional<ModelChoice> resolveNewSessionChatModel(const Config* config,
                                                      const std::function<bool(std::string_view)>& admits,
                                                      UnresolvedDefault rule) {
  if (config == nullptr) return std::nullopt;
  const auto admitted = [&](std::string_view name) { return !admits || admits(name); };
  std::optional<std::string> kept;
  const std::string d(text::TrimSpace(config->DefaultModel));
  if (!d.empty()) {
    if (auto e = ResolveModel(*config, d)) {
      if (admitted(e->Name) && IsLikelyChatModel(e->Model)) {
        if (Configured(&*e)) return ModelChoice{d, false};
        kept = d;  // the last resort
      }
    } else if (rule == UnresolvedDefault::Keep) {
      // Returned without asking admits, since no provider was found whose name could be tested.
      return ModelChoice{d, false};
    }
  }
  std::optional<std::string> unconfigured;
  for (const ProviderEntry& p : config->Providers) {
    if (!admitted(p.Name)) continue;
    const std::vector<std::string> chat = ChatModelList(p);
    if (chat.empty()) continue;
    const std::string def = DefaultModel(p);
    // The provider's own default is used only if it is a chat model, else the first chat model
    // stands in. With models "whisper-1" and "chat-model" the pick is "chat-model".
    const std::string pick = std::find(chat.begin(), chat.end(), def) != chat.end() ? def : chat.front();
    const std::string candidate = p.Name + "/" + pick;
    if (Configured(&p)) return ModelChoice{candidate, true};
    if (!unconfigured) unconfigured = candidate;
  }
  if (kept) return ModelChoice{*kept, false};
  if (unconfigured) return ModelChoice{*unconfigured, true};
  return std::nullopt;
}

std::optional<ModelChoice> ResolveNewSessionChatModel(const Config* config) {
  return resolveNewSessionChatModel(config, nullptr, UnresolvedDefault::Keep);
}

std::optional<ModelChoice> ResolveDesktopNewSessionModel(const Config* config) {
  if (config == nullptr) return std::nullopt;
  // Left empty when no access list is set, and an empty function admits every provider.
  std::function<bool(std::string_view)> admits;
  if (config->Desktop.ProviderAccess) {
    // A list that is set but empty admits no provider.
    admits = [access = desktopProviderAccessMap(*config->Desktop.ProviderAccess)](std::string_view name) {
      return access.contains(std::string(text::TrimSpace(name)));
    };
  }
  return resolveNewSessionChatModel(config, admits, UnresolvedDefault::Drop);
}

bool providerBaseURLAllowsMissingAPIKey(std::string_view baseURL) {
  std::string host = url::HostOf(baseURL);
  // An IPv6 host may come in brackets, which have to go before parsing: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // Names are not looked up. "10.0.0.1.example" is not an address, so it counts as remote although
  // it begins like a private one.
  auto ip = url::ParseIP(host);
  if (!ip) return false;
  return ip->IsLoopback() || ip->IsPrivate() || ip->IsLinkLocalUnicast();
}

// An entry that names a key variable needs the key unless its endpoint is local. An entry that
// names none needs a key only on one of the listed official hosts, so a custom gateway without
// api_key_env passes.
bool RequiresAPIKey(const ProviderEntry* e) {
  if (e == nullptr) return false;
  if (!text::TrimSpace(e->APIKeyEnv).empty()) return !providerBaseURLAllowsMissingAPIKey(e->BaseURL);
  // Official vendor endpoints never serve without a key.
  static const std::string_view official[] = {kOpenAIAPIHost, kDeepSeekAPIHost, kMiniMaxCNAPIHost, kMiMoAPIHost,
                                              kMiMoTokenPlanHostCN};
  const std::string host = officialProviderHost(e->BaseURL);
  return !host.empty() && std::find(std::begin(official), std::end(official), host) != std::end(official);
}

std::string APIKey(const ProviderEntry* e) {
  if (e == nullptr) return "";
  if (!e->resolvedAPIKey.empty()) return e->resolvedAPIKey;
  if (e->APIKeyEnv.empty()) return "";
  if (auto stored = storedCredentialValue(e->APIKeyEnv); stored && !stored->value.empty()) return stored->value;
  return "";
}

void ResolveAPIKeyFromProcessEnvForProbe(ProviderEntry& e) {
  const std::string_view name = text::TrimSpace(e.APIKeyEnv);
  if (name.empty()) return;
  const std::string value(text::TrimSpace(platform::Getenv(name)));
  if (value.empty()) return;
  // APIKey looks at this field first, so for this entry the environment's value now goes before a
  // stored one. A blank variable returns earlier and leaves the entry as it was.
  e.resolvedAPIKey = value;
  e.resolvedSource = CredentialSource{"environment", "", "setup prompt"};
}

std::string APIKeySourceLabel(const ProviderEntry* e) {
  if (e == nullptr || text::TrimSpace(e->APIKeyEnv).empty()) return "";
  if (!e->resolvedAPIKey.empty()) {
    return credentialSourceLabel(e->resolvedSource.Kind, e->resolvedSource.Path, e->resolvedSource.Label);
  }
  const CredentialResolution r = ResolveCredentialForRootGlobalFirst(".", e->APIKeyEnv);
  if (!r.Set) return "";
  return credentialSourceLabel(r.Source.Kind, r.Source.Path, r.Source.Label);
}

// The null test has to come first, because RequiresAPIKey answers false for null and a missing
// entry would otherwise count as configured.
bool Configured(const ProviderEntry* e) { return e != nullptr && (!RequiresAPIKey(e) || !APIKey(e).empty()); }

Result<> Validate(const Config& config, std::string_view ref) {
  const std::string q = text::Quote(ref);
  auto e = ResolveModel(config, ref);
  if (!e) return Failf("unknown model {} (configured: {})", q, config.providerNames());
  if (e->Kind.empty()) return Failf("provider {}: kind is required", q);
  if (e->BaseURL.empty()) return Failf("provider {}: base_url is required", q);
  // The name's form is checked before the key is looked up, so a model name typed here by mistake
  // gets this hint and not "missing env".
  if (!text::TrimSpace(e->APIKeyEnv).empty() && !IsValidCredentialKey(e->APIKeyEnv)) {
    return Failf("provider {}: api_key_env {} is invalid; use letters, numbers, and underscores, not a model name", q,
                 text::Quote(e->APIKeyEnv));
  }
  if (RequiresAPIKey(&*e) && APIKey(&*e).empty()) return Failf("provider {}: missing env {}", q, e->APIKeyEnv);
  return Ok();
}

}  // namespace qm::config
