// The capability catalog: one flat, sorted list of everything optional a
// runtime's model can be steered to or reach through the capability proxy
// (skills, registered tools, configured MCP servers and their tools, live or
// known from the schema cache), each under a stable id. A catalog is a value
// built afresh whenever it is needed; building never fails.
//
//   auto cat = capability::BuildCatalog({.Tools = reg.AllContractEntries(), .Skills = store->List()});
//   auto [ok, missing] = cat.RequiresReady({"skill:lint", "mcp-server:git"});
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "plugin/spec.h"
#include "skill/skill.h"
#include "tool/contract.h"

namespace qm::capability {

using Kind = std::string;     // "skill", "tool", "mcp-tool", "mcp-server"
using Status = std::string;   // "ready", "configured", "stale", "failed", "disabled"
using AutoUse = std::string;  // "off", "suggest", "prefer", "require" or ""

inline constexpr std::string_view kKindSkill = "skill";
inline constexpr std::string_view kKindTool = "tool";
inline constexpr std::string_view kKindMCPTool = "mcp-tool";
inline constexpr std::string_view kKindMCPServer = "mcp-server";

inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusConfigured = "configured";
inline constexpr std::string_view kStatusStale = "stale";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusDisabled = "disabled";

struct Entry {
  std::string ID{};
  std::string Kind{};  // Kind
  std::string Name{};
  std::string Description{};
  std::string Source{};
  std::string Status{};  // Status
  bool ReadOnly = false;
  bool Destructive = false;
  std::string Cost{};
  std::string AutoUse{};  // AutoUse
  std::vector<std::string> Triggers{};
  std::vector<std::string> NegativeTriggers{};
  std::string ToolName{};
  std::vector<std::string> Aliases{};
  std::string ConnectSource{};
  std::string ConnectName{};
  std::vector<std::string> Requires{};
  std::vector<std::string> Profiles{};
  bool AutoStart = false;
  std::string FailureReason{};

  bool operator==(const Entry&) const = default;
};

struct Catalog {
  std::vector<Entry> Entries;
  std::string Fingerprint;  // 16 lower-case hex digits

  // By id, else by the first entry holding the trimmed query as an alias.
  std::optional<Entry> Lookup(std::string_view id) const;
  // Whether every non-blank item is a ready entry, and the missing ones.
  std::pair<bool, std::vector<std::string>> RequiresReady(const std::vector<std::string>& ids) const;
};

using CachedTools = std::map<std::string, std::vector<plugin::CachedTool>>;

// What a catalog is built from. Absent sets and maps read as empty; a
// freshness map that is not given marks no cache stale.
struct Inputs {
  std::vector<tool::ContractEntry> Tools;
  std::vector<skill::Skill> Skills;
  std::vector<config::PluginEntry> Servers;
  std::set<std::string> Running;
  std::map<std::string, std::string> Failures;
  std::set<std::string> Disabled;
  CachedTools Cached;
  std::optional<std::map<std::string, bool>> Fresh;
  CachedTools Live;
};

Catalog BuildCatalog(const Inputs& in);

std::vector<Entry> SkillEntries(const std::vector<skill::Skill>& skills, const std::vector<tool::ContractEntry>& tools);
std::vector<Entry> ToolEntries(const std::vector<tool::ContractEntry>& tools);
std::vector<Entry> MCPServerEntries(const Inputs& in);

struct CachedToolLists {
  CachedTools Tools;
  std::map<std::string, bool> Fresh;  // the entry was written for the entry's current key
};

// The non-empty schema-cache tool lists of the servers, by trimmed name.
CachedToolLists LoadCachedToolsForSpecs(const std::vector<plugin::Spec>& specs);
CachedToolLists LoadCachedToolsForSpecsIn(std::string_view cache_root, const std::vector<plugin::Spec>& specs);

// Items trimmed, blanks and repeats dropped, first-seen order kept.
std::vector<std::string> cleanList(const std::vector<std::string>& items);
std::vector<std::string> normalizeProfiles(const std::vector<std::string>& items);
std::string normalizeAutoUse(std::string_view v);
// The first 16 hex digits of the SHA-256 over "id|kind|status|autoUse\n" per entry.
std::string catalogFingerprint(const std::vector<Entry>& entries);

}  // namespace qm::capability
