#include "config/catalog/catalog_mimo.h"

#include <algorithm>

#include "config/catalog/catalog_billing.h"
#include "config/catalog/catalog_deepseek.h"
#include "config/catalog/catalog_fold.h"
#include "config/catalog/catalog_hosts.h"
#include "text/strings.h"

namespace qm::config {
namespace {

constexpr int64_t kMimoCatalogWindow = 1048576;
constexpr int64_t kMimoSingleModelWindow = 1000000;

std::string endpoint(std::string_view host) { return "https://" + std::string(host) + "/v1"; }

struct MimoCatalog {
  std::vector<std::string> models;
  std::vector<std::string> vision;
  std::string preferredDefault;
};

const MimoCatalog* catalogForHost(std::string_view baseURL) {
  static const MimoCatalog api = {
      {"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"}, {"mimo-v2.5", "mimo-v2-omni"}, "mimo-v2.5-pro"};
  static const MimoCatalog tokenPlan = {{"mimo-v2.5-pro", "mimo-v2.5"}, {"mimo-v2.5"}, "mimo-v2.5-pro"};
  const std::string host = officialProviderHost(baseURL);
  if (host == kMiMoAPIHost) return &api;
  if (host == kMiMoTokenPlanHostCN) return &tokenPlan;
  return nullptr;
}

ProviderEntry mimoBase(std::string name, std::string_view host) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "openai";
  e.BaseURL = endpoint(host);
  e.APIKeyEnv = "MIMO_API_KEY";
  e.NoProxy = true;
  return e;
}

}  // namespace

std::string legacyMimoProviderName(std::string_view name) {
  const std::string_view n = text::TrimSpace(name);
  for (std::string_view legacy :
       {"mimo", "mimo-api", "mimo-pro", "mimo-flash", "xiaomi-mimo", "xiaomi_mimo", "mimo-token-plan"}) {
    if (n == legacy) return std::string(n);
  }
  return "";
}

std::string legacyMimoProviderNameForRef(std::string_view reference) {
  const std::string_view ref = text::TrimSpace(reference);
  if (ref.empty()) return "";
  const text::CutResult cut = text::Cut(ref, "/");
  if (std::string name = legacyMimoProviderName(cut.before); !name.empty()) return name;
  if (cut.found) return "";
  if (ref == "mimo-v2.5") return "mimo-flash";
  if (ref == "mimo-v2-omni") return "mimo-api";
  if (ref == "mimo-v2.5-pro") return "mimo-pro";
  return "";
}

ProviderEntry legacyMimoCustomProvider(std::string_view name) {
  const std::string n(text::TrimSpace(name));
  if (n == "mimo" || n == "mimo-api" || n == "xiaomi-mimo" || n == "xiaomi_mimo") {
    ProviderEntry e = mimoBase(n, kMiMoAPIHost);
    e.Models = {"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"};
    e.Default = "mimo-v2.5-pro";
    e.ContextWindow = kMimoCatalogWindow;
    e.VisionModels = std::vector<std::string>{"mimo-v2.5", "mimo-v2-omni"};
    e.Prices = mimoDomesticPrices(e.Models);
    return e;
  }
  if (n == "mimo-token-plan") {
    ProviderEntry e = mimoBase(n, kMiMoTokenPlanHostCN);
    e.Models = {"mimo-v2.5-pro", "mimo-v2.5"};
    e.Default = "mimo-v2.5-pro";
    e.ContextWindow = kMimoCatalogWindow;
    e.VisionModels = std::vector<std::string>{"mimo-v2.5"};
    e.Prices = mimoDomesticPrices(e.Models);
    return e;
  }
  if (n == "mimo-flash") {
    ProviderEntry e = mimoBase(n, kMiMoTokenPlanHostCN);
    e.Model = "mimo-v2.5";
    e.ContextWindow = kMimoSingleModelWindow;
    e.Price = Pricing{0.02, 1, 2, "¥"};
    return e;
  }
  ProviderEntry e = mimoBase("mimo-pro", kMiMoTokenPlanHostCN);
  e.Model = "mimo-v2.5-pro";
  e.ContextWindow = kMimoSingleModelWindow;
  e.Price = Pricing{0.025, 3, 6, "¥"};
  return e;
}

