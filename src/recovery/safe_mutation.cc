// Mutations Auto Guard knows to be safe: file commands and formatters,
// package managers working on the project, everyday git, network reads, and
// whatever only reads.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "recovery/rules.h"
#include "recovery/rules_internal.h"
#include "text/strings.h"

namespace qm::recovery {

namespace {

using internal::Args;
using internal::has;
using internal::hasAny;
using internal::hasGlobalInstallFlag;
using internal::oneOf;

// Being listed is not enough: "stash" is here, and "git stash drop" is refused only because the
// high-risk check runs first. Keep the array size equal to the number of entries; a larger size
// would add empty strings, and the "" that gitSubcommand returns for a missing subcommand would
// then match.
constexpr std::array<std::string_view, 39> kSafeGitSubcommands = {
    "add",      "am",          "apply",  "blame",    "branch",    "cat-file",     "cherry", "cherry-pick",
    "clone",    "commit",      "config", "describe", "diff",      "fetch",        "for-each-ref", "grep",
    "init",     "log",         "ls-files", "ls-tree", "merge",    "name-rev",     "pull",   "rebase",
    "reflog",   "remote",      "reset",  "restore",  "rev-list",  "rev-parse",    "revert", "shortlog",
    "show",     "stash",       "status", "switch",   "tag",       "whatchanged",  "worktree",
};

// Matched by program name alone, whatever the arguments, so add only programs whose risky uses
// commandFieldsHighRisk already refuses. Names are compared in lower case and with any extension,
// so "prettier.exe" does not match.
constexpr std::array<std::string_view, 14> kAlwaysSafe = {
    "cp",     "ln",    "mv",      "sed",      "mkdir",    "touch",    "ruff",
    "biome",  "black", "gofmt",   "eslint",   "rustfmt",  "prettier", "goimports",
};

}  // namespace

// Returns the first word that is neither an option nor the value of one, or "" when there is none.
std::string gitSubcommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string a = text::ToLower(args[i]);
    // Lower-casing folds -C into -c, and both take a value, so one test serves the two. For {"-C",
    // "sub", "--no-pager", "status"} it skips "sub", the next test skips --no-pager, and "status"
    // is returned. If the value is missing, the extra step simply ends the loop.
    if (a == "-c" || a == "--git-dir" || a == "--work-tree" || a == "--namespace") {
      ++i;
      continue;
    }
    // Also covers the joined form: "--git-dir=y" carries its value, so only this one word is
    // skipped.
    if (a.starts_with("-")) continue;
    return a;
  }
  return "";
}

bool gitCommandKnownSafe(const std::vector<std::string>& args) {
  const std::string sub = gitSubcommand(args);
  return std::find(kSafeGitSubcommands.begin(), kSafeGitSubcommands.end(), sub) != kSafeGitSubcommands.end();
}

bool commandFieldsKnownSafeMutation(const std::vector<std::string>& all) {
  // A wrapper is high risk exactly when what it wraps is, so one check
  // covers the whole chain.
  if (all.empty() || commandFieldsHighRisk(all)) return false;
  // A view that moves inward with each wrapper, which spares a copy of the remaining words per
  // layer and keeps long chains free of recursion.
  std::span<const std::string> fields(all);
  while (true) {
    if (fields.empty()) return false;
    if (auto u = unwrapWrapper(fields)) {
      // "env A=1" wraps no command and is refused here; "command -v node" runs nothing and passes
      // on the next line; "nohup cargo build" goes round again as "cargo build".
      if (!u->found) return false;
      if (u->lookup) return true;
      fields = u->wrapped;
      continue;
    }
    const std::string name = commandName(fields[0]);
    // Both forms are needed: curl tells -X from -x and must see the words as written, while the
    // other rules compare lower-case words.
    const Args after(fields.begin() + 1, fields.end());
    const Args args = lowerFields(after);
    if (std::find(kAlwaysSafe.begin(), kAlwaysSafe.end(), name) != kAlwaysSafe.end()) return true;
    if (name == "go") {
      // Words count at any position, so the second test is a veto: "install" or "clean" anywhere
      // refuses the call even if "build" is there too.
      return hasAny(args, {"get", "mod", "work", "fmt", "build", "test"}) && !hasAny(args, {"install", "clean"});
    }
    if (name == "npm") {
      return hasAny(args, {"install", "add", "remove", "uninstall", "update", "dedupe"}) && !hasGlobalInstallFlag(args);
    }
    if (name == "pnpm") {
      return hasAny(args, {"install", "add", "remove", "update", "dedupe", "import"}) && !hasGlobalInstallFlag(args);
    }
    if (name == "yarn") {
      // Yarn marks a global install with the word "global" rather than a flag, so the flag test
      // alone would not catch it.
      return hasAny(args, {"install", "add", "remove", "up", "upgrade", "dedupe"}) && !hasGlobalInstallFlag(args) &&
             !has(args, "global");
    }
    if (name == "composer") {
      return hasAny(args, {"require", "remove", "update", "install", "dump-autoload"}) &&
             !hasGlobalInstallFlag(args) && !has(args, "global");
    }
    if (name == "cargo") {
      return hasAny(args, {"add", "remove", "update", "build", "check", "test", "fmt", "fix", "clippy"});
    }
    if (name == "poetry") return hasAny(args, {"add", "remove", "install", "update", "lock", "sync"});
    if (name == "uv") return hasAny(args, {"add", "remove", "sync", "lock"});
    if (name == "dotnet") {
      return hasAny(args, {"add", "remove", "restore", "build", "test", "format"}) && !hasGlobalInstallFlag(args);
    }
    if (name == "git") return gitCommandKnownSafe(args);
    if (name == "gh") return !ghCommandHighRisk(args);
    if (name == "curl") return !curlCommandHighRisk(after);
    if (name == "wget") return !wgetCommandHighRisk(args);
    if (name == "http" || name == "https" || name == "xh") return !httpCommandHighRisk(args);
    // The exact argv, not the words joined and read again: a field holding
    // a quote or a blank would parse into other words.
    return fieldsAreReadOnly(Args(fields.begin(), fields.end()));
  }
}

}  // namespace qm::recovery
