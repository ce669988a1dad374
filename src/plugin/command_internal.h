// Which program a stdio server runs, with which environment and arguments:
// environment lists NAME=value, PATH search with the usual fallback folders,
// the login shell's PATH and the server's private cache and state folders.
// Everything but the shell-PATH cache is pure over an OS profile, so the
// Windows rules are tested on Linux too.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/spec.h"

namespace qm::plugin {

struct osProfile {
  bool windows = false;
  char listSeparator() const { return windows ? ';' : ':'; }
};
osProfile hostProfile();

using envList = std::vector<std::string>;

bool envKeyEqual(std::string_view a, std::string_view b, const osProfile& os);
std::optional<std::string> envValue(const envList& env, std::string_view name, const osProfile& os);
envList setEnvValue(const envList& env, std::string_view name, std::string_view value, const osProfile& os);
envList mergeEnv(const envList& env, const std::map<std::string, std::string>& vars, const osProfile& os);
std::vector<std::string> splitPathList(std::string_view list, const osProfile& os);
std::string mergePathLists(std::string_view first, std::string_view second, const osProfile& os);

std::vector<std::string> executableNames(std::string_view command, std::string_view pathext, const osProfile& os);
// Whether a file exists and is not a folder; tests replace it.
using fileProbe = std::function<bool(const std::string& path)>;
fileProbe hostFileProbe();
fileProbe hostDirProbe();
std::optional<std::string> lookPathInEnv(std::string_view command, const envList& env, const osProfile& os,
                                         const fileProbe& isFile);
// The folders a GUI start may miss. On Windows the install folders of
// Node.js, npm, the app aliases, Scoop, Bun, Cargo and Chocolatey; on Linux
// our own short list, ~/.local/bin and /usr/local/bin.
std::string stdioFallbackPATH(const envList& env, const osProfile& os, const fileProbe& isDir);

// The login shell's PATH; empty when unknown. Tests replace it.
using shellPATHProvider = std::function<std::string(const Context& ctx)>;
// $SHELL -lc, at most 2 s; empty on failure.
std::string defaultStdioShellPATH(const Context& ctx);
// Asks the provider once per process; an empty answer of an ended caller is retried later.
std::string cachedShellPATH(const Context& ctx, const shellPATHProvider& provider);
void resetShellPATHCacheForTest();

struct resolvedCommand {
  std::string path;
  envList env;
};
Result<resolvedCommand> resolveStdioExecutable(const Context& ctx, envList env, const Spec& spec,
                                               const osProfile& os, const shellPATHProvider& shell,
                                               const fileProbe& isFile, const fileProbe& isDir);
Result<envList> prepareMCPPrivateState(envList env, const Spec& spec, const osProfile& os);
std::vector<std::string> effectiveLaunchArgs(const Spec& spec);
std::string stdioWorkingDir(const Spec& spec);

}  // namespace qm::plugin
