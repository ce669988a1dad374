// What happens to a skill between its file and the model: a folder skill's
// references/ and scripts/ folded into its body at parse time, and before a
// run the binding of a plugin skill to the MCP tools its package provides
// in this runtime, and the check of its required capabilities.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace qm::skill {

// "skill invocation unavailable": a required capability is not ready.
extern const Error ErrInvocationUnavailable;

// The MCP tools of this runtime that a skill's plugin package provides.
class ToolBindings {
 public:
  virtual ~ToolBindings() = default;
  virtual std::vector<tool::MCPBinding> For(const Skill& s) const = 0;
};

// Which required capability ids are not ready now, in input order.
class InvocationPolicy {
 public:
  virtual ~InvocationPolicy() = default;
  virtual std::vector<std::string> Missing(const std::vector<std::string>& ids) const = 0;
};

// The allowed-tool list widened to this runtime's names: a plain entry that
// names exactly one binding becomes its callable name and capability id; a
// pattern stays and gains the ids (and names it does not cover) of what it
// matches.
std::vector<std::string> bindAllowedTools(const std::vector<std::string>& allowed,
                                          const std::vector<tool::MCPBinding>& bindings);

// The skill with the bindings applied: allowed tools widened and the
// bindings section appended, once. Unchanged without bindings.
Skill prepareWithBindings(const Skill& s, std::vector<tool::MCPBinding> bindings);

// Shell-style: "*" any run without "/", "?" one such character, classes
// with ranges and "^", "\" escapes. A malformed pattern matches nothing.
bool shellMatch(std::string_view pattern, std::string_view name);

// Reference files and scripts of a folder skill (path ends in SKILL.md),
// read only inside the skill's folder: nothing reached through a link or
// ".." outside it, each reference at most kMaxReferenceBytes and all of
// them together at most kMaxReferencesBytes.
inline constexpr size_t kMaxReferenceBytes = 256 << 10;
inline constexpr size_t kMaxReferencesBytes = 1 << 20;
std::string loadBodyWithReferences(const std::string& path, std::string body);
std::string loadBodyWithScripts(const std::string& path, std::string body);

}  // namespace qm::skill
