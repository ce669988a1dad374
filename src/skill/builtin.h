// The skills compiled into the program: seven playbooks (init, explore,
// research, install-capability, review, security-review, test) and the
// embedded Markdown skills after them. Discovery lists them last, so any
// project, custom or user skill of the same name overrides one. The four
// read-only sub-agent skills can take the session's code-graph tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skill/builtincontent/builtincontent.h"
#include "skill/skill.h"

namespace qm::tool {
class Registry;
}

namespace qm::skill {

// Built afresh on every call: callers may change their copy.
std::vector<Skill> builtinSkills();

// The embedded skills, parsed once per process; a broken embedded set stops
// the program ("embedded builtin skills: ...").
std::vector<Skill> loadEmbeddedBuiltins();
Skill skillFromEmbedded(const builtincontent::SkillMarkdown& md);

// The registry's read-only tools named "codegraph_*" or "mcp__codegraph__*".
std::vector<std::string> CodeGraphReadTools(const tool::Registry* registry);
// A built-in explore, research, review or security-review skill with the
// names added to its allowed tools and the hint appended to its body; any
// other skill unchanged.
Skill WithCodeGraphTools(Skill s, const std::vector<std::string>& names);
// Trimmed, blank and repeated names dropped, sorted.
std::vector<std::string> normalizeExtraToolNames(const std::vector<std::string>& names);
std::string withOptionalCodeGraphHint(std::string_view body, bool on);

// "subagent" when runas is exactly "subagent", context is "fork" in any case
// or agent is not blank; else "inline".
std::string runAsFrom(std::string_view runas, std::string_view context, std::string_view agent);

}  // namespace qm::skill
