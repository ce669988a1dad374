// The catalog normalisations every load runs, in order. Each catalog file
// adds its pass here rather than in the loader. A pass answers whether it
// changed something the edit-time load counts: the steps that load for
// editing does not count answer false even when they changed the record.
#include "config/catalog/catalog_access.h"
#include "config/catalog/catalog_billing.h"
#include "config/catalog/catalog_effort_input.h"
#include "config/catalog/catalog_fold_official.h"
#include "config/catalog/catalog_legacy.h"
#include "config/catalog/catalog_mimo.h"
#include "config/load.h"
#include "config/merge.h"

namespace qm::config {
namespace {

// A step whose changes the edit-time load does not count.
template <auto Fn>
bool uncounted(Config& c) {
  Fn(c);
  return false;
}

}  // namespace

const std::vector<LoadPass>& catalogLoadPasses() {
  static const std::vector<LoadPass> passes = {
      {"normalizeLegacyLongCatContextWindows", normalizeLegacyLongCatContextWindows},
      {"normalizeLegacyQwenContextWindows", normalizeLegacyQwenContextWindows},
      {"normalizeLegacyKimiK3Catalog", normalizeLegacyKimiK3Catalog},
      {"normalizeLegacyOpenCodeGoKimiK3Catalog", normalizeLegacyOpenCodeGoKimiK3Catalog},
      {"normalizeLegacyMimoCustomProviders", normalizeLegacyMimoCustomProviders},
      {"normalizeLegacyProviderFields", uncounted<normalizeLegacyProviderFields>},
      {"normalizeDesktopOfficialProviderAccess", uncounted<normalizeDesktopOfficialProviderAccess>},
      {"normalizeOfficialDeepSeekModels", normalizeOfficialDeepSeekModels},
      {"migrateBillingDisplayCurrency", uncounted<migrateBillingDisplayCurrency>},
      {"freezeProviderBillingCurrencies", uncounted<freezeProviderBillingCurrencies>},
      {"ApplyDeepSeekOfficialDefaultPricing", uncounted<ApplyDeepSeekOfficialDefaultPricing>},
      {"backfillDeepSeekOfficialPrices", uncounted<backfillDeepSeekOfficialPrices>},
  };
  return passes;
}

// Entry by entry; not counted by the edit-time load either.
const LoadPass& providerEffortLoadPass() {
  static const LoadPass pass{"normalizeProviderEffortFields", [](Config& c) {
                               for (ProviderEntry& p : c.Providers) normalizeProviderEffortFields(&p);
                               return false;
                             }};
  return pass;
}

}  // namespace qm::config
