// The slash_command tool: the model expands a custom command or a skill by
// name, the way the user would type it, and acts on the text it gets back.
//
//   auto t = command::NewSlashCommandTool({{"review", "Review a file", "<path>", render}});
//   registry.Add(t);  // replaces the tool added before
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command/command.h"
#include "tool/tool.h"

namespace qm::command {

struct SlashEntry {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  // The expanded text for the argument words.
  std::function<std::string(const std::vector<std::string>& args)> Render;
};

inline constexpr std::string_view kSlashCommandToolName = "slash_command";

// Entries are keyed by their trimmed name without one leading "/"; blank
// names are dropped and a later entry replaces an earlier one of its name.
tool::ToolPtr NewSlashCommandTool(const std::vector<SlashEntry>& entries);

// The render function of a command: its body over the arguments.
SlashEntry EntryForCommand(const Command& c);

}  // namespace qm::command
