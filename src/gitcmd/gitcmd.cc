#include "gitcmd/gitcmd.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/env.h"
#include "platform/host.h"
#include "proc/proc.h"
#include "secrets/secrets.h"

namespace qm::gitcmd {
namespace {

constexpr std::string_view kFixedPairs[] = {"core.fsmonitor=false", "maintenance.auto=false"};
constexpr std::string_view kWindowsPair = "core.longpaths=true";
// The program's own calls never enter a submodule or a nested repository: git
// would run there with that repository's configuration (its filters,
// text conversions, monitor), which no listing of the top one sees.
constexpr std::string_view kNoSubmodulePairs[] = {"diff.ignoreSubmodules=all", "submodule.recurse=false",
                                                  "status.submoduleSummary=false", "fetch.recurseSubmodules=false"};
constexpr std::string_view kIgnoreSubmodules = "--ignore-submodules=all";
// The subcommands that look into submodules unless told not to.
constexpr std::string_view kSubmoduleLookers[] = {"status", "diff", "diff-index", "diff-files"};
constexpr std::string_view kNoExtDiff = "--no-ext-diff";
constexpr std::string_view kNoTextconv = "--no-textconv";

// Hooks are programs a repository names (core.hooksPath or .git/hooks); none
// of the program's git calls wants one, so they point at a folder that holds none.
std::string nullHooksPath(std::string_view os) { return os == "windows" ? "NUL" : "/dev/null"; }

// Where the subcommand stands: after leading "-C <folder>" and "-c <pair>"
// options, so a diff reached through them still gets its safe flags.
size_t subcommandIndex(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i + 1 < args.size() && (args[i] == "-C" || args[i] == "-c")) i += 2;
  return i;
}

bool envNamed(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Bounds the listing of configured filter keys; a configuration past it is refused.
constexpr size_t kMaxFilterListing = 1 << 20;

}  // namespace

std::vector<std::string> filterOffPairs(std::string_view configNames) {
  std::vector<std::string> drivers;
  while (!configNames.empty()) {
    const size_t nl = configNames.find('\n');
    std::string_view key = configNames.substr(0, nl);
    configNames = nl == std::string_view::npos ? std::string_view() : configNames.substr(nl + 1);
    if (!key.empty() && key.back() == '\r') key.remove_suffix(1);
    if (!key.starts_with("filter.")) continue;
    key.remove_prefix(sizeof("filter.") - 1);
    const size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string driver(key.substr(0, dot));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
  std::vector<std::string> out;
  for (const auto& d : drivers) {
    // Empty commands make git pass contents through; "required" would turn that into a failure.
    for (std::string_view var : {"clean=", "smudge=", "process=", "required=false"}) {
      out.push_back("filter." + d + "." + std::string(var));
    }
  }
  return out;
}

std::vector<std::string> argsFor(std::string_view os, std::string_view folder,
                                 const std::vector<std::string>& extraPairs, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::string_view pair : kFixedPairs) {
    out.emplace_back("-c");
    out.emplace_back(pair);
  }
  if (os == "windows") {
    out.emplace_back("-c");
    out.emplace_back(kWindowsPair);
  }
  for (std::string_view pair : kNoSubmodulePairs) {
    out.emplace_back("-c");
    out.emplace_back(pair);
  }
  for (const auto& pair : extraPairs) {
    if (pair.empty()) continue;
    out.emplace_back("-c");
    out.push_back(pair);
  }
  if (!folder.empty()) {
    out.emplace_back("-C");
    out.emplace_back(folder);
  }
  const size_t sub = subcommandIndex(args);
  out.insert(out.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(std::min(sub, args.size())));
  auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  const bool looker =
      sub < args.size() && std::find(std::begin(kSubmoduleLookers), std::end(kSubmoduleLookers), args[sub]) !=
                               std::end(kSubmoduleLookers);
  if (looker) {
    out.push_back(args[sub]);
    if (args[sub] == "diff") {
      if (!has(kNoExtDiff)) out.emplace_back(kNoExtDiff);
      if (!has(kNoTextconv)) out.emplace_back(kNoTextconv);
    }
    // Options end at "--": the flag goes before whatever follows the subcommand.
    if (!has(kIgnoreSubmodules)) out.emplace_back(kIgnoreSubmodules);
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(sub) + 1, args.end());
  } else if (sub < args.size()) {
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(sub), args.end());
  }
  return out;
}