bool normalizeLegacyMimoCustomProviders(Config& config) {
  std::vector<std::string> refs = {config.DefaultModel, config.Bot.Model, config.Agent.PlannerModel,
                                   config.Agent.SubagentModel, config.Agent.VisionModel};
  for (const auto& kv : config.Agent.SubagentModels) refs.push_back(kv.second);
  for (const BotConnectionConfig& c : config.Bot.Connections) refs.push_back(c.Model);
  if (config.Desktop.ProviderAccess) {
    refs.insert(refs.end(), config.Desktop.ProviderAccess->begin(), config.Desktop.ProviderAccess->end());
  }
  return normalizeLegacyMimoCustomProvidersForRefs(config, refs);
}

bool normalizeLegacyMimoCustomProvidersForRefs(Config& config, const std::vector<std::string>& references) {
  std::vector<std::string> needed;
  for (const std::string& ref : references) {
    std::string name = legacyMimoProviderNameForRef(ref);
    if (name.empty() || std::find(needed.begin(), needed.end(), name) != needed.end()) continue;
    needed.push_back(std::move(name));
  }
  bool changed = normalizeLegacyMimoProviderCatalogs(config);
  for (const std::string& name : needed) {
    const bool exists = std::any_of(config.Providers.begin(), config.Providers.end(),
                                    [&](const ProviderEntry& p) { return p.Name == name; });
    if (exists) continue;
    config.Providers.push_back(legacyMimoCustomProvider(name));
    changed = true;
  }
  changed = normalizeLegacyMimoProviderCatalogs(config) || changed;
  return changed;
}

bool normalizeLegacyMimoProviderCatalogs(Config& config) {
  bool changed = false;
  for (ProviderEntry& e : config.Providers) {
    if (legacyMimoProviderName(e.Name).empty() || !e.Models.empty()) continue;
    const MimoCatalog* cat = catalogForHost(e.BaseURL);
    if (cat == nullptr) continue;
    changed = applyLegacyMimoCatalog(e, cat->models, cat->vision, cat->preferredDefault) || changed;
  }
  return changed;
}

bool applyLegacyMimoCatalog(ProviderEntry& e, const std::vector<std::string>& catalog,
                            const std::vector<std::string>& visionModels, std::string_view preferredDefault) {
  if (catalog.empty()) return false;
  const ProviderEntry before = e;
  std::string wanted(text::TrimSpace(e.Default));
  if (wanted.empty()) wanted = std::string(text::TrimSpace(e.Model));
  std::vector<std::string> own = e.Models;
  if (own.empty() && !e.Model.empty()) own.push_back(e.Model);
  e.Models = mergeModelLists(catalog, own);
  e.Model = e.Models.front();
  e.Default = firstKnownModel(wanted, e.Models, preferredDefault);
  e.VisionModels = mergeModelLists(visionModels, e.VisionModelList());
  if (e.ContextWindow <= 0) e.ContextWindow = kMimoCatalogWindow;
  e.NoProxy = true;
  const std::map<std::string, Pricing> domestic = mimoDomesticPrices(catalog);
  if (!e.Prices.empty()) {
    for (const auto& [model, price] : domestic) e.Prices.try_emplace(model, price);
  } else {
    e.Prices = domestic;
  }
  return e.Models != before.Models || e.VisionModels != before.VisionModels || e.Default != before.Default ||
         e.Model != before.Model || e.ContextWindow != before.ContextWindow || e.NoProxy != before.NoProxy ||
         e.Prices.size() != before.Prices.size();
}

}  // namespace qm::config
