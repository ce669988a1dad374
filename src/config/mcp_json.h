// MCP servers declared outside the TOML files: the project's .mcp.json (read
// at load, written back by settings edits keeping what we do not know), the
// older JSON configuration of earlier releases, and pasted JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// One server object of an mcpServers map.
struct mcpServerSpec {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  StringMap Env;
  std::string URL;
  StringMap Headers;
  int64_t StartupTimeoutSeconds = 0;
  int64_t CallTimeoutSeconds = 0;
  std::map<std::string, int64_t> ToolTimeoutSeconds;
  std::optional<bool> AutoStart;
};

// The servers of one .mcp.json sorted by name; a missing file gives none.
Result<std::vector<PluginEntry>> loadMCPJSON(std::string_view path);
Result<std::optional<PluginEntry>> LoadMCPJSONPlugin(std::string_view path, std::string_view name);
// Servers from pasted JSON ({"mcpServers": ...} or a bare map), with no Source.
Result<std::vector<PluginEntry>> ParseMCPServersJSON(std::string_view data);
std::vector<PluginEntry> specsToEntries(const std::map<std::string, mcpServerSpec>& servers,
                                        const std::set<std::string>& skip);
PluginEntry pluginEntryFromMCPSpec(std::string_view name, const mcpServerSpec& server);

// The older JSON configuration's servers; problems give no entries.
std::vector<PluginEntry> loadLegacyMCP(std::string_view path);
// "name=body" or a bare body: a URL or a command line.
std::optional<PluginEntry> parseLegacyMCPSpec(std::string_view line);
std::string anonymousMCPName(int line);
// Whether the marker of the completed global MCP migration is in the state root.
bool mcpGlobalMigrationComplete();

// For one name: the project's quillmot.toml beats its .mcp.json, which beats
// the user's config.toml; other sources only add names nothing declares.
void mergeMCPJSON(Config& config, const std::vector<PluginEntry>& entries);

// The first problem of an entry: a blank name, negative time-outs, a blank
// tool name or negative per-tool time-out, a stdio entry without a command, a
// remote entry without a URL, or an unknown type.
Result<> validatePlugin(const PluginEntry& entry);

// Writes one server into a .mcp.json, keeping unknown keys; true when created.
Result<bool> UpsertMCPJSONPlugin(std::string_view path, const PluginEntry& entry);
// True when the server was there and is gone.
Result<bool> RemoveMCPJSONPlugin(std::string_view path, std::string_view name);

}  // namespace qm::config
