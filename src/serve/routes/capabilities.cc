// The model list's entries: what each configured model can do, and the
// folding of duplicate routes to one endpoint and model.
#include <map>

#include "base/ascii.h"
#include "config/catalog/catalog_capability.h"
#include "config/catalog/catalog_effort.h"
#include "config/model_selection.h"
#include "serve/routes/provider_routes.h"
#include "serve/routes/session_routes.h"
#include "url/url.h"

namespace qm::serve {

// Fills out in two passes. The entry as configured gives vendor, key variable and preset, so these
// are set even when the model can't be resolved; the resolved entry then overwrites them and adds
// the capabilities.
void capabilitiesFor(const config::Config& cfg, const config::ProviderEntry& entry, std::string_view model,
                     modelEntry& out) {
  auto fill = [&out](const config::ProviderEntry& e) {
    out.vendor = vendorOf(e.BaseURL);
    out.keyEnv = e.APIKeyEnv;
    out.preset = !ascii::TrimSpace(e.PresetID).empty();
  };
  fill(entry);
  auto resolved = config::ResolveModel(cfg, entry.Name + "/" + std::string(model));
  // Resolution may land on another provider or model, whose abilities must not be shown under this
  // name, so only an exact match goes on.
  if (!resolved || resolved->Name != entry.Name || resolved->Model != model) return;
  fill(*resolved);
  out.vision = config::EffectiveVision(&*resolved);
  if (auto cap = config::EffortCapabilityForEntry(&*resolved); cap.Configurable) {
    out.efforts = cap.Levels;
    out.effort = cap.Default;
  }
  out.contextWindow = resolved->ContextWindow;
  // A price needs a positive input or output rate; a cache rate alone, with both others 0, shows
  // none.
  if (resolved->Price && (resolved->Price->Input > 0 || resolved->Price->Output > 0)) {
    out.price = modelPrice{resolved->Price->Input, resolved->Price->Output, resolved->Price->CacheHit,
                           resolved->Price->Currency};
  }
}

// Only ref, provider and model are always written. Other fields are left out when empty, false or
// zero, so readers must take a missing key as that value.
nlohmann::ordered_json modelEntryJSON(const modelEntry& e) {
  nlohmann::ordered_json o;
  o["ref"] = e.ref;
  o["provider"] = e.provider;
  o["model"] = e.model;
  if (!e.kind.empty()) o["kind"] = e.kind;
  if (e.active) o["active"] = true;
  if (e.isDefault) o["default"] = true;
  if (!e.vendor.empty()) o["vendor"] = e.vendor;
  if (!e.keyEnv.empty()) o["keyEnv"] = e.keyEnv;
  if (e.preset) o["preset"] = true;
  if (e.vision) o["vision"] = true;
  if (!e.efforts.empty()) o["efforts"] = e.efforts;
  if (!e.effort.empty()) o["effort"] = e.effort;
  if (e.contextWindow != 0) o["contextWindow"] = e.contextWindow;
  if (e.price) {
    nlohmann::ordered_json p = {{"input", e.price->input}, {"output", e.price->output}};
    if (e.price->cacheHit != 0) p["cacheHit"] = e.price->cacheHit;
    if (!e.price->currency.empty()) p["currency"] = e.price->currency;
    o["price"] = std::move(p);
  }
  return o;
}

// The base URL is lower-cased and loses its trailing slashes, so "Host/V1//" and "host/v1" give
// one key. The model name keeps its case.
modelRoute modelRouteFor(const config::ProviderEntry& p, std::string_view model, size_t chat_models) {
  std::string base = ascii::ToLower(p.BaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string key = base;
  // The zero byte keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would
  // share a key.
  key.push_back('\0');
  key += model;
  return {std::move(key), chat_models == 1};
}

// Routes match entries by index, and entries past the end of routes are kept as they are.
std::vector<modelEntry> collapseModelRoutes(std::vector<modelEntry> entries, const std::vector<modelRoute>& routes) {
  if (routes.empty()) return entries;
  std::map<std::string, size_t> keeper;
  for (size_t i = 0; i < routes.size() && i < entries.size(); ++i) {
    auto [it, fresh] = keeper.try_emplace(routes[i].key, i);
    if (fresh) continue;
    size_t k = it->second;
    // Active is compared first, then default, then solo, and a full tie keeps the earlier entry.
    // An active entry thus beats an inactive default one.
    if (entries[i].active != entries[k].active) {
      if (entries[i].active) it->second = i;
    } else if (entries[i].isDefault != entries[k].isDefault) {
      if (entries[i].isDefault) it->second = i;
    } else if (routes[i].solo && !routes[k].solo) {
      it->second = i;
    }
  }
  std::vector<modelEntry> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The first loop put each of these keys in the map, so the lookup adds nothing. Survivors keep
    // their relative order.
    if (i < routes.size() && keeper[routes[i].key] != i) continue;
    out.push_back(std::move(entries[i]));
  }
  return out;
}

}  // namespace qm::serve
