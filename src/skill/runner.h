// How a skill that runs as a sub-agent is started: the runtime hands the
// skill tools an operation of this form.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "skill/skill.h"

namespace qm::skill {

struct SubagentRunOptions {
  std::string ContinueFrom;
  std::string ForkFrom;
  bool HostInitiated = false;
};

// Runs the skill as an isolated sub-agent with the task and returns its final answer.
using SubagentRunner = std::function<Result<std::string>(const Context& ctx, std::string_view task, const Skill& s,
                                                         const SubagentRunOptions& opts)>;

}  // namespace qm::skill
