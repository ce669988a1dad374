// The contributions of the host's own pieces: a skill, a resolved hook and
// an MCP server launch record, each with the scope and origin it ranks by.
#pragma once

#include "extension/contribution.h"
#include "hook/hook.h"
#include "plugin/spec.h"
#include "skill/skill.h"

namespace qm::extension {

// Kind "skill", id the slash name; scope from the plugin and the skill's scope.
Contribution SkillContribution(const skill::Skill& s);
// Kind "hook", id "<event>#<n>" with n the hook's position among its event's hooks.
Contribution HookContribution(const hook::ResolvedHook& h, int ordinal);
// Kind "mcp_server", id the server's name; scope from its package and configuration source.
Contribution MCPServerContribution(const plugin::Spec& spec);

}  // namespace qm::extension
