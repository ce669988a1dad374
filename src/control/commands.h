// What the slash commands, their argument lists and the management notices
// call of services that other parts of the runtime own: the skill set, the
// MCP host, memory, product docs, plugin texts and the legacy rescue. Every
// service is optional: an empty one makes its command answer that it is
// unavailable, or its list empty.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "control/slash.h"
#include "event/sink.h"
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

struct CommandServices {
  // ---- The skill set ----
  std::function<std::vector<skill::Skill>()> enabledSkills;
  // The skills invocable as slash commands.
  std::function<std::vector<skill::Skill>()> slashSkills;
  std::function<std::vector<skill::Skill>()> disabledSkills;
  // The skill's text for the arguments (through the skill store); skill::Render when empty.
  std::function<std::string(std::string_view args, const skill::Skill& s)> renderSkill;
  // scope: "project" or "global".
  std::function<Error(std::string_view name, std::string_view scope, bool enabled)> setSkillEnabled;
  // Runs a sub-agent skill with the task as a turn.
  std::function<void(std::string_view task, std::string_view command, std::string_view display, const skill::Skill& s)>
      runSubagentSkillSlash;

  // ---- MCP ----
  // A copy of the host's lists; nullopt without a host.
  std::function<std::optional<plugin::HostView>()> mcpHost;
  // The number of tools of the connected configured server.
  std::function<Result<int>(std::string_view name)> connectConfiguredMCP;

  // ---- Memory and docs ----
  std::function<std::string(std::string_view args)> memoryCommandText;
  // (ids and names of the live facts, archive paths of the archived ones).
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()> memoryCompletionData;
  std::function<Result<std::string>(const Context& ctx, std::string_view question)> docsCommandPrompt;
  std::function<Result<std::string>(std::string_view language, std::string_view word)> commandOverview;

  // ---- Plugin packages (of the home folder) ----
  std::function<Result<std::string>()> pluginListText;
  std::function<Result<std::string>(std::string_view name)> pluginShowText;
  std::function<Result<std::vector<std::string>>()> pluginNames;

  // ---- Legacy data rescue: reports on the sink itself ----
  std::function<void(std::string_view args, const event::SinkPtr& sink)> legacyRescue;

  // ---- The workspace search behind reference completion (fileref::Search when empty) ----
  RefSearchFunc refSearch;
};

}  // namespace qm::control
