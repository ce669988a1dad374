// The one child process the grep tool starts: ripgrep with piped output, a
// filtered environment, killed when its context ends or the reader has enough.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::tool::builtin {

struct ChildRun {
  std::string stderrText;  // at most 64 KiB kept
};

// Runs argv with env (entries "NAME=value"), feeding each line of standard
// output (without its "\n") to onLine until it answers false, then kills the
// child. Lines longer than 1 MiB end the reading. The exit status is ignored.
Result<ChildRun> runLines(const Context& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::function<bool(std::string_view)>& onLine);

// env with each "NAME=value" of overrides replacing the first variable of that
// name (compared ignoring case; later ones dropped) or appended.
std::vector<std::string> applyEnvOverrides(std::vector<std::string> env, const std::vector<std::string>& overrides);

}  // namespace qm::tool::builtin
