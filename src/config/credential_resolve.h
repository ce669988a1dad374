// What value a credential name has and where it came from, what key a
// provider uses, and which names the configuration treats as credentials.
// The environment view reads the process environment; the global-first view,
// used for provider keys, reads the credentials file alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "config/credential_source.h"

namespace qm::config {

struct CredentialResolution {
  std::string Name;
  bool Set = false;
  std::string Value;  // never serialised
  CredentialSource Source;
  std::vector<CredentialSource> Shadowed;
};

void to_json(nlohmann::json& j, const CredentialResolution& r);

class CredentialResolver {
 public:
  explicit CredentialResolver(std::string_view root);
  // The global-first view, cached for the resolver's life.
  CredentialResolution ResolveGlobalFirst(std::string_view name);
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::mutex mu_;
  std::map<std::string, CredentialResolution> globalFirstCache_;
};

std::unique_ptr<CredentialResolver> NewCredentialResolverForRoot(std::string_view root);
// The global-first view on an absent resolver: root ".", no cache.
CredentialResolution ResolveGlobalFirst(CredentialResolver* resolver, std::string_view name);

CredentialResolution ResolveCredential(std::string_view name);
CredentialResolution ResolveCredentialForRoot(std::string_view root, std::string_view name);
CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root, std::string_view name);

struct StoredCredential {
  std::string value;
  std::string kind;
  std::string path;
  std::string label;
};
// The non-empty value of name in the credentials file.
std::optional<StoredCredential> storedCredentialValue(std::string_view name);
// The stored-value function of the global-first view, replaceable in tests.
using StoredCredentialFunc = std::function<std::optional<StoredCredential>(std::string_view)>;
class ScopedStoredCredentialFunc {
 public:
  explicit ScopedStoredCredentialFunc(StoredCredentialFunc fn);
  ~ScopedStoredCredentialFunc();
  ScopedStoredCredentialFunc(const ScopedStoredCredentialFunc&) = delete;
  ScopedStoredCredentialFunc& operator=(const ScopedStoredCredentialFunc&) = delete;

 private:
  StoredCredentialFunc prev_;
};

std::vector<CredentialSource> credentialSourceCandidates(std::string_view root);
std::optional<CredentialSource> inferCredentialSource(std::string_view root, std::string_view name,
                                                      std::string_view value);
std::vector<CredentialSource> shadowedCredentialSources(std::string_view root, std::string_view name,
                                                        std::string_view value, const CredentialSource& effective);
bool sameCredentialSource(const CredentialSource& a, const CredentialSource& b);

std::vector<std::string> credentialEnvNamesFromConfig(const Config& config);
std::vector<std::string> credentialEnvNamesForRoot(std::string_view root);

void resolveProviderCredentialsForRoot(std::string_view root, Config* config);
void resolveProviderCredentialWithResolver(ProviderEntry* entry, CredentialResolver* resolver);
void ResolveAPIKeyForRoot(ProviderEntry& entry, std::string_view root);

// Loads the credentials file into the process environment when the root's
// configuration names any credential.
void loadCredentialStoreForRoot(std::string_view root);
// The root's project expansion values, then loadCredentialStoreForRoot.
std::optional<StringMap> loadDotEnvForRoot(std::string_view root);

// The credential names a workspace's provider may never use: those of the
// user's own settings and providers, the built-in providers and the system
// tokens (sorted).
std::vector<std::string> projectProtectedCredentialNames(const Config& config);

// Rules for providers a workspace declared: such an entry may not name a
// protected credential, nor a key of the credentials file the user did not
// store for its host (SetProjectProviderCredential); its balance_url must be
// on the host of its base_url, and its key goes over plain HTTP only to a
// loopback host, for the balance URL as for the base URL. Each refusal is a
// load warning naming the file and the key; the entry keeps no key it may not
// send (api_key_env or balance_url cleared). Returns the warnings, also
// appended to the configuration's.
std::vector<std::string> enforceProjectProviderRules(Config& config, std::string_view projectPath = "quillmot.toml");

}  // namespace qm::config
