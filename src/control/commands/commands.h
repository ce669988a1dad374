// Small records of the slash commands: a filled-in message format, a skill
// typed as a command and the answer of an MCP prompt lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "plugin/prompts.h"
#include "skill/skill.h"

namespace qm::control {

// A message catalog format filled in.
template <typename... Args>
std::string msgf(std::string_view format, const Args&... args) {
  return fmt::format(fmt::runtime(format), args...);
}

// A skill typed as a slash command and the words after its name.
struct skillInvocation {
  std::string args;
  skill::Skill skill;
};

// MCPPrompt's answer: an error comes with matched set.
struct mcpPromptResult {
  std::string text;
  bool matched = false;
  Error err;
};

}  // namespace qm::control
