/*
 * Finds the package argument in an npx, uvx or bunx command line and replaces it with the version
 * a stored lock resolved. applyStoredLauncherLock ties this together: it locates the package,
 * looks the lock up by server name and locator hash, and hands both to applyLauncherResolution.
 * The configured Args are never changed; the rewritten lists go to LaunchArgs and
 * LauncherIdentityArgs.
 */
#include <algorithm>

#include "hash/hash.h"
#include "plugin/spec.h"
#include "text/strings.h"

namespace qm::plugin {
namespace {

// Reduces a path to a bare lower-case name: "C:/Program Files/nodejs/NPX.EXE" gives "npx".
// Lowercasing comes before the suffix test, so ".EXE" is cut too.
std::string runnerName(std::string_view command) {
  std::string c = text::Trimmed(command);
  const size_t slash = c.find_last_of("/\\");
  if (slash != std::string::npos) c = c.substr(slash + 1);
  c = text::ToLower(c);
  if (c.ends_with(".exe")) c.resize(c.size() - 4);
  return c;
}

// Any launcher other than npx and uvx gets the bunx list, so the caller must have checked the name
// first.
bool flagWithoutValue(std::string_view launcher, std::string_view flag) {
  static constexpr std::string_view npx[] = {"-y", "--yes", "--quiet", "--silent", "--offline", "--prefer-offline"};
  static constexpr std::string_view uvx[] = {"--offline", "--refresh", "--no-cache"};
  static constexpr std::string_view bunx[] = {"--bun", "--no-install", "--silent"};
  auto in = [flag](auto& list) { return std::find(std::begin(list), std::end(list), flag) != std::end(list); };
  if (launcher == "npx") return in(npx);
  if (launcher == "uvx") return in(uvx);
  return in(bunx);
}

bool fullCommitID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool hasOfflineFlag(std::string_view launcher, const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--offline" || (launcher == "bunx" && a == "--no-install")) return true;
  return false;
}

}  // namespace

// No value means the command is no known runner; a value with an empty locator means a runner
// whose package could not be told. Callers must check for both.
std::optional<launcherLocator> launcherLocatorForSpec(const Spec& spec) {
  launcherLocator out;
  out.launcher = runnerName(spec.Command);
  if (out.launcher != "npx" && out.launcher != "uvx" && out.launcher != "bunx") return std::nullopt;
  const std::vector<std::string>& args = spec.Args;
  // With --from the first plain argument is the command to run, not the package, so this search
  // has to come before the general one.
  if (out.launcher == "uvx") {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--from" && i + 1 < args.size()) {
        out.locator = args[i + 1];
        out.index = i + 1;
        return out;
      }
      if (args[i].size() >= 7 && args[i].starts_with("--from=")) {
        out.locator = args[i].substr(7);
        out.index = i;
        out.prefix = "--from=";
        return out;
      }
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" && i + 1 < args.size()) {
      out.locator = args[i + 1];
      out.index = i + 1;
      return out;
    }
    if (a.empty() || a[0] != '-') {
      out.locator = a;
      out.index = i;
      return out;
    }
    // A flag written with '=' carries its own value, so the next argument may still be the
    // package.
    if (a.find('=') != std::string::npos || flagWithoutValue(out.launcher, a)) continue;
    break;  // a flag that takes a value: what follows is no package
  }
  out.locator.clear();
  return out;
}

Spec applyLauncherResolution(Spec spec, bool offline, const launcherLocator& loc, const mcplaunch::LauncherLock& lock) {
  std::vector<std::string> args = spec.Args;
  std::string replacement = lock.ResolvedVersion;
  if (loc.locator.starts_with("git+") && fullCommitID(replacement)) {
    const size_t at = loc.locator.rfind('@');
    if (at != std::string::npos && at >= 13) replacement = loc.locator.substr(0, at) + "@" + replacement;
  }
  if (loc.index < args.size()) args[loc.index] = loc.prefix + replacement;
  // Copied before the offline flag goes in, so the identity does not depend on how the launch is
  // made.
  spec.LauncherIdentityArgs = args;
  if (offline && !hasOfflineFlag(loc.launcher, args)) {
    // The flag must stand before the package, or it would reach the server as an argument. For uvx
    // {"--from", "tool==1.5.0"} the index is 1 and steps back to 0, so that --from keeps its value
    // next to it.
    size_t at = std::min(loc.index, args.size());
    if (loc.launcher == "uvx" && at > 0 && args[at - 1] == "--from") --at;
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), loc.launcher == "bunx" ? "--no-install" : "--offline");
  }
  spec.LaunchArgs = std::move(args);
  spec.LauncherLocator = lock.Locator;
  spec.LauncherResolvedVersion = lock.ResolvedVersion;
  spec.LauncherDigest = mcplaunch::LauncherLockFingerprint(lock);
  return spec;
}

Result<Spec> applyStoredLauncherLock(Spec spec) {
  // A digest marks a spec that is already pinned; leaving here keeps its version even when the
  // store has a newer one.
  if (!text::TrimSpace(spec.LauncherDigest).empty() || !spec.LaunchManager) return spec;
  auto loc = launcherLocatorForSpec(spec);
  if (!loc || text::TrimSpace(loc->locator).empty()) return spec;
  QM_ASSIGN_OR_RETURN(auto lock, spec.LaunchManager->GetLauncherLock(spec.Name, hash::Sha256Hex(loc->locator)));
  if (!lock) return spec;
  return applyLauncherResolution(std::move(spec), true, *loc, *lock);
}

}  // namespace qm::plugin