namespace {

// env with pairs appended as environment configuration after the user's own
// GIT_CONFIG_COUNT entries, which are kept.
std::vector<std::string> withPairs(std::vector<std::string> env, const std::vector<std::string>& pairs) {
  int count = 0;
  for (const auto& e : env) {
    if (envNamed(e, "GIT_CONFIG_COUNT")) {
      std::string_view v = std::string_view(e).substr(sizeof("GIT_CONFIG_COUNT"));
      int n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size() && n > 0 && n < 10000) count = n;
    }
  }
  std::erase_if(env, [](const std::string& e) { return envNamed(e, "GIT_CONFIG_COUNT"); });
  for (const auto& pair : pairs) {
    const size_t eq = pair.find('=');
    const std::string key = "GIT_CONFIG_KEY_" + std::to_string(count);
    const std::string value = "GIT_CONFIG_VALUE_" + std::to_string(count);
    std::erase_if(env, [&](const std::string& e) { return envNamed(e, key) || envNamed(e, value); });
    env.push_back(key + "=" + pair.substr(0, eq));
    env.push_back(value + "=" + (eq == std::string::npos ? std::string() : pair.substr(eq + 1)));
    count++;
  }
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(count));
  return env;
}

std::string hooksPair(std::string_view os) { return "core.hooksPath=" + nullHooksPath(os); }

}  // namespace

std::vector<std::string> SafePairs(std::string_view os) {
  std::vector<std::string> out(std::begin(kFixedPairs), std::end(kFixedPairs));
  if (os == "windows") out.emplace_back(kWindowsPair);
  out.push_back(hooksPair(os));
  return out;
}

std::vector<std::string> WithSafePairs(std::string_view os, std::vector<std::string> env) {
  return withPairs(std::move(env), SafePairs(os));
}

std::vector<std::string> environmentFor(std::string_view os, std::vector<std::string> env) {
  // The other safe pairs travel as -c options (argsFor).
  env = withPairs(std::move(env), {hooksPair(os)});
  std::erase_if(env, [](const std::string& e) {
    return envNamed(e, "GIT_OPTIONAL_LOCKS") || envNamed(e, "GIT_TERMINAL_PROMPT");
  });
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

namespace {

// The filter drivers git's configuration for this call names (any scope, the
// repository's own included), as pairs that switch each of them off. A
// listing that cannot be had leaves the call to fail on the same configuration.
std::vector<std::string> filterPairsFor(const Context& ctx, std::string_view folder,
                                        const std::vector<std::string>& extraPairs,
                                        const std::vector<std::string>& args) {
  const size_t sub = subcommandIndex(args);
  std::vector<std::string> listing(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(std::min(sub, args.size())));
  for (std::string_view a : {"config", "--name-only", "--get-regexp", "^filter\\."}) listing.emplace_back(a);
  auto [lctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  auto cmd = platform::Command::Create(lctx, "git", argsFor(platform::TargetOS(), folder, extraPairs, listing));
  cmd->Env = environmentFor(platform::TargetOS(), secrets::ProcessEnv());
  proc::HideWindow(*cmd);
  cmd->CreationFlags |= platform::kCreateNoWindow;
  std::string out;
  bool tooLong = false;
  cmd->Stdout = [&](std::string_view b) {
    if (out.size() + b.size() > kMaxFilterListing) tooLong = true;
    else out.append(b);
  };
  (void)cmd->Run();  // exit 1 only says no filter is configured
  cancel();
  std::vector<std::string> pairs = filterOffPairs(out);
  // A listing past the bound cannot all be switched off: an invalid pair makes git refuse the call.
  if (tooLong) pairs.emplace_back("too-many-filter-drivers-configured=1");
  return pairs;
}

}  // namespace

std::shared_ptr<platform::Command> CommandWithConfig(const Context& ctx, std::string_view folder,
                                                     const std::vector<std::string>& extraPairs,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> pairs = extraPairs;
  for (auto& p : filterPairsFor(ctx, folder, extraPairs, args)) pairs.push_back(std::move(p));
  auto cmd = platform::Command::Create(ctx, "git", argsFor(platform::TargetOS(), folder, pairs, args));
  cmd->Env = environmentFor(platform::TargetOS(), secrets::ProcessEnv());
  proc::HideWindow(*cmd);
  cmd->CreationFlags |= platform::kCreateNoWindow;
  return cmd;
}

bool Available() {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(3));
  auto cmd = CommandWithConfig(ctx, "", {}, {"--version"});
  const bool ok = cmd->Run().IsNil();
  cancel();
  return ok;
}

}  // namespace qm::gitcmd
