// What a skill set offers the controller for host-run sub-agent skill turns
// (skill_turn.cc); the controller asks its skill services for it.
#pragma once

#include <cstdint>
#include <optional>

#include "skill/runner.h"
#include "skill/skill.h"
#include "tool/profile.h"

namespace qm::control {

class SubagentSkillTurns {
 public:
  virtual ~SubagentSkillTurns() = default;
  // The runner of sub-agent skills; empty when the runtime has none.
  virtual skill::SubagentRunner SubagentRunner() = 0;
  // The runner whose sub-agents only read; empty when the runtime has none.
  virtual skill::SubagentRunner ReadOnlySubagentRunner() = 0;
  // The skill bound to the session's tools.
  virtual skill::Skill PrepareSkill(const skill::Skill& s) = 0;
  // The configured sub-agent model and effort of the skill, if any.
  virtual std::optional<tool::Profile> SkillProfile(const skill::Skill& s) = 0;
  // The next number of the host-made skill calls, from 1, never repeated.
  virtual uint64_t NextSlashSequence() = 0;
};

struct ControllerServices;
// The skill services' turn side, none when they offer none; its runner.
SubagentSkillTurns* subagentSkillTurnsOf(const ControllerServices& services);
skill::SubagentRunner subagentSkillRunnerOf(const ControllerServices& services);

}  // namespace qm::control
