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

}  // namespace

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
  if (sub < args.size() && args[sub] == "diff") {
    auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    out.emplace_back("diff");
    if (!has(kNoExtDiff)) out.emplace_back(kNoExtDiff);
    if (!has(kNoTextconv)) out.emplace_back(kNoTextconv);
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(sub) + 1, args.end());
  } else if (sub < args.size()) {
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(sub), args.end());
  }
  return out;
}

std::vector<std::string> environmentFor(std::string_view os, std::vector<std::string> env) {
  // The user's own GIT_CONFIG_COUNT entries are kept; ours follow them, so ours win.
  int count = 0;
  for (const auto& e : env) {
    if (envNamed(e, "GIT_CONFIG_COUNT")) {
      std::string_view v = std::string_view(e).substr(sizeof("GIT_CONFIG_COUNT"));
      int n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size() && n > 0 && n < 10000) count = n;
    }
  }
  const std::string key = "GIT_CONFIG_KEY_" + std::to_string(count);
  const std::string value = "GIT_CONFIG_VALUE_" + std::to_string(count);
  for (std::string_view name : {std::string_view("GIT_CONFIG_COUNT"), std::string_view(key), std::string_view(value),
                                std::string_view("GIT_OPTIONAL_LOCKS"), std::string_view("GIT_TERMINAL_PROMPT")}) {
    std::erase_if(env, [&](const std::string& e) { return envNamed(e, name); });
  }
  env.push_back(key + "=core.hooksPath");
  env.push_back(value + "=" + nullHooksPath(os));
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(count + 1));
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

std::shared_ptr<platform::Command> CommandWithConfig(const Context& ctx, std::string_view folder,
                                                     const std::vector<std::string>& extraPairs,
                                                     const std::vector<std::string>& args) {
  auto cmd = platform::Command::Create(ctx, "git", argsFor(platform::TargetOS(), folder, extraPairs, args));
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
