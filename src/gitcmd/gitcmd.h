// Every git process of the program is built here, so that all of them run
// one way: no file-system monitor, no automatic maintenance, no hooks, no
// filter drivers, long paths on Windows, plain patches whatever diff drivers
// are configured, the credential-filtered environment, no prompts and no
// optional index locks.
// A repository's own configuration must never get to run a program.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/process.h"

namespace qm::gitcmd {

// git's argument list for an operating system ("windows", "linux"...), a
// folder ("" for none), extra key=value configuration pairs and the caller's
// subcommand and arguments.
std::vector<std::string> argsFor(std::string_view os, std::string_view folder,
                                 const std::vector<std::string>& extraPairs, const std::vector<std::string>& args);

// Pairs that switch off every filter driver named in `git config --name-only`
// output (clean, smudge and process emptied, required off), each driver once.
std::vector<std::string> filterOffPairs(std::string_view configNames);

// The environment git runs with: the filtered process environment, then the
// configuration that switches hooks off, then GIT_OPTIONAL_LOCKS=0 and
// GIT_TERMINAL_PROMPT=0 last. Same-named entries of the process are dropped,
// since a child sees the first of duplicates.
std::vector<std::string> environmentFor(std::string_view os, std::vector<std::string> base);

// The configuration every git process runs with, whoever starts it, as
// key=value pairs: no file-system monitor, no automatic maintenance, long
// paths on Windows, and hooks pointed at a folder that holds none.
std::vector<std::string> SafePairs(std::string_view os);

// env with SafePairs added as GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n and
// GIT_CONFIG_VALUE_n after those it already holds, so that they win over
// every configuration file: for programs the program starts that may run
// git themselves (the bash tool's commands).
std::vector<std::string> WithSafePairs(std::string_view os, std::vector<std::string> env);

// An unstarted command for "git", killed when ctx ends, with every configured
// filter driver switched off (a short `git config` call finds them). It never
// fails here: a missing git shows when the command is started.
std::shared_ptr<platform::Command> CommandWithConfig(const Context& ctx, std::string_view folder,
                                                     const std::vector<std::string>& extraPairs,
                                                     const std::vector<std::string>& args);

// Whether `git --version` runs and exits 0 within 3 s.
bool Available();

}  // namespace qm::gitcmd
