#include "config/edit/mutate.h"

#include <algorithm>
#include <cmath>

#include "config/catalog/catalog_billing.h"
#include "config/catalog/catalog_effort_input.h"
#include "config/credentials.h"
#include "config/edit/setter_internal.h"
#include "config/migrate_provider.h"
#include "config/model_selection.h"
#include "netclient/proxy.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::config {

namespace {

std::string normSetting(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

Result<> refuse(Error err) { return std::unexpected(std::move(err)); }

// The proxy builder's message names a bad proxy_url by quoting it; a
// password written into that URL is masked there.
std::string withoutURLPassword(std::string message, std::string_view rawURL) {
  const std::string url = text::Trimmed(rawURL);
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return message;
  const size_t at = url.rfind('@');
  const size_t colon = url.find(':', scheme + 3);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return message;
  const std::string masked = url.substr(0, colon + 1) + "••••" + url.substr(at);
  for (size_t pos = message.find(url); pos != std::string::npos; pos = message.find(url, pos + masked.size())) {
    message.replace(pos, url.size(), masked);
  }
  // Quoting escapes nothing in a URL a parser got far enough to reject, but
  // a password is never left behind whatever the message's form.
  const std::string password = url.substr(colon + 1, at - colon - 1);
  if (!password.empty()) {
    for (size_t pos = message.find(password); pos != std::string::npos; pos = message.find(password, pos)) {
      message.replace(pos, password.size(), "••••");
    }
  }
  return message;
}

}  // namespace

// ---- default model ----

bool ModelRefSelectable(const Config& config, std::string_view ref, const std::vector<std::string>& catalog) {
  const std::string want = text::Trimmed(ref);
  if (want.empty()) return false;
  if (ResolveModel(config, want)) return true;
  return std::any_of(catalog.begin(), catalog.end(), [&](const std::string& c) { return text::TrimSpace(c) == want; });
}

Result<> SetDefaultModel(Config& config, std::string_view ref, const std::vector<std::string>& catalog) {
  const std::string want = text::Trimmed(ref);
  if (want.empty()) return refuse(Error::New("set default: empty name"));
  if (!ModelRefSelectable(config, want, catalog)) {
    return refuse(text::GoErrorf("set default: no such model %q (configured: %s)", want, config.providerNames()));
  }
  config.DefaultModel = want;
  return {};
}

// ---- settings ----

Result<> SetAutoPlan(Config& config, std::string_view mode) {
  if (normSetting(mode) != "off") {
    return refuse(Error::New("automatic plan mode has been retired; use Plan Mode explicitly"));
  }
  config.Agent.AutoPlan = "off";
  config.Agent.AutoPlanClassifier.clear();
  return {};
}

Result<> SetUIShortcutLayout(Config& config, std::string_view layout) {
  return setEnumSetting(config.UI.ShortcutLayout, layout,
                        {{"", "classic"}, {"classic", "classic"}, {"default", "classic"}, {"legacy", "classic"},
                         {"off", "classic"}, {"desktop", "desktop"}, {"dual", "desktop"}, {"dual-axis", "desktop"},
                         {"dual_axis", "desktop"}},
                        "shortcut_layout %q: must be classic|desktop");
}

Result<> SetLanguage(Config& config, std::string_view lang) {
  QM_TRY(setEnumSetting(config.Language, lang, {{"", ""}, {"auto", ""}, {"en", "en"}, {"zh", "zh"}},
                        "language %q: must be auto|en|zh"));
  ApplyDeepSeekOfficialDefaultPricing(config);
  return {};
}

Result<> SetReasoningLanguage(Config& config, std::string_view lang) {
  return setEnumSetting(config.Agent.ReasoningLanguage, lang,
                        {{"zh", "zh"},
                         {"cn", "zh"},
                         {"chinese", "zh"},
                         {"中文", "zh"},
                         {"en", "en"},
                         {"english", "en"},
                         {"", ""},
                         {"auto", ""},
                         {"model", ""},
                         {"detect", ""},
                         {"follow", ""},
                         {"default", ""},
                         {"provider", ""},
                         {"conversation", ""},
                         {"model-default", ""},
                         {"model_default", ""}},
                        "reasoning language %q: must be auto|zh|en");
}

Result<> SetCLIUpdateChannel(Config& config, std::string_view channel) {
  // Only the official release channel exists: the former names clear the key.
  return setEnumSetting(config.CLI.UpdateChannel, channel,
                        {{"", ""}, {"stable", ""}, {"beta", ""}, {"next", ""}, {"canary", ""}, {"preview", ""}},
                        "CLI update channel %q is unsupported; Quillmot now uses the official release channel");
}

void SetColdResumePrune(Config& config, bool on) { config.Agent.ColdResumePrune = on; }

Result<> SetCompactRatio(Config& config, double ratio) {
  if (!std::isfinite(ratio) || ratio <= 0 || ratio >= 1) {
    return refuse(text::GoErrorf("compact ratio %v: must be a fraction of the window, above 0 and below 1", ratio));
  }
  config.Agent.CompactRatio = ratio;
  return {};
}

Result<> SetCLITelemetryMode(Config& config, std::string_view mode) {
  return setEnumSetting(config.Telemetry.CLIMetrics, mode, {{"", "auto"}, {"auto", "auto"}, {"on", "on"}, {"off", "off"}},
                        "cli_metrics %q: must be auto|on|off");
}

void SetShowReasoning(Config& config, bool on) { config.UI.ShowReasoning = on; }

Result<> SetNetwork(Config& config, std::string_view mode, std::string_view proxyURL, std::string_view noProxy,
                    std::string_view proxyType, std::string_view server, int64_t port, std::string_view username,
                    std::string_view password) {
  NetworkConfig& n = config.Network;
  n.ProxyMode = netclient::NormalizeMode(mode);
  n.ProxyURL = text::Trimmed(proxyURL);
  n.NoProxy = text::Trimmed(noProxy);
  n.Proxy.Type = normSetting(proxyType);
  n.Proxy.Server = text::Trimmed(server);
  n.Proxy.Port = port;
  n.Proxy.Username = text::Trimmed(username);
  // Kept exactly as given: it may be a ${VAR} reference, expanded only when
  // the proxy is built.
  n.Proxy.Password = std::string(password);
  if (auto built = netclient::ProxyFunc(config.NetworkProxySpec()); !built) {
    std::string message = withoutURLPassword(built.error().Message(), n.ProxyURL);
    message = withoutURLPassword(std::move(message), config.expandVarsFor("network.proxy_url", n.ProxyURL));
    return refuse(Error::New(std::move(message)));
  }
  return {};
}

// ---- providers ----

Result<> validateProvider(const ProviderEntry& e) {
  if (text::TrimSpace(e.Name).empty()) return refuse(Error::New("provider: name is required"));
  if (text::TrimSpace(e.Kind).empty()) return refuse(text::GoErrorf("provider %q: kind is required", e.Name));
  if (text::TrimSpace(e.BaseURL).empty()) return refuse(text::GoErrorf("provider %q: base_url is required", e.Name));
  if (!providerHasAnyModel(e)) return refuse(text::GoErrorf("provider %q: model is required", e.Name));
  if (!text::TrimSpace(e.APIKeyEnv).empty() && !IsValidCredentialKey(e.APIKeyEnv)) {
    return refuse(text::GoErrorf("provider %q: api_key_env %q is not a valid environment variable name", e.Name,
                                 e.APIKeyEnv));
  }
  return {};
}

Result<> UpsertProvider(Config& config, ProviderEntry entry) {
  normalizeProviderEffortFields(&entry);
  QM_TRY(validateProvider(entry));
  if (ProviderEntry* existing = Provider(config, entry.Name)) {
    *existing = std::move(entry);
  } else {
    config.Providers.push_back(std::move(entry));
  }
  return {};
}

Result<> UpsertProviderPreservingRuntime(Config& config, ProviderEntry entry) {
  if (const ProviderEntry* old = Provider(config, entry.Name)) {
    entry.persistedOfficialCurrency = old->persistedOfficialCurrency;
    // A key resolved for another variable is not this entry's key.
    if (text::TrimSpace(old->APIKeyEnv) == text::TrimSpace(entry.APIKeyEnv)) {
      entry.resolvedAPIKey = old->resolvedAPIKey;
      entry.resolvedSource = old->resolvedSource;
      entry.visionOverride = old->visionOverride;
    }
  }
  return UpsertProvider(config, std::move(entry));
}

Result<> SetProviderEffort(Config& config, std::string_view provider, std::string_view level) {
  ProviderEntry* p = Provider(config, provider);
  if (!p) return refuse(text::GoErrorf("set provider effort: no provider %q", std::string(provider)));
  const std::string v = normSetting(level);
  p->Effort = v == "auto" || v == "off" ? std::string() : v;
  return {};
}

bool ModelRefsProvider(std::string_view ref, std::string_view name) {
  const std::string_view r = text::TrimSpace(ref), n = text::TrimSpace(name);
  if (r.empty() || n.empty()) return false;
  if (r == n) return true;
  const size_t slash = r.find('/');
  return slash != std::string_view::npos && r.substr(0, slash) == n;
}

bool modelRefTargetsProvider(const Config& config, std::string_view ref, std::string_view name) {
  if (ModelRefsProvider(ref, name)) return true;
  auto entry = ResolveModel(config, ref);
  return entry && entry->Name == name;
}

std::string providerRemovalFallback(const Config& config, std::string_view name) {
  for (const ProviderEntry& p : config.Providers) {
    if (p.Name == name || !Configured(&p)) continue;
    if (!p.Models.empty() || !p.Model.empty()) return p.Name;
  }
  return "";
}

Result<> RemoveProvider(Config& config, std::string_view rawName) {
  const std::string name = text::Trimmed(rawName);
  auto it = std::find_if(config.Providers.begin(), config.Providers.end(),
                         [&](const ProviderEntry& p) { return p.Name == name; });
  if (it == config.Providers.end()) return refuse(text::GoErrorf("remove provider: no provider %q", name));
  AgentConfig& agent = config.Agent;
  const bool defaultHit = modelRefTargetsProvider(config, config.DefaultModel, name);
  const bool plannerHit = modelRefTargetsProvider(config, agent.PlannerModel, name);
  const bool subagentHit = modelRefTargetsProvider(config, agent.SubagentModel, name);
  std::vector<std::string> roles;
  for (const auto& [role, ref] : agent.SubagentModels) {
    if (modelRefTargetsProvider(config, ref, name)) roles.push_back(role);
  }
  std::string fallback;
  if (defaultHit || plannerHit || subagentHit || !roles.empty()) fallback = providerRemovalFallback(config, name);
  if (defaultHit && fallback.empty()) {
    return refuse(text::GoErrorf(
        "remove provider: %q is referenced by default_model and no other configured provider exists", name));
  }
  config.Providers.erase(it);
  if (defaultHit) config.DefaultModel = fallback;
  if (plannerHit) agent.PlannerModel = fallback;
  if (subagentHit) agent.SubagentModel = fallback;
  for (const std::string& role : roles) {
    if (fallback.empty()) {
      agent.SubagentModels.erase(role);
    } else {
      agent.SubagentModels[role] = fallback;
    }
  }
  return {};
}

}  // namespace qm::config
