// The static risk boundary of a bash command: what deletes, changes
// permissions, raises privileges, reaches other machines or clouds, installs
// or publishes, rewrites git history or configuration, or cannot be read
// without running a shell.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <unordered_set>

#include "recovery/rules.h"
#include "recovery/rules_internal.h"
#include "shellparse/analysis.h"
#include "shellparse/shellparse.h"
#include "text/strings.h"

namespace qm::recovery {

namespace {

using internal::Args;
using internal::has;
using internal::hasAny;
using internal::hasGlobalInstallFlag;
using internal::oneOf;

// Longer commands are not read at all: they cross.
constexpr size_t kMaxCommandBytes = 64 * 1024;

// Searched as plain substrings of the lowered command, quoted text included, so echo "git clean"
// crosses although it only prints. Entries have to be lower case. The array size has to match the
// number of entries: a missing one would be filled with an empty view, which is found in any text
// and would make each command cross.
constexpr std::array<std::string_view, 12> kDangerTexts = {
    "rm -", "rmdir", "unlink ", "shred ", "git reset --hard", "git clean", "chmod ", "chown ", "mkfs", "dd if=",
    "> /",  ">> /",
};

// High risk whatever their arguments.
constexpr std::array<std::string_view, 64> kHighRiskNames = {
    "add-content",   "aws",           "az",
    "chmod",         "chown",         "clear-content",
    "clear-disk",    "cloudflared",   "cmd",
    "cmd.exe",       "copy-item",     "dd",
    "del",           "diskpart",      "doas",
    "docker",        "doctl",         "erase",
    "firebase",      "flyctl",        "format",
    "format-volume", "gcloud",        "heroku",
    "initialize-disk", "invoke-restmethod", "invoke-webrequest",
    "kubectl",       "mkfs",          "mongosh",
    "move-item",     "mysql",         "netlify",
    "new-item",      "oci",           "pkexec",
    "powershell",    "powershell.exe", "psql",
    "pwsh",          "pwsh.exe",      "railway",
    "rd",            "redis-cli",     "remove-item",
    "rename-item",   "restart-computer", "rm",
    "rmdir",         "rsync",         "scp",
    "set-content",   "sftp",          "shred",
    "ssh",           "start-process", "stop-computer",
    "stop-process",  "sudo",          "terraform",
    "unlink",        "vercel",        "wrangler",
    "xargs",
};

// Built once, on first use. The views point at string literals, so they stay valid for the life of
// the program. Look-ups use the result of commandName, which is lower case, so the table has to be
// lower case too.
const std::unordered_set<std::string_view>& highRiskNames() {
  static const std::unordered_set<std::string_view> s(kHighRiskNames.begin(), kHighRiskNames.end());
  return s;
}

// Catches options with their value attached, such as --upload-pack=prog, which an exact comparison
// would miss.
bool anyStartsWith(const Args& args, std::string_view prefix) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(prefix); });
}

// Options of git itself that make it run a program of the caller's choosing:
// "-c name=value" (not "-C dir", so the fields as written) and the
// environment-sourced form, before the subcommand.
bool gitGlobalOptionRunsPrograms(const Args& as_written) {
  // Takes the fields after "git" itself. For "-C sub -c a=b log" it skips -C with its value and
  // stops at -c with true; for "-C sub commit -c HEAD" it reaches commit first and returns false,
  // because there -c belongs to the subcommand.
  for (size_t i = 0; i < as_written.size(); ++i) {
    const std::string a = text::Trimmed(as_written[i]);
    if (a == "-c" || a == "--config-env" || a.starts_with("--config-env=") || a.starts_with("--exec-path")) {
      return true;
    }
    // These options take the next field as their value. Without the extra step that value would be
    // mistaken for the subcommand and end the scan too early.
    if (a == "-C" || a == "--git-dir" || a == "--work-tree" || a == "--namespace") {
      ++i;
      continue;
    }
    if (!a.starts_with("-")) return false;
  }
  return false;
}

