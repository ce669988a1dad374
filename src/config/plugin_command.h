// MCP server command lines: a command written as one line is split into the
// program and its arguments when that is safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::config {

struct NormalizedPlugin {
  PluginEntry entry;
  bool changed = false;  // the command was split into command and args
};
NormalizedPlugin NormalizePluginCommandLine(PluginEntry entry);
// In place, for every entry of the list.
void normalizePluginCommandLines(std::vector<PluginEntry>& plugins);

std::string pluginEntryTransport(const PluginEntry& entry);
std::optional<std::vector<std::string>> splitPluginCommandLine(std::string_view line);
bool shouldSplitPluginCommand(std::string_view line, std::string_view first);
bool knownMCPCommandRunner(std::string_view word);
std::string commandBase(std::string_view word);
bool preservesUnquotedWindowsPath(std::string_view line);

}  // namespace qm::config
