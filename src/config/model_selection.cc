#include "config/model_selection.h"

#include <algorithm>

#include "text/strings.h"

namespace qm::config {
namespace {

void applyModelOverride(ProviderEntry& e, std::string_view model) {
  if (e.ModelOverrides.empty()) return;
  const std::string_view name = text::TrimSpace(model);
  if (name.empty()) return;
  const ProviderModelOverride* found = nullptr;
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
  if (!o.DefaultEffort.empty() || o.SupportedEfforts) e.DefaultEffort = o.DefaultEffort;
  if (o.Vision) e.visionOverride = o.Vision;
  if (o.ContextWindow > 0) e.ContextWindow = o.ContextWindow;
  if (o.MaxOutputTokens != 0) e.MaxOutputTokens = o.MaxOutputTokens;
}

ProviderEntry resolvedCopy(const ProviderEntry& entry, const std::string& model) {
  ProviderEntry out = entry;
  out.Model = model;
  out.Price = PriceForModel(entry, model);
  applyModelOverride(out, model);
  return out;
}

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
  if (!entry.Default.empty()) return entry.Default;
  auto list = ModelList(entry);
  return list.empty() ? std::string() : list.front();
}

bool HasModel(const ProviderEntry& entry, std::string_view model) {
  const auto list = ModelList(entry);
  return std::find(list.begin(), list.end(), model) != list.end();
}

std::optional<Pricing> PriceForModel(const ProviderEntry& entry, std::string_view model) {
  if (auto it = entry.Prices.find(std::string(text::TrimSpace(model))); it != entry.Prices.end()) return it->second;
  return entry.Price;
}

std::optional<ProviderEntry> ResolveModel(const Config& config, std::string_view ref) {
  if (ref.empty()) return std::nullopt;
  if (const size_t slash = ref.find('/'); slash != std::string_view::npos) {
    const ProviderEntry* p = Provider(config, ref.substr(0, slash));
    const std::string model(ref.substr(slash + 1));
    if (p != nullptr && HasModel(*p, model)) return resolvedCopy(*p, model);
  }
  if (const ProviderEntry* p = Provider(config, ref)) return resolvedCopy(*p, DefaultModel(*p));
  for (const ProviderEntry& p : config.Providers) {
    if (HasModel(p, ref)) return resolvedCopy(p, std::string(ref));
  }
  return std::nullopt;
}

}  // namespace qm::config
