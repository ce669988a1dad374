/*
 * Decodes the config files one at a time and folds their entries into single lists, then repairs
 * and completes the provider entries of an already built Config. The three merge functions share
 * forEachFile, which hands the visitor a separate record per file, so entries can be moved out of
 * it; a stat or decode error ends the merge without a partial result. isUserConfigPath decides
 * whether an entry counts as the user's or the project's, and for providers that scope outranks
 * file order. The backfill functions change the Config in place and put prices, defaults or an
 * entry where none is set.
 */
#include "config/merge.h"

#include <algorithm>
#include <functional>

#include "config/catalog/catalog_deepseek.h"
#include "config/config_paths.h"
#include "config/decode.h"
#include "config/edit_lock.h"
#include "config/plugin_command.h"
#include "text/strings.h"

namespace qm::config {
namespace {

using text::Trimmed;

// Each file decoded alone onto an empty record; missing files are skipped.
Result<> forEachFile(const std::vector<std::string>& files,
                     const std::function<void(const std::string&, Config&, const Metadata&)>& visit) {
  for (const std::string& path : files) {
    auto st = statConfigPath(path);
    if (!st) return Fail(Wrap(st.error(), "config {}", path));
    if (!st->exists) continue;
    Config decoded;
    Metadata md;
    if (auto r = decodeTOMLFile(path, decoded, &md); !r) return Fail(Wrap(r.error(), "config {}", path));
    visit(path, decoded, md);
  }
  return {};
}

// The first source that normalizes to a non-empty currency wins: the entry's own setting, then the
// persisted one, then USD. Callers so never get an empty currency.
std::string billingCurrencyOf(const ProviderEntry& p) {
  std::string c = normalizeDeepSeekPricingCurrency(p.BillingCurrency);
  if (c.empty()) c = normalizeDeepSeekPricingCurrency(p.persistedOfficialCurrency);
  if (c.empty()) c = "USD";
  return c;
}

}  // namespace

std::vector<std::string> providerModelList(const ProviderEntry& entry) {
  if (!entry.Models.empty()) return entry.Models;
  if (!entry.Model.empty()) return {entry.Model};
  return {};
}

// A replacement keeps the position of the entry it replaces: user plugins a, b followed by a
// project b give a, b, the second now the project's, and the user's b goes to shadowed. A name
// repeated within one file also ends with the later entry.
Result<std::vector<PluginEntry>> mergeTOMLPlugins(const std::vector<std::string>& files,
                                                  std::vector<PluginEntry>* shadowed) {
  std::vector<PluginEntry> merged;
  QM_TRY(forEachFile(files, [&](const std::string& path, Config& decoded, const Metadata&) {
    const std::string source(isUserConfigPath(path) ? MCPConfigSource::UserConfig : MCPConfigSource::ProjectConfig);
    for (PluginEntry& p : decoded.Plugins) {
      p = NormalizePluginCommandLine(std::move(p)).entry;
      p.Source.value = source;
      auto it = std::find_if(merged.begin(), merged.end(), [&](const PluginEntry& m) { return m.Name == p.Name; });
      if (it != merged.end()) {
        // The source was set above because this test compares the scopes of both entries. The copy
        // has to come before the assignment that overwrites the old entry.
        if (shadowed && p.Source.ProjectScoped() && !it->Source.ProjectScoped()) shadowed->push_back(*it);
        *it = std::move(p);
      } else {
        merged.push_back(std::move(p));
      }
    }
  }));
  return merged;
}

Result<ProviderMerge> mergeTOMLProviders(const std::vector<std::string>& files) {
  ProviderMerge out;
  QM_TRY(forEachFile(files, [&](const std::string& path, Config& decoded, const Metadata&) {
    markPersistedDeepSeekOfficialPricing(decoded);
    if (decoded.Providers.empty()) return;
    out.found = true;
    const std::string scope = isUserConfigPath(path) ? "user" : "project";
    for (ProviderEntry& p : decoded.Providers) {
      // Entries without a name share the empty key, so at most one of them stays in the merged
      // list.
      const std::string key = Trimmed(p.Name);
      auto seen = out.sources.find(key);
      if (seen == out.sources.end()) {
        out.sources[key] = scope;
        out.providers.push_back(std::move(p));
        continue;
      }
      if (seen->second == "project" && scope == "user") {
        // The search can't miss, since a key enters sources in the same step as its entry enters
        // providers. The user's entry takes over the slot, so the list keeps the order of first
        // appearance.
        auto it = std::find_if(out.providers.begin(), out.providers.end(),
                               [&](const ProviderEntry& m) { return Trimmed(m.Name) == key; });
        out.shadowed.push_back(std::move(*it));
        *it = std::move(p);
        seen->second = "user";
      } else if (seen->second == "user" && scope == "project") {
        out.shadowed.push_back(std::move(p));
      }
      // Same scope: the first entry of a name wins.
    }
  }));
  return out;
}

Result<ProviderAccessMerge> mergeTOMLProviderAccess(const std::vector<std::string>& files) {
  ProviderAccessMerge out;
  bool userDefined = false;
  QM_TRY(forEachFile(files, [&](const std::string& path, Config& decoded, const Metadata& md) {
    // An absent key differs from an empty list: an empty list in the user file still sets found
    // and userDefined.
    if (!md.IsDefined({"desktop", "provider_access"})) return;
    if (isUserConfigPath(path)) userDefined = true;
    out.found = true;
    for (const std::string& raw : decoded.Desktop.ProviderAccess.value_or(std::vector<std::string>{})) {
      std::string name = Trimmed(raw);
      if (name.empty() || std::find(out.names.begin(), out.names.end(), name) != out.names.end()) continue;
      out.names.push_back(std::move(name));
    }
  }));
  // With a user list [a] and a project list [a, b] the result is a, b; the project list alone
  // gives no names.
  if (out.found && !userDefined) return ProviderAccessMerge{};
  return out;
}

void normalizeLegacyEffort(Config& config) {
  for (ProviderEntry& p : config.Providers) {
    if (text::EqualFold(text::TrimSpace(p.Effort), "off")) p.Effort.clear();
  }
}

void backfillDeepSeekOfficialEndpointDefaults(ProviderEntry& entry) {
  if (text::TrimSpace(entry.BalanceURL).empty()) entry.BalanceURL = std::string(kDeepSeekBalanceURL);
  if (entry.ContextWindow < 1) entry.ContextWindow = kDeepSeekContextWindow;
}

void backfillDeepSeekOfficialPrices(Config& config) {
  for (ProviderEntry& p : config.Providers) {
    if (!isOfficialDeepSeekEntry(p)) continue;
    backfillDeepSeekOfficialEndpointDefaults(p);
    // A price on the entry itself rules out the per-model table; the endpoint defaults above are
    // filled in either way.
    if (p.Price.has_value()) continue;
    const auto table = DeepSeekV4PricesForCurrency(billingCurrencyOf(p));
    const auto models = providerModelList(p);
    for (const auto& [model, price] : table) {
      if (std::find(models.begin(), models.end(), model) == models.end()) continue;
      auto it = p.Prices.find(model);
      // A price equal to a default-constructed Pricing counts as unset and is replaced.
      if (it != p.Prices.end() && !(it->second == Pricing{})) continue;
      p.Prices[model] = price;
    }
  }
}

// Adds the pro entry beside an official flash entry, borrowing its key variable and currency.
// Nothing is added when an entry is already named deepseek-pro or lists the pro model, or when the
// candidate uses a Models list.
void backfillDeepSeekPro(Config& config) {
  const ProviderEntry* candidate = nullptr;
  for (const ProviderEntry& p : config.Providers) {
    if (p.Name == "deepseek-pro") return;
    for (const std::string& m : providerModelList(p)) {
      if (m == "deepseek-v4-pro") return;
      if (m == "deepseek-v4-flash" && isOfficialDeepSeekEntry(p)) candidate = &p;
    }
  }
  if (candidate == nullptr || !candidate->Models.empty()) return;
  for (ProviderEntry& pro : Default().Providers) {
    if (pro.Name != "deepseek-pro") continue;
    const std::string currency = billingCurrencyOf(*candidate);
    pro.APIKeyEnv = candidate->APIKeyEnv;
    pro.BillingCurrency = currency;
    pro.persistedOfficialCurrency = currency;
    pro.Price = deepSeekV4PriceForModel(currency, "deepseek-v4-pro");
    // The push may reallocate the vector and leave candidate dangling, so its fields are read
    // before this point.
    config.Providers.push_back(std::move(pro));
    return;
  }
}

}  // namespace qm::config
