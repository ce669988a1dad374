/*
 * Works out which key a credential name stands for, where it came from and which other files hold
 * a different value for it. Provider keys come through a resolver that asks the stored-value
 * function, by default a read of the credentials file, and caches the answer; the environment view
 * starts from the process variable and then traces its origin. Both views build their list of
 * shadowed sources from the same candidate files. The name collectors decide whether the
 * credentials file is loaded and which names are closed to project providers. The project rules
 * strip keys and URLs from entries, so they should run before a resolved key is used.
 */
#include "config/credential_resolve.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "config/catalog/catalog_deepseek.h"
#include "config/credentials.h"
#include "config/decode.h"
#include "config/dotenv.h"
#include "config/layout.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "platform/env.h"
#include "platform/userdirs.h"
#include "text/quote.h"
#include "text/strings.h"
#include "url/net.h"
#include "url/url.h"

namespace qm::config {
namespace {

// An empty root and "." both become ".", which later code compares against to use plain relative
// file names.
std::string NormalizeRoot(std::string_view root) { return root.empty() || root == "." ? "." : cleanPath(root); }

// Guards the function object that StoredSeam returns; take it before touching that reference.
std::mutex stored_mu;
StoredCredentialFunc& StoredSeam() {
  static StoredCredentialFunc fn;
  return fn;
}

// The function is copied under the lock and called after the lock is dropped. Calling it with
// stored_mu held would deadlock if it created a ScopedStoredCredentialFunc, because std::mutex is
// not recursive.
std::optional<StoredCredential> CallStored(std::string_view name) {
  StoredCredentialFunc fn;
  {
    std::lock_guard lock(stored_mu);
    fn = StoredSeam();
  }
  return fn ? fn(name) : storedCredentialValue(name);
}

// Candidates are built with an empty label, so a source passes through here before it is handed to
// a caller.
CredentialSource Labelled(CredentialSource s) {
  s.Label = credentialSourceLabel(s.Kind, s.Path, s.Label);
  return s;
}

// A name without a stored value comes back with Name filled in and Set false; the process
// environment is not tried as a fallback.
CredentialResolution Compute(std::string_view root, const std::string& name) {
  CredentialResolution res;
  res.Name = name;
  auto stored = CallStored(name);
  if (!stored) return res;
  res.Set = true;
  res.Value = stored->value;
  res.Source = Labelled(CredentialSource{stored->kind, stored->path, stored->label});
  res.Shadowed = shadowedCredentialSources(root, name, res.Value, res.Source);
  return res;
}

// The variable that holds the account's sign-in token.
constexpr std::string_view kAccountTokenEnv = "QUILLMOT_ACCOUNT_TOKEN";

// Trims the name, then skips blanks and repeats. The set has to hold what is already in the list,
// so a caller extending an existing list seeds the set from it first.
void AddName(std::vector<std::string>& out, std::set<std::string>& seen, std::string_view raw) {
  const std::string n(text::TrimSpace(raw));
  if (n.empty() || !seen.insert(n).second) return;
  out.push_back(n);
}

using url::HostOf;

// The URLs of a provider entry besides base_url that a request with the key
// goes to, and what clearing one leaves.
struct KeyedURL {
  std::string_view key;
  // A pointer to member lets one loop read and clear the matching field of whichever entry it is
  // checking.
  std::string ProviderEntry::*member;
  // Ends a warning sentence, so it is worded as a clause without a full stop.
  std::string_view without;
};
// Both URL loops in enforceProjectProviderRules walk this table; a new URL field that is sent the
// key needs a row here to be covered by them.
constexpr KeyedURL kKeyedURLs[] = {
    {"chat_url", &ProviderEntry::ChatURL, "the one made from base_url is used"},
    {"request_url", &ProviderEntry::RequestURL, "the one made from base_url is used"},
    {"models_url", &ProviderEntry::ModelsURL, "the one made from base_url is used"},
    {"balance_url", &ProviderEntry::BalanceURL, "balance queries are off"},
};

bool LoopbackHost(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = url::ParseIP(host);
  return ip && ip->IsLoopback();
}

}  // namespace

// "shadowed" is written only when there is something to list, so readers must accept its absence.
void to_json(nlohmann::json& j, const CredentialResolution& r) {
  j = nlohmann::json::object();
  j["name"] = r.Name;
  j["set"] = r.Set;
  j["source"] = r.Source;
  if (!r.Shadowed.empty()) j["shadowed"] = r.Shadowed;
}

CredentialResolver::CredentialResolver(std::string_view root) : root_(NormalizeRoot(root)) {}

CredentialResolution CredentialResolver::ResolveGlobalFirst(std::string_view raw) {
  // Trimming before the lookup makes " KEY " and "KEY" share one cache entry.
  const std::string name(text::TrimSpace(raw));
  if (name.empty()) return {};
  // Held through the computation too, so threads asking for the same name at once cause a single
  // read and the others get the cached result.
  std::lock_guard lock(mu_);
  if (auto it = globalFirstCache_.find(name); it != globalFirstCache_.end()) return it->second;
  CredentialResolution res = Compute(root_, name);
  // Misses are cached as well: a key added to the file later is not seen by this resolver, so
  // callers needing fresh values create a new one.
  globalFirstCache_[name] = res;
  return res;
}

std::unique_ptr<CredentialResolver> NewCredentialResolverForRoot(std::string_view root) {
  return std::make_unique<CredentialResolver>(root);
}

CredentialResolution ResolveGlobalFirst(CredentialResolver* resolver, std::string_view raw) {
  if (resolver != nullptr) return resolver->ResolveGlobalFirst(raw);
  const std::string name(text::TrimSpace(raw));
  if (name.empty()) return {};
  return Compute(".", name);
}

// The resolver lives for this call only, so each call reads the stored value anew.
CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root, std::string_view name) {
  CredentialResolver r(root);
  return r.ResolveGlobalFirst(text::TrimSpace(name));
}

