// What a parsed package contributes, read from its folders on every call:
// one list of references per kind of contribution, and their counts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pluginpkg/package.h"

namespace qm::pluginpkg {

struct SkillRef {
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Invocation;
  std::string RunAs;  // "subagent" or "inline"
};

struct AgentRef {
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Invocation;
  std::string Model;
  std::vector<std::string> AllowedTools;
};

struct CommandRef {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::string Path;
  std::string Invocation;
};

struct PromptRef {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::string Path;
};

struct ThemeRef {
  std::string Name;
  std::string Path;
};

struct HookRef {
  std::string Event;
  std::string Match;
  std::string Command;
  std::string ContextFile;
  std::string Description;
};

struct MCPServerRef {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Transport;
  std::string Command;
  std::string URL;
  bool AutoStart = true;
};

struct Inventory {
  std::vector<SkillRef> Skills;
  std::vector<AgentRef> Agents;
  std::vector<CommandRef> Commands;
  std::vector<PromptRef> Prompts;
  std::vector<ThemeRef> Themes;
  std::vector<HookRef> Hooks;
  std::vector<MCPServerRef> MCPServers;
};

struct CapabilitySummary {
  int Skills = 0;
  int Agents = 0;
  int Commands = 0;
  int Hooks = 0;
  int MCPServers = 0;
  int Prompts = 0;
  int Themes = 0;
  bool Runtime = false;
};

// "subagent" or "inline" from a skill's front matter (lower-cased keys).
std::string pluginSkillRunMode(const std::map<std::string, std::string>& fields);
// A comma list, optionally bracketed, items stripped of quotes.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace qm::pluginpkg
