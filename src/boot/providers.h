// Model providers of a runtime: a provider built from one configured entry,
// the resolver over the loaded configuration, model references turned into
// entries with exact errors, and the tools offered to the model directly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ablation/ablation.h"
#include "base/error.h"
#include "config/config.h"
#include "netclient/proxy.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace qm::boot {

// "unknown model"; the resolution errors wrap it.
extern const Error errUnknownModel;

// The option map handed to the factory of the entry's kind.
provider::Extra providerOptions(const config::ProviderEntry& entry, const netclient::ProxySpec& proxy);
Result<provider::ProviderPtr> NewProviderWithProxy(const config::ProviderEntry& entry,
                                                   const netclient::ProxySpec& proxy);

// A provider whose every call fails with why: the runtime of a model
// reference that names nothing still serves its pane and says so.
provider::ProviderPtr UnavailableProvider(std::string name, Error why);

// The configured provider names joined by "/".
std::string providerNames(const config::Config& cfg);

// The credentials file as a user writes it: "~/…" under the home folder.
std::string credentialsFileShown();
// What a user does about a provider without a key: which variable to set in
// which file.
std::string missingAPIKeyMessage(const config::ProviderEntry& entry);

// The core tools offered to the model, in offer order.
const std::vector<std::string>& coreToolSurface();
// Narrows what the model is offered to the registered core tools; nothing
// leaves the registry.
void applyUnifiedProviderToolSurface(tool::Registry* registry, bool goal_turns_unreachable,
                                     const ablation::Set& ablation);

// The resolver over a runtime's own configuration.
class LocalProviderResolver : public provider::Resolver {
 public:
  LocalProviderResolver(std::shared_ptr<const config::Config> cfg, netclient::ProxySpec proxy)
      : cfg_(std::move(cfg)), proxy_(std::move(proxy)) {}

  std::vector<provider::Descriptor> Catalog() const override;
  Result<provider::ProviderPtr> Resolve(const provider::Selection& selection) const override;

 private:
  std::shared_ptr<const config::Config> cfg_;
  netclient::ProxySpec proxy_;
};

// The trimmed ref cut at its first "/".
std::pair<std::string, std::string> splitProviderRef(std::string_view ref);
// Name, or name "/" model.
std::string entryLabel(const config::ProviderEntry& entry);
// An entry that only names, sizes and prices a model of another resolver's
// catalog; an empty Name when nothing matched.
config::ProviderEntry syntheticEntryFromResolver(const provider::Resolver* resolver, std::string_view ref);
// The catalog refs of extension-owned models.
std::vector<std::string> extensionCatalogRefs(const provider::Resolver* resolver);

struct resolvedEntry {
  config::ProviderEntry entry;
  std::string label;
};
Result<resolvedEntry> resolveModelEntry(const provider::Resolver* resolver, const config::Config& cfg,
                                        std::string_view ref);
std::optional<resolvedEntry> resolveOptionalEntry(const provider::Resolver* resolver, const config::Config& cfg,
                                                  std::string_view ref);
// Through the resolver when given, else a local resolver over cfg.
Result<provider::ProviderPtr> resolveProvider(const provider::Resolver* resolver,
                                              std::shared_ptr<const config::Config> cfg, std::string_view ref,
                                              const std::optional<std::string>& effort,
                                              const netclient::ProxySpec& proxy);

// "plugin/<id>/<rest>": the id; "" for every other ref.
std::string PluginRefOwner(std::string_view ref);

}  // namespace qm::boot