// The table of names whose risk depends on their arguments; nullopt for a
// name not in it. The wrappers are handled by the caller.
std::optional<bool> conditionalHighRisk(std::string_view name, const Args& fields, const Args& args) {
  // Expects a lowered name, the fields as written including the name, and the lowered arguments
  // without it. Most rules use the lowered form; git's global options and curl need the original
  // spelling, because upper and lower case mean different options there.
  if (name == "apk" || name == "apt" || name == "apt-get" || name == "brew" || name == "dnf" || name == "pacman" ||
      name == "yum") {
    return hasAny(args, {"install", "add", "remove", "uninstall", "upgrade", "update"});
  }
  if (name == "bundle" || name == "bundler" || name == "gem") {
    return hasAny(args, {"install", "uninstall", "update", "add", "remove", "push", "yank", "publish"});
  }
  if (name == "pip" || name == "pip3" || name == "pipx") return hasAny(args, {"install", "uninstall", "inject", "upgrade"});
  if (name == "npm") {
    return hasAny(args, {"publish", "unpublish", "link", "unlink", "config"}) || hasGlobalInstallFlag(args);
  }
  if (name == "pnpm") {
    return hasAny(args, {"publish", "deploy", "link", "unlink", "setup"}) || hasGlobalInstallFlag(args);
  }
  if (name == "yarn") {
    return hasAny(args, {"publish", "link", "unlink"}) || hasGlobalInstallFlag(args) ||
           (has(args, "global") && hasAny(args, {"add", "remove", "upgrade"}));
  }
  if (name == "composer") {
    // Project-level use of composer passes. Only a config change with a global flag, or a changing
    // subcommand after "global", counts.
    return (has(args, "config") && hasGlobalInstallFlag(args)) ||
           (has(args, "global") && hasAny(args, {"require", "remove", "update", "install", "config", "exec"}));
  }
  if (name == "cargo") return hasAny(args, {"install", "uninstall", "publish", "yank", "login", "logout"});
  if (name == "poetry") return hasAny(args, {"publish", "config", "self"});
  if (name == "uv") return hasAny(args, {"publish", "tool"});
  // Plain "go env" only prints, while -w and -u change the stored settings.
  if (name == "go") return hasAny(args, {"install", "clean"}) || (has(args, "env") && hasAny(args, {"-w", "-u"}));
  if (name == "dotnet") return hasAny(args, {"push", "delete"}) || hasGlobalInstallFlag(args);
  // These are the options with which find deletes files or runs a program on them; a search
  // without them passes.
  if (name == "find") return hasAny(args, {"-delete", "-exec", "-execdir", "-ok", "-okdir"});
  if (name == "git") {
    return gitCommandHighRisk(args) || gitGlobalOptionRunsPrograms(Args(fields.begin() + 1, fields.end()));
  }
  if (name == "gh") return ghCommandHighRisk(args);
  if (name == "curl") return curlCommandHighRisk(Args(fields.begin() + 1, fields.end()));
  if (name == "wget") return wgetCommandHighRisk(args);
  if (name == "http" || name == "https" || name == "xh") return httpCommandHighRisk(args);
  return std::nullopt;
}

}  // namespace

// Reduces a program path to the name used in the tables: "/usr/bin/RM" gives "rm" and "c:del"
// gives "del". An extension is kept, which is why the table lists both "cmd" and "cmd.exe".
std::string commandName(std::string_view program) {
  std::string_view p = text::TrimSpace(program);
  if (size_t sep = p.find_last_of("/\\"); sep != std::string_view::npos) p.remove_prefix(sep + 1);
  // Handles a drive prefix with no separator after it, since a path with one has already lost the
  // drive in the step above.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    p.remove_prefix(2);
  }
  return text::ToLower(p);
}

// Lowering merges options that differ only in case, so "git branch -D" is caught by the rule for
// -d. A check that depends on case has to use the fields as written.
std::vector<std::string> lowerFields(const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(text::ToLower(text::TrimSpace(f)));
  return out;
}

