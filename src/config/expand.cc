/*
 * Replaces references in one pass from left to right, while the lookup passed in decides which
 * values a text may see. MatchAt recognises a reference for both the expansion and the list of
 * unfilled names. Config and PluginEntry pick the lookup by origin: settings from the user read
 * the process environment, and settings from a project go through projectScopedEnvLookup, which
 * withholds credentials.
 */
#include "config/expand.h"

#include <algorithm>

#include "config/credential_resolve.h"
#include "config/credentials.h"
#include "config/dotenv.h"
#include "config/well_known.h"
#include "platform/env.h"
#include "secrets/secrets.h"

namespace qm::config {
namespace {

bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

// The name and fallback are views into the scanned text, which must outlive them.
struct Reference {
  size_t end = 0;  // one past the closing brace
  std::string_view name;
  std::optional<std::string_view> fallback;
};

// A reference starting at text[pos] == '$', or nothing.
std::optional<Reference> MatchAt(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size() || text[pos + 1] != '{') return std::nullopt;
  size_t i = pos + 2;
  // "${}" and "${1ABC}" end here, since a name needs a letter or underscore first.
  if (i >= text.size() || !NameStart(text[i])) return std::nullopt;
  const size_t name_start = i;
  while (i < text.size() && NameChar(text[i])) ++i;
  Reference ref;
  ref.name = text.substr(name_start, i - name_start);
  if (i < text.size() && text[i] == '}') {
    ref.end = i + 1;
    return ref;
  }
  if (text.substr(i, 2) == ":-") {
    // The first closing brace ends the default, even if it was meant for an inner reference.
    const size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos) return std::nullopt;
    ref.fallback = text.substr(i + 2, close - (i + 2));
    ref.end = close + 1;
    return ref;
  }
  return std::nullopt;
}

}  // namespace

std::string expandVarsWithLookup(std::string_view text, const EnvLookup& lookup) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t dollar = text.find('$', pos);
    if (dollar == std::string_view::npos) break;
    auto ref = MatchAt(text, dollar);
    if (!ref) {
      // Copies up to and including the dollar and goes on right after it, so in "$${A}" the first
      // dollar stays and the second still starts a reference.
      out.append(text.substr(pos, dollar + 1 - pos));
      pos = dollar + 1;
      continue;
    }
    out.append(text.substr(pos, dollar - pos));
    // An empty lookup is not called, since that would throw; it counts as finding nothing.
    if (auto v = lookup ? lookup(ref->name) : std::nullopt) {
      out += *v;
    } else if (ref->fallback) {
      out.append(*ref->fallback);
    }
    pos = ref->end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::vector<std::string> unfilledVarRefs(std::string_view text, const EnvLookup& lookup) {
  std::vector<std::string> out;
  for (size_t pos = text.find("${"); pos != std::string_view::npos; pos = text.find("${", pos + 1)) {
    auto ref = MatchAt(text, pos);
    if (!ref) continue;
    // A reference with a default is not reported, even when the lookup lacks the name. A name used
    // twice is listed twice.
    if (!ref->fallback && !(lookup ? lookup(ref->name) : std::nullopt)) out.emplace_back(ref->name);
    // The loop adds one again, so the search resumes just past the brace: in "${A}${B}" the first
    // reference ends at 4, pos becomes 3, and the next find starts at 4.
    pos = ref->end - 1;
  }
  return out;
}

std::optional<std::string> environmentLookup(std::string_view name) {
  std::string v = platform::Getenv(name);
  // Empty counts as not found, so "${NAME:-d}" gives "d" for a variable set to "".
  if (v.empty()) return std::nullopt;
  return v;
}

bool isCredentialEnvName(std::string_view name, const Config* config) {
  if (secrets::EnvKeySensitive(name)) return true;
  // A value the credential store or the credentials file published; an
  // inherited variable recorded as "environment" does not count by itself.
  if (auto src = trackedCredential(name, platform::Getenv(name)); src && src->Kind != "environment") return true;
  if (CredentialStored(name)) return true;
  if (config != nullptr) {
    const std::vector<std::string> names = credentialEnvNamesFromConfig(*config);
    // The binary search needs the list from credentialEnvNamesFromConfig to be sorted.
    if (std::binary_search(names.begin(), names.end(), std::string(name))) return true;
  }
  return false;
}

EnvLookup projectScopedEnvLookup(const StringMap& values, const Config* config,
                                 std::vector<std::string> credentialNames) {
  // The map and the names are copied into the lookup, but config is kept as a bare pointer and
  // must live as long as the lookup is used.
  return [values, config, names = std::move(credentialNames)](std::string_view name) -> std::optional<std::string> {
    const bool named = std::binary_search(names.begin(), names.end(), name, std::less<>());
    if (!named && !isCredentialEnvName(name, config)) {
      // For a name that is no credential, a set variable decides alone: its value wins over the
      // map, and an empty one ends the search. Credential names skip the environment and can come
      // only from the map.
      if (auto env = platform::LookupEnv(name)) {
        if (env->empty()) return std::nullopt;
        return *env;
      }
    }
    auto it = values.find(std::string(name));
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

std::string ExpandVars(std::string_view text) { return expandVarsWithLookup(text, environmentLookup); }

StringMap expandMap(const StringMap& values, const EnvLookup& lookup) {
  if (values.empty()) return values;
  StringMap out;
  for (const auto& [k, v] : values) out[k] = expandVarsWithLookup(v, lookup);
  return out;
}

// What the user's own file says expands from the process environment only: a
// cloned workspace's .env must not choose the user's proxy, paths or programs.
std::string Config::expandVars(std::string_view text) const { return expandVarsWithLookup(text, environmentLookup); }

std::string Config::expandVarsFor(std::string_view keyPath, std::string_view text) const {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  // A key path counts as project-set when it or a table above it was.
  std::string_view p = keyPath;
  // For "a.b.c" this tries "a.b.c", "a.b" and then "a", and stops at the first one the project
  // set.
  while (!p.empty()) {
    if (projectScopedKeys.contains(std::string(p))) {
      return expandVarsWithLookup(text, projectScopedEnvLookup(expansionEnv, this));
    }
    const size_t dot = p.rfind('.');
    if (dot == std::string_view::npos) break;
    p = p.substr(0, dot);
  }
  return expandVars(text);
}

PluginEntry PluginEntry::ExpandedPlugin() const {
  PluginEntry out = *this;
  // No Config is at hand here, so the names that settings use as credentials have to come with the
  // entry in credentialNames.
  const EnvLookup lookup = Source.ProjectScoped() ? projectScopedEnvLookup(expansionEnv, nullptr, credentialNames)
                                                  : EnvLookup(environmentLookup);
  out.Command = expandVarsWithLookup(Command, lookup);
  out.URL = expandVarsWithLookup(URL, lookup);
  for (std::string& a : out.Args) a = expandVarsWithLookup(a, lookup);
  out.Env = expandMap(Env, lookup);
  out.Headers = expandMap(Headers, lookup);
  return out;
}

}  // namespace qm::config
