/*
 * Finds configuration mistakes and words them for the user. The functions return text and leave
 * reporting to the caller; an empty string or list means there is nothing to say. Spelling
 * suggestions share one path: NearestConfiguredModel and unknownKeyWarnings gather candidates and
 * NearestName picks among them by edit distance. The key checks compare what model resolution
 * finds with what the process environment holds.
 */
#include "config/problems.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "config/credential_source.h"
#include "config/decode.h"
#include "config/model_selection.h"
#include "config/well_known.h"
#include "fileutil/osfile.h"
#include "path/path.h"
#include "platform/env.h"
#include "platform/host.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {

namespace {

// Levenshtein distance in a single row: before its update row[j] belongs to the previous letter of
// a, and diag saves the previous row's j-1 value that the loop has just overwritten. Swapped
// letters cost two edits, so "defualt" is 2 away from "default".
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

bool SetOnlyInShell(std::string_view name) {
  const std::string value(text::TrimSpace(platform::Getenv(name)));
  if (value.empty()) return false;
  // The lookup gets the untrimmed value as the process holds it. A variable with no tracked source
  // counts as coming from the shell, as does one tracked as "environment".
  const std::optional<CredentialSource> source = trackedCredential(name, platform::Getenv(name));
  return !source || source->Kind == "environment";
}

std::string userFileProblemText(std::string_view path, const Error& err, std::string_view recovered) {
  const std::string name = std::filesystem::path(std::string(path)).filename().string();
  // Any value other than "last-known-good" is reported as the built-in defaults.
  const std::string on = recovered == "last-known-good" ? "the last-known-good copy of it" : "the built-in defaults";
  std::string what;
  if (const TOMLParseError* pe = As<TOMLParseError>(err); pe && pe->Line > 0) {
    what = fmt::format("{} line {}: {}", name, pe->Line, pe->Description);
  } else {
    // "config <path>: <cause>" without the path the name already says.
    std::string msg = err.Message();
    const std::string prefix = fmt::format("config {}: ", path);
    if (msg.starts_with(prefix)) msg.erase(0, prefix.size());
    what = fmt::format("{}: {}", name, msg);
  }
  return fmt::format("{}; running on {}", what, on);
}

// Candidates are the bare provider names and the provider/model pairs, so a typo in either half
// can be matched. Blank models are skipped, since they would give a reference ending in "/". A
// model listed twice does no harm, as the later copy cannot beat an equal distance.
std::string NearestConfiguredModel(const Config& config, std::string_view ref) {
  const std::string_view want = text::TrimSpace(ref);
  if (want.empty()) return "";
  std::vector<std::string> refs;
  for (const ProviderEntry& p : config.Providers) {
    if (p.Name.empty()) continue;
    refs.push_back(p.Name);
    if (!text::TrimSpace(p.Model).empty()) refs.push_back(p.Name + "/" + p.Model);
    for (const std::string& m : p.Models) {
      if (!text::TrimSpace(m).empty()) refs.push_back(p.Name + "/" + m);
    }
  }
  return NearestName(want, refs);
}

std::string NearestName(std::string_view want, const std::vector<std::string>& names) {
  // A name within a quarter of its length (at least two edits) is a typo of it.
  const size_t limit = std::max<size_t>(2, want.size() / 4);
  std::string best;
  // Starting one above the limit lets a distance equal to the limit through the strict comparison.
  // For a 13-letter name the limit is 3, for a 6-letter one it is 2.
  size_t bestDistance = limit + 1;
  for (const std::string& r : names) {
    const size_t d = editDistance(want, r);
    // An exact match is no typo and is passed over. On a tie the earlier name stays, so the order
    // of the list matters.
    if (d > 0 && d < bestDistance) {
      best = r;
      bestDistance = d;
    }
  }
  return best;
}

std::vector<std::string> unknownKeyWarnings(std::string_view path, const Metadata& md) {
  std::vector<std::string> out;
  for (const Metadata::UnknownKey& u : md.Unknown()) {
    if (u.path.empty()) continue;
    // Told with where the preset is chosen instead.
    if (u.path == std::vector<std::string>{"agent", "preset"}) continue;
    std::string table;
    // Joins all but the last part, so the path a, b, c gives "a.b.". The same prefix goes before
    // the suggestion, because only the last part is compared with the known names.
    for (size_t i = 0; i + 1 < u.path.size(); ++i) table += u.path[i] + ".";
    std::string w = fmt::format("{}: unknown key {}{}", path, table, u.path.back());
    if (const std::string near = NearestName(u.path.back(), u.known); !near.empty()) {
      w += fmt::format("; did you mean {}{}?", table, near);
    } else {
      w += "; no setting reads it";
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> startProblems(const Config& config, bool defaultModelNamed) {
  std::vector<std::string> out;
  const std::string ref(text::TrimSpace(config.DefaultModel));
  // A sidecar's model resolves once the extensions run, never here.
  if (!ref.empty() && !ref.starts_with("plugin/")) {
    if (auto entry = ResolveModel(config, ref)) {
      const std::string keyName(text::TrimSpace(entry->APIKeyEnv));
      // Warns only when a key variable is named, no key was found through it, and the shell does
      // hold a value. A key missing everywhere is not reported here.
      if (!keyName.empty() && APIKey(&*entry).empty() && SetOnlyInShell(keyName)) {
        out.push_back(fmt::format("provider {}: {} is set in the shell's environment, but provider keys are read "
                                  "from {} only; put the line {}=... there",
                                  text::Quote(entry->Name), keyName, UserCredentialsPath(), keyName));
      }
    } else if (defaultModelNamed) {
      std::string w = fmt::format("default_model {} names no configured model (configured: {})", text::Quote(ref),
                                  config.providerNames());
      if (const std::string near = NearestConfiguredModel(config, ref); !near.empty()) {
        w += fmt::format("; did you mean {}?", text::Quote(near));
      }
      out.push_back(w + "; turns fail until it names one");
    }
  }
  return out;
}

std::string noConfigurationProblem(const Config& config) {
  // Silent when the model resolves and either needs no key or has one. A model that does not
  // resolve and one whose key is missing get the same text.
  const auto entry = ResolveModel(config, config.DefaultModel);
  if (entry && !(RequiresAPIKey(&*entry) && APIKey(&*entry).empty())) return "";
  return fmt::format("no configuration yet: write {} naming your provider and its model (default_model and a "
                     "[[providers]] entry; step 2 of the README's “A first start, step by step” shows one), and "
                     "the provider's key in {}; no turn can run until then",
                     userConfigPath(), UserCredentialsPath());
}

std::vector<std::string> credentialsFileProblems() {
  std::vector<std::string> out;
  // The credentials file holds keys: nobody but its owner may read it.
  if (platform::HostPathStyle() == path::PathStyle::Posix) {
    const std::string env = UserCredentialsPath();
    // Any group or other permission bit triggers the warning: 0644 & 077 leaves 044, while 0600
    // leaves 0. An empty path, a failed stat or something other than a regular file gives none.
    if (auto info = fileutil::osfile::Stat(env); !env.empty() && info && info->is_regular && (info->mode & 077)) {
      // The mask 07777 drops the file type bits, so the message shows a plain mode such as 0644.
      out.push_back(fmt::format("credentials file {} can be read by other users (mode {:04o}); run chmod 600 {}",
                                env, info->mode & 07777, env));
    }
  }
  return out;
}

}  // namespace qm::config
