// The catalog normalisations every load runs, in order. Each catalog file
// adds its pass here rather than in the loader.
#include <algorithm>

#include "config/catalog_deepseek.h"
#include "config/load.h"
#include "config/merge.h"

namespace qm::config {
namespace {

bool unchanged(Config&) { return false; }

}  // namespace

const std::vector<LoadPass>& catalogLoadPasses() {
  // Catalog repairs that are not written yet report no change; the DeepSeek
  // price backfill is ours and runs last.
  static const std::vector<LoadPass> passes = {
      {"normalizeLegacyLongCatContextWindows", unchanged},
      {"normalizeLegacyQwenContextWindows", unchanged},
      {"normalizeLegacyKimiK3Catalog", unchanged},
      {"normalizeLegacyOpenCodeGoKimiK3Catalog", unchanged},
      {"normalizeLegacyMimoCustomProviders", unchanged},
      {"normalizeLegacyProviderFields", unchanged},
      {"normalizeDesktopOfficialProviderAccess", unchanged},
      {"normalizeOfficialDeepSeekModels", unchanged},
      {"migrateBillingDisplayCurrency", unchanged},
      {"freezeProviderBillingCurrencies", unchanged},
      {"applyDeepSeekOfficialDefaultPricingWithOverride", unchanged},
      {"backfillDeepSeekOfficialPrices",
       [](Config& c) {
         const auto before = c.Providers;
         backfillDeepSeekOfficialPrices(c);
         return !std::equal(before.begin(), before.end(), c.Providers.begin(), c.Providers.end(),
                            [](const ProviderEntry& a, const ProviderEntry& b) {
                              return a.BalanceURL == b.BalanceURL && a.ContextWindow == b.ContextWindow &&
                                     a.Prices == b.Prices;
                            });
       }},
  };
  return passes;
}

const LoadPass& providerEffortLoadPass() {
  static const LoadPass pass{"normalizeProviderEffortFields", unchanged};
  return pass;
}

}  // namespace qm::config