namespace {

// Where the wrapped command starts within the fields after "env"; nullopt
// when none is found.
std::optional<size_t> envWrappedAt(std::span<const std::string> after) {
  // For "-u HOME A=1 make all" it skips the option with its value, then the assignment, and
  // returns 3, the index of make. If only options and assignments are given there is no command to
  // judge, and the result is nullopt.
  for (size_t i = 0; i < after.size(); ++i) {
    const std::string f = text::ToLower(after[i]);
    if (f == "-i" || f == "--ignore-environment" || f == "-0" || f == "--null") continue;
    // Because the field was lowered, -c here also covers env's -C, which takes a directory.
    if (f == "-u" || f == "--unset" || f == "-c" || f == "--chdir") {
      if (i + 1 >= after.size()) return std::nullopt;
      ++i;
      continue;
    }
    if (f.starts_with("--unset=") || f.starts_with("--chdir=")) continue;
    // An option not known here might take a value, so the start of the command can no longer be
    // told. commandFieldsHighRisk treats this as high risk.
    if (f.starts_with("-")) return std::nullopt;
    if (f.find('=') == std::string::npos) return i;
  }
  return std::nullopt;
}

// Likewise after "command"; after.size() for a look-up ("-v"), which runs nothing.
std::optional<size_t> commandWrappedAt(std::span<const std::string> after) {
  // Compares the options as written. Combined forms such as -pv are not taken apart; they fall
  // under the unknown options and give nullopt.
  for (size_t i = 0; i < after.size(); ++i) {
    const std::string& f = after[i];
    if (f == "-p" || f == "-P") continue;
    if (f == "-v" || f == "-V") return after.size();
    if (f.starts_with("-")) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// May return after.size() when nothing follows the options; the resulting empty command is then
// judged high risk by commandFieldsHighRisk.
size_t nohupWrappedAt(std::span<const std::string> after) {
  size_t i = 0;
  while (i < after.size() && after[i].starts_with("-")) ++i;
  return i;
}

}  // namespace

// Three outcomes have to be kept apart: nullopt means the program is no wrapper, found == false
// means a wrapper whose command could not be located, and otherwise wrapped holds the command.
// wrapped is a view into the caller's fields and is valid only as long as they are.
std::optional<Unwrapped> unwrapWrapper(std::span<const std::string> fields) {
  if (fields.empty()) return std::nullopt;
  const std::string name = commandName(fields[0]);
  const auto after = fields.subspan(1);
  Unwrapped u;
  if (name == "env") {
    auto at = envWrappedAt(after);
    u.found = at.has_value();
    if (at) u.wrapped = after.subspan(*at);
    return u;
  }
  if (name == "command") {
    auto at = commandWrappedAt(after);
    u.found = at.has_value();
    // Ordinary results of commandWrappedAt are indexes below after.size(), so equality can only
    // come from -v or -V.
    u.lookup = at && *at == after.size();
    if (at) u.wrapped = after.subspan(*at);
    return u;
  }
  if (name == "nohup") {
    u.found = true;
    u.wrapped = after.subspan(nohupWrappedAt(after));
    return u;
  }
  return std::nullopt;
}

// Copying form of envWrappedAt. The flag is false when no command was found, and the vector is
// then empty.
std::pair<std::vector<std::string>, bool> unwrapEnvCommand(const std::vector<std::string>& after) {
  auto at = envWrappedAt(after);
  if (!at) return {{}, false};
  return {Args(after.begin() + static_cast<std::ptrdiff_t>(*at), after.end()), true};
}

// A look-up with -v gives an empty vector together with true, so the flag alone does not mean
// there is something to run.
std::pair<std::vector<std::string>, bool> unwrapCommandBuiltin(const std::vector<std::string>& after) {
  auto at = commandWrappedAt(after);
  if (!at) return {{}, false};
  return {Args(after.begin() + static_cast<std::ptrdiff_t>(*at), after.end()), true};
}

bool commandFieldsHighRisk(const std::vector<std::string>& all) {
  // Wrappers are unwrapped in a loop over one view of the fields: a long
  // chain of them costs no stack and no copies.
  std::span<const std::string> fields(all);
  // Each round removes at least the wrapper's name, so the loop ends. "nohup env A=1 /bin/rm x"
  // becomes "env A=1 /bin/rm x", then "/bin/rm x", and is judged by the name rm.
  while (true) {
    // Covers both an empty input and a wrapper with nothing behind it, such as a bare nohup.
    if (fields.empty()) return true;
    if (auto u = unwrapWrapper(fields)) {
      if (!u->found) return true;
      if (u->lookup) return false;
      fields = u->wrapped;
      continue;
    }
    const std::string name = commandName(fields[0]);
    if (highRiskNames().contains(name)) return true;
    const Args words(fields.begin(), fields.end());
    // A name in neither table is not high risk at this point; bashRiskBoundary may still reject it
    // through its stricter check.
    return conditionalHighRisk(name, words, lowerFields(Args(words.begin() + 1, words.end()))).value_or(false);
  }
}

// Expects the arguments already lowered by lowerFields and without "git" itself. The first rule
// names subcommands that count whatever their options; the later ones combine a subcommand with
// the options or actions that make it destructive.
bool gitCommandHighRisk(const std::vector<std::string>& a) {
  if (hasAny(a, {"push", "clean", "prune", "filter-branch", "filter-repo", "gc", "checkout"})) return true;
  if (has(a, "reset") && hasAny(a, {"--hard", "--merge", "--keep"})) return true;
  // A forced switch throws local changes away as --discard-changes does.
  if (has(a, "switch") && hasAny(a, {"--discard-changes", "-f", "--force"})) return true;
  // Unstaging with --staged alone changes only the index and passes. Plain restore, or --staged
  // together with --worktree, overwrites files in the working tree.
  if (has(a, "restore") && !(has(a, "--staged") && !has(a, "--worktree"))) return true;
  if (has(a, "branch") && hasAny(a, {"-d", "--delete", "-f", "--force"})) return true;
  if (has(a, "tag") && hasAny(a, {"-d", "--delete", "-f", "--force"})) return true;
  if (has(a, "stash") && hasAny(a, {"clear", "drop"})) return true;
  if (has(a, "reflog") && hasAny(a, {"expire", "delete"})) return true;
  if (has(a, "worktree") && hasAny(a, {"remove", "prune"})) return true;
  if (has(a, "update-ref") && hasAny(a, {"-d", "--delete", "--stdin"})) return true;
  // Only the changing actions count, so "git remote -v" passes.
  if (has(a, "remote") &&
      hasAny(a, {"add", "remove", "rm", "rename", "set-url", "set-head", "set-branches", "prune", "update"})) {
    return true;
  }
  // Without an explicit read option a config command counts as a write, since "git config
  // user.name x" sets a value with no option at all. This also catches the bare read "git config
  // user.name"; "git config --get user.name" passes.
  if (has(a, "config")) {
    const bool writes = hasAny(a, {"--unset", "--unset-all", "--add", "--replace-all", "--rename-section",
                                   "--remove-section", "--edit", "-e"});
    const bool reads =
        hasAny(a, {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "-l", "--name-only"});
    if (writes || !reads) return true;
  }
  // Options that hand git a program to run.
  if (anyStartsWith(a, "--upload-pack") || anyStartsWith(a, "--receive-pack")) return true;
  // Accepts the command both as a separate field and attached with an equals sign.
  if (has(a, "rebase") && (hasAny(a, {"-x", "--exec"}) || anyStartsWith(a, "--exec="))) return true;
  return false;
}

// True means the command crosses the boundary. Each doubt along the way, from empty or oversized
// text to fields that cannot be read statically, ends in true; false is reached only after all
// segments have passed.
bool bashRiskBoundary(std::string_view command_in, bool known_safe) {
  const std::string_view command = text::TrimSpace(command_in);
  if (command.empty() || command.size() > kMaxCommandBytes) return true;
  const std::string lower = text::ToLower(command);
  // A cheap first check on the whole text. It does not replace the one by name further down: "rm
  // x" contains none of these texts and is caught only as a program name.
  for (std::string_view t : kDangerTexts)
    if (lower.find(t) != std::string::npos) return true;
  auto split = shellparse::SplitTopLevel(command);
  if (!split.ok) return true;
  for (const auto& segment : split.segments) {
    // A non-empty reason means the segment's words are not fixed without running a shell, so there
    // is nothing definite to compare with the tables.
    auto sf = shellparse::StaticFields(segment);
    if (!sf.reason.empty() || sf.fields.empty()) return true;
    if (commandFieldsHighRisk(sf.fields)) return true;
    // The flag makes the check stricter, not looser: each segment must then also be on the list of
    // known mutations, and a command that is merely absent from the risk tables is no longer
    // enough.
    if (known_safe && !commandFieldsKnownSafeMutation(sf.fields)) return true;
  }
  return false;
}

// The proposal's own HighRisk flag decides first, whatever the tool. Otherwise only the tool named
// exactly "bash", after trimming, is examined, and other tools give false.
bool riskBoundaryForProposal(const agent::RecoveryProposal& p) {
  if (p.HighRisk) return true;
  const std::string_view tool = text::TrimSpace(p.Tool);
  if (tool.find("mcp") != std::string_view::npos || tool != "bash") return false;
  // A mutating command that is not a verification has to pass the stricter known-mutation check;
  // verifications and non-mutating commands face only the risk tables.
  return bashRiskBoundary(commandFromArgs(p.Args), p.Mutates && !p.Verification);
}

}  // namespace qm::recovery
