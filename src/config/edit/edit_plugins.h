// MCP server edits: the validation every stored entry passes, and changes
// of one server in the file that declares it (the user configuration, the
// project's quillmot.toml or .mcp.json, or the legacy JSON file, where a
// removal disables the server), under the files' edit locks and with the
// files put back as they were when a later step fails. Servers of an
// installed plugin package are managed by their package and refused here.
//
// None of these carries a launch approval over: an edited entry has a new
// launch identity, so the user approves it again before it starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/mcp_json.h"

namespace qm::config {

// Removes the first entry of exactly that name; false when there is none.
bool RemovePlugin(Config& config, std::string_view name);
// Strips the credentials of the first server of that exact name, in memory:
// auth-like headers and variables, and the URL's user information and
// credential parameters. removed says whether anything was there.
struct PluginAuthClear {
  bool removed = false;
  PluginEntry entry;  // a copy of the updated entry
};
Result<PluginAuthClear> ClearPluginAuthentication(Config& config, std::string_view name);

// The file that declares the entry for the workspace root; "" for a server
// of a plugin package.
std::string MCPConfigPathForEntry(std::string_view root, const PluginEntry& entry);
// The first of the root's quillmot.toml and the user configuration
// candidates that declares the name, or "".
std::string pluginTOMLSourcePathForRoot(std::string_view root, std::string_view name);
// Every user configuration candidate, then quillmot.toml and .mcp.json of
// the root, then the legacy JSON file.
std::vector<std::string> mcpConfigSourcePathsForRoot(std::string_view root);

// A path written (or that would have been) and the failure, if any.
struct PluginSourceWrite {
  std::string path;
  Error err;
};
// Updates the server in its declaring file; a server of the legacy JSON file
// is saved into the user configuration.
PluginSourceWrite UpsertPluginInSourceForRoot(std::string_view root, PluginEntry entry);
// Adds or replaces a global server in the user configuration and switches it
// on (enable) or drops its global switch. Refused when a workspace file or a
// package declares that name. A failed switch puts the user file back.
PluginSourceWrite InstallUserPluginForRoot(std::string_view root, bool enable, PluginEntry entry);

struct PluginSourceRemoval {
  bool removed = false;
  std::string path;
  Error err;
  std::optional<PluginEntry> entry;  // the effective entry found
};
// Removes the server from the file that declares it (disables it in the
// legacy JSON file).
PluginSourceRemoval RemovePluginFromEffectiveSourceForRoot(std::string_view root, std::string_view name);
// The caller holds the locks of the root's source files.
PluginSourceRemoval removePluginFromSourceForRootLocked(std::string_view path, const PluginEntry& entry);

// A planned change of one file with the bytes and mode to undo it.
struct configSourceEdit {
  std::string path;        // as the caller named it
  std::string accessPath;  // the real file read and written
  std::string snapshot;
  unsigned mode = 0;
  std::function<Result<>()> apply;
};
Result<configSourceEdit> newConfigSourceEdit(std::string_view path, std::function<Result<>()> apply);
// Runs the edits in order; on a failure restores the failed one and every
// earlier one, newest first, to their snapshots.
Result<> applyConfigSourceEdits(const std::vector<configSourceEdit>& edits);

// The edit that disables the name in the legacy JSON file: an unnamed
// entry for it leaves "mcp", a named one or a server object is
// listed in "mcpDisabled". Nothing to change (false) when the file is
// missing, does not parse or already says so.
struct legacyMCPDisablePlan {
  configSourceEdit edit;
  bool change = false;
};
Result<legacyMCPDisablePlan> planLegacyMCPDisable(std::string_view path, std::string_view name);

struct MCPImport {
  int given = 0;
  int added = 0;
  int updated = 0;  // replaced a server of the same name
};
// Adds or replaces the entries in the user configuration file, under its edit
// lock; nothing is written when one entry is refused or the file cannot be saved.
Result<MCPImport> importMCPEntries(const std::vector<PluginEntry>& entries);

}  // namespace qm::config
