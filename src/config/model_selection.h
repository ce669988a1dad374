// Turning a model reference ("provider/model", a provider, or a bare model)
// into a ready copy of a provider entry, choosing the model of a new
// session, and whether a provider needs an API key and has one.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// The first entry of that exact name, or null; changes through it change the config.
ProviderEntry* Provider(Config& config, std::string_view name);
const ProviderEntry* Provider(const Config& config, std::string_view name);

// models, else model alone, else nothing.
std::vector<std::string> ModelList(const ProviderEntry& entry);
// default, else the first of ModelList, else "".
std::string DefaultModel(const ProviderEntry& entry);
bool HasModel(const ProviderEntry& entry, std::string_view model);
std::optional<Pricing> PriceForModel(const ProviderEntry& entry, std::string_view model);

// A copy with Model, Price, the model's override and the catalog's
// capabilities applied; the config is untouched.
std::optional<ProviderEntry> ResolveModel(const Config& config, std::string_view ref);

// A chosen model: "provider/model" (or a reference kept as written).
struct ModelChoice {
  std::string ref;
  bool fellBack = false;
};
// ref itself when it resolves, else a configured default_model, else the
// first configured provider with models.
std::optional<ModelChoice> ResolveModelWithFallback(const Config& config, std::string_view ref);

// What a new session does with a default_model that does not resolve.
enum class UnresolvedDefault { Keep, Drop };
std::optional<ModelChoice> resolveNewSessionChatModel(const Config* config,
                                                      const std::function<bool(std::string_view)>& admits,
                                                      UnresolvedDefault rule);
// The command-line edition's model of a new session.
std::optional<ModelChoice> ResolveNewSessionChatModel(const Config* config);
// The desktop's: only providers of desktop.provider_access when it is set.
std::optional<ModelChoice> ResolveDesktopNewSessionModel(const Config* config);

// localhost, *.localhost, and loopback, private or link-local addresses.
bool providerBaseURLAllowsMissingAPIKey(std::string_view baseURL);
bool RequiresAPIKey(const ProviderEntry* entry);
// The key resolved at load, else the credentials file's value of api_key_env.
std::string APIKey(const ProviderEntry* entry);
// For probing an endpoint before it is saved: the process environment's value.
void ResolveAPIKeyFromProcessEnvForProbe(ProviderEntry& entry);
std::string APIKeySourceLabel(const ProviderEntry* entry);
// Needs no key, or has one.
bool Configured(const ProviderEntry* entry);

// Nothing when ref leads to a usable provider, else the first problem.
Result<> Validate(const Config& config, std::string_view ref);

}  // namespace qm::config