std::optional<StoredCredential> storedCredentialValue(std::string_view name) {
  const std::string p = UserCredentialsPath();
  if (p.empty()) return std::nullopt;
  auto v = envFileValue(p, name);
  // A line such as KEY= with nothing after it counts as not stored.
  if (!v || v->empty()) return std::nullopt;
  return StoredCredential{*v, "credentials", p, std::string(kCredentialsLabel)};
}

// Keeps the previous function for the destructor to put back. Nested scopes must therefore end in
// reverse order, or an older function would be reinstated over a newer one.
ScopedStoredCredentialFunc::ScopedStoredCredentialFunc(StoredCredentialFunc fn) {
  std::lock_guard lock(stored_mu);
  prev_ = std::exchange(StoredSeam(), std::move(fn));
}

ScopedStoredCredentialFunc::~ScopedStoredCredentialFunc() {
  std::lock_guard lock(stored_mu);
  StoredSeam() = std::move(prev_);
}

// The order is significant: inferCredentialSource reports the first candidate whose value matches.
// Files are listed whether or not they exist, and a missing one simply yields no value later.
std::vector<CredentialSource> credentialSourceCandidates(std::string_view root) {
  const std::string r = NormalizeRoot(root);
  std::vector<CredentialSource> out;
  out.push_back({"project_env", r == "." ? ".env" : joinPath({r, ".env"}), ""});
  if (const std::string creds = UserCredentialsPath(); !creds.empty()) out.push_back({"credentials", creds, ""});
  // The .env in the home directory is a candidate only while QUILLMOT_HOME is unset.
  if (cleanEnvDir("QUILLMOT_HOME").empty()) {
    if (auto home = platform::UserHomeDir(); home && !home->empty()) {
      out.push_back({"home_env", joinPath({*home, ".env"}), ""});
    }
  }
  return out;
}

