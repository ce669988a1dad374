// How a skill that runs as a sub-agent is started: the runtime hands the
// skill tools an operation of this form.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "skill/skill.h"
#include "tool/profile.h"

namespace qm::skill {

struct SubagentRunOptions {
  std::string ContinueFrom;
  std::string ForkFrom;
  bool HostInitiated = false;
};

// Runs the skill as an isolated sub-agent with the task and returns its final answer.
using SubagentRunner = std::function<Result<std::string>(const Context& ctx, std::string_view task, const Skill& s,
                                                         const SubagentRunOptions& opts)>;

// The configured sub-agent model and effort for a skill; nullopt when
// neither is configured.
class ProfileSource {
 public:
  virtual ~ProfileSource() = default;
  virtual std::optional<tool::Profile> For(const Skill& s) const = 0;
};
using ProfileSourcePtr = std::shared_ptr<const ProfileSource>;

// The profile a sub-agent run of the skill shows: the configured one, else
// the skill's own model and effort; named after the skill, one item.
tool::Profile profileForSkill(const ProfileSource* source, const Skill& s);

}  // namespace qm::skill