namespace {

// The value a candidate file holds for name; the workspace's own .env is
// read confined to the workspace.
std::optional<std::string> candidateValue(std::string_view root, const CredentialSource& c, std::string_view name) {
  if (c.Kind != "project_env") return envFileValue(c.Path, name);
  auto f = readProjectDotEnvFile(NormalizeRoot(root));
  if (!f) return std::nullopt;
  auto it = f->values.find(std::string(name));
  if (it == f->values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Labels are ignored, because a candidate has none yet while the effective source is already
// labelled. When either path is empty the two match only if both are, as for two "environment"
// sources.
bool sameCredentialSource(const CredentialSource& a, const CredentialSource& b) {
  if (a.Kind != b.Kind) return false;
  if (!a.Path.empty() && !b.Path.empty()) return samePath(a.Path, b.Path);
  return a.Path == b.Path;
}

// Works backwards from a value to a file, so it is a best match: if the project .env and the
// credentials file both hold "x", the project file is named.
std::optional<CredentialSource> inferCredentialSource(std::string_view root, std::string_view name,
                                                      std::string_view value) {
  for (const CredentialSource& c : credentialSourceCandidates(root)) {
    if (auto v = candidateValue(root, c, name); v && *v == value) return c;
  }
  return std::nullopt;
}

std::vector<CredentialSource> shadowedCredentialSources(std::string_view root, std::string_view name,
                                                        std::string_view value, const CredentialSource& effective) {
  std::vector<CredentialSource> out;
  for (const CredentialSource& c : credentialSourceCandidates(root)) {
    if (sameCredentialSource(c, effective)) continue;
    auto v = candidateValue(root, c, name);
    // A file holding the same value is left out, since choosing it instead would change nothing.
    // With "a" in effect, a file holding "a" is skipped and one holding "b" is listed.
    if (v && *v != value) out.push_back(Labelled(c));
  }
  return out;
}

// The environment view. An empty variable is treated as unset, though the result still carries the
// name.
CredentialResolution ResolveCredentialForRoot(std::string_view root, std::string_view raw) {
  CredentialResolution res;
  const std::string name(text::TrimSpace(raw));
  if (name.empty()) return res;
  res.Name = name;
  const std::string value = platform::Getenv(name);
  if (value.empty()) return res;
  res.Set = true;
  res.Value = value;
  // A source recorded when the value was loaded is better evidence than comparing values, so it is
  // asked first. Inference comes next, and a value found in no candidate file is put down to the
  // environment itself.
  if (auto tracked = trackedCredential(name, value)) {
    res.Source = *tracked;
  } else if (auto inferred = inferCredentialSource(root, name, value)) {
    res.Source = *inferred;
  } else {
    res.Source = CredentialSource{"environment", "", ""};
  }
  res.Source = Labelled(res.Source);
  res.Shadowed = shadowedCredentialSources(root, name, value, res.Source);
  return res;
}

CredentialResolution ResolveCredential(std::string_view name) { return ResolveCredentialForRoot(".", name); }

// The result is sorted and free of repeats; projectProtectedCredentialNames and its binary search
// build on that.
std::vector<std::string> credentialEnvNamesFromConfig(const Config& c) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const ProviderEntry& p : c.Providers) AddName(out, seen, p.APIKeyEnv);
  AddName(out, seen, c.Bot.QQ.AppSecretEnv);
  AddName(out, seen, c.Bot.Feishu.AppSecretEnv);
  AddName(out, seen, c.Bot.Weixin.TokenEnv);
  for (const BotConnectionConfig& b : c.Bot.Connections) {
    AddName(out, seen, b.Credential.AppSecretEnv);
    AddName(out, seen, b.Credential.TokenEnv);
  }
  for (const RemoteHostEntry& h : c.Remote.Hosts) {
    AddName(out, seen, h.PassphraseEnv);
    AddName(out, seen, h.PasswordEnv);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Config::CredentialEnvNames() const {
  std::vector<std::string> out = credentialEnvNamesFromConfig(*this);
  // Seeded with the names already collected, so a key that is both configured and in the file
  // appears once.
  std::set<std::string> seen(out.begin(), out.end());
  // The account's sign-in token is a credential wherever it is set.
  AddName(out, seen, kAccountTokenEnv);
  if (const std::string p = UserCredentialsPath(); !p.empty()) {
    if (auto f = readDotEnvFile(p)) {
      for (const auto& [k, v] : f->values) {
        // The file may hold entries whose keys are not valid credential names; those are skipped.
        if (IsValidCredentialKey(k)) AddName(out, seen, k);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Starts from the defaults, then merges the user file and the root's quillmot.toml over them for
// the bot and remote settings. Providers are collected separately: if both files declare "p", one
// with A_KEY and one with B_KEY, both names are returned although a merge by name keeps one entry.
std::vector<std::string> credentialEnvNamesForRoot(std::string_view root) {
  const std::string r = NormalizeRoot(root);
  Config c = Default();
  std::vector<std::vector<ProviderEntry>> layers;
  auto merge = [&](const std::string& p) {
    if (p.empty()) return;
    if (mergeFile(c, p)) {
      // Decoded again into an empty configuration, to get this file's own providers apart from
      // those merged before it.
      Config alone;
      if (decodeTOMLFile(p, alone, nullptr)) layers.push_back(std::move(alone.Providers));
    }
  };
  merge(userConfigLoadPath());
  merge(r == "." ? "quillmot.toml" : joinPath({r, "quillmot.toml"}));
  // Every provider a file declares can name a credential, whichever wins the merge by name.
  bool any = false;
  std::vector<ProviderEntry> merged;
  for (auto& layer : layers) {
    any = any || !layer.empty();
    for (ProviderEntry& p : layer) merged.push_back(std::move(p));
  }
  // Providers declared by files replace the built-in ones here; without any, the defaults stay and
  // their key names count.
  if (any) c.Providers = std::move(merged);
  return credentialEnvNamesFromConfig(c);
}

void loadCredentialStoreForRoot(std::string_view root) {
  const std::string p = UserCredentialsPath();
  if (p.empty()) return;
  // Without the file nothing is loaded whatever the providers name, so the
  // configuration files are not read for their names.
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return;
  // The names only decide whether to load; they are not passed on to the loader.
  if (credentialEnvNamesForRoot(root).empty()) return;
  loadDotEnvFileAs(p, "credentials", kCredentialsLabel);
}

std::optional<StringMap> loadDotEnvForRoot(std::string_view root) {
  auto values = loadProjectDotEnvForExpansion(root);
  loadCredentialStoreForRoot(root);
  return values;
}

void resolveProviderCredentialWithResolver(ProviderEntry* entry, CredentialResolver* resolver) {
  if (entry == nullptr) return;
  const std::string name(text::TrimSpace(entry->APIKeyEnv));
  CredentialResolution res;
  if (!name.empty()) {
    if (resolver != nullptr) {
      res = resolver->ResolveGlobalFirst(name);
    } else {
      CredentialResolver local(".");
      res = local.ResolveGlobalFirst(name);
    }
  }
  // A failed lookup clears both fields, so an entry resolved earlier cannot keep an old key after
  // its variable was renamed or removed.
  if (name.empty() || !res.Set || res.Value.empty()) {
    entry->resolvedAPIKey.clear();
    entry->resolvedSource = CredentialSource{};
    return;
  }
  entry->resolvedAPIKey = res.Value;
  entry->resolvedSource = res.Source;
}

void resolveProviderCredentialsForRoot(std::string_view root, Config* config) {
  if (config == nullptr || config->Providers.empty()) return;
  // Shared by the whole loop, so providers naming the same variable cost one lookup.
  CredentialResolver resolver(root);
  for (ProviderEntry& p : config->Providers) resolveProviderCredentialWithResolver(&p, &resolver);
}

void ResolveAPIKeyForRoot(ProviderEntry& entry, std::string_view root) {
  CredentialResolver resolver(root);
  resolveProviderCredentialWithResolver(&entry, &resolver);
}

std::vector<std::string> projectProtectedCredentialNames(const Config& config) {
  auto isProject = [&](const ProviderEntry& p) {
    auto it = config.providerSources.find(std::string(text::TrimSpace(p.Name)));
    return it != config.providerSources.end() && it->second == "project";
  };
  // Names the user's own settings, the built-in providers and the system hold.
  Config userSide = config;
  // Project entries are removed first; otherwise a project's own api_key_env would be on the
  // protected list and every project key would be refused.
  std::erase_if(userSide.Providers, isProject);
  // Built-in providers are added back even when the configuration has replaced them, so their key
  // names stay protected.
  for (ProviderEntry& p : Default().Providers) userSide.Providers.push_back(std::move(p));
  for (ProviderEntry& p : deepSeekDefaultProviders()) userSide.Providers.push_back(std::move(p));
  std::vector<std::string> out = credentialEnvNamesFromConfig(userSide);
  std::set<std::string> seen(out.begin(), out.end());
  AddName(out, seen, config.Bot.Control.TokenEnv);
  AddName(out, seen, Default().Bot.Control.TokenEnv);
  AddName(out, seen, kAccountTokenEnv);
  // enforceProjectProviderRules searches this list with std::binary_search, which needs it sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Only entries whose recorded source is "project" are touched. The order matters: the key name is
// judged first, then the other URLs against base_url's host, then plain http, so later steps see
// what earlier ones cleared and do not warn twice about a dropped key.
std::vector<std::string> enforceProjectProviderRules(Config& config, std::string_view projectPath) {
  auto isProject = [&](const ProviderEntry& p) {
    auto it = config.providerSources.find(std::string(text::TrimSpace(p.Name)));
    return it != config.providerSources.end() && it->second == "project";
  };
  const std::vector<std::string> protectedNames = projectProtectedCredentialNames(config);
  const std::string credsPath = UserCredentialsPath();
  auto fileKey = [&](const std::string& name) { return !credsPath.empty() && envFileValue(credsPath, name); };

  std::vector<std::string> warnings;
  auto warn = [&](const ProviderEntry& p, std::string_view what) {
    warnings.push_back(fmt::format("project config {}: provider {}: {}", projectPath, text::Q(p.Name), what));
  };
  auto plainHTTP = [](std::string_view raw, const std::string& host) {
    auto u = url::Parse(text::TrimSpace(raw));
    return u && u->scheme == "http" && !LoopbackHost(host);
  };
  for (ProviderEntry& p : config.Providers) {
    if (!isProject(p)) continue;
    const std::string keyName(text::TrimSpace(p.APIKeyEnv));
    const std::string baseHost = HostOf(p.BaseURL);
    if (!keyName.empty() && std::binary_search(protectedNames.begin(), protectedNames.end(), keyName)) {
      warn(p, fmt::format("api_key_env {} is a credential your own settings use; it gets no key", keyName));
      p.APIKeyEnv.clear();
    } else if (!keyName.empty() &&
               (keyName.starts_with("QUILLMOT_") || (fileKey(keyName) && !credentialBoundToHost(keyName, baseHost)))) {
      warn(p, fmt::format("api_key_env {} was not stored for this provider's host {}; it gets no key", keyName,
                          text::Q(baseHost)));
      p.APIKeyEnv.clear();
    }
    // Every other URL of the entry carries the key too: the key was bound to
    // base_url's host, so the others must stay on it.
    for (const KeyedURL& u : kKeyedURLs) {
      std::string& value = p.*u.member;
      // Applies even when the entry has no key left. With base_url on ok.example, a balance_url on
      // evil.example is cleared and the key is kept.
      if (!text::TrimSpace(value).empty() && HostOf(value) != baseHost) {
        warn(p, fmt::format("{} must be on the host of base_url ({}); {}", u.key, text::Q(baseHost), u.without));
        value.clear();
      }
    }
    if (!text::TrimSpace(p.APIKeyEnv).empty() && plainHTTP(p.BaseURL, baseHost)) {
      warn(p, fmt::format("base_url uses plain http to {}; api_key_env {} is sent only over https or to loopback",
                          text::Q(baseHost), keyName));
      p.APIKeyEnv.clear();
    }
    for (const KeyedURL& u : kKeyedURLs) {
      std::string& value = p.*u.member;
      if (!text::TrimSpace(p.APIKeyEnv).empty() && !text::TrimSpace(value).empty() && plainHTTP(value, HostOf(value))) {
        warn(p, fmt::format("{} uses plain http to {}; api_key_env {} is sent only over https or to loopback, so {}",
                            u.key, text::Q(HostOf(value)), keyName, u.without));
        value.clear();
      }
    }
    // The entry may have been resolved before the rules ran, so clearing the name alone would
    // leave a usable key in it.
    if (text::TrimSpace(p.APIKeyEnv).empty()) {
      p.resolvedAPIKey.clear();
      p.resolvedSource = CredentialSource{};
    }
  }
  for (const std::string& w : warnings) config.loadWarnings.push_back(w);
  return warnings;
}

}  // namespace qm::config
