// Workspaces as scopes of the capability switches: each folder's identity,
// repository facts and stored project switches, labels that tell apart
// folders of the same name, and one project's MCP servers and skills as its
// own files and the activation store say (never asked of a live runtime).
//
//   auto scopes = DescribeScopes(remembered, api->Queries().WorkspaceRoot());
//   ProjectInspection p = InspectProject(scopes[1].Root);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/services/mcp_admin.h"
#include "skill/skill.h"

namespace qm::json {
class Writer;
}

namespace qm::control {

struct CapabilityScope {
  std::string Root;     // "root": as given
  std::string Name;     // "name": the last element of the path
  std::string Label;    // "label", left out when empty: set only when names repeat
  std::string Key;      // "key": the workspace identity
  bool Repo = false;    // "repo"
  int Trees = 0;        // "trees", left out when 0
  std::string Branch;   // "branch", left out when empty
  int Overrides = 0;    // "overrides": project switches stored for it
  bool Current = false; // "current", left out when false
  bool operator==(const CapabilityScope&) const = default;
};
void WriteJSON(json::Writer& w, const CapabilityScope& s);
std::string CapabilityScopeJSON(const CapabilityScope& s);

// One skill as a project sees it.
struct ProjectSkill {
  skill::Skill Skill;
  bool Enabled = true;
  // The scope of the switch that decides it ("global" when none); empty when
  // the activation store cannot be read.
  std::string SwitchScope;
  bool HasOverride = false;
};

struct ProjectInspection {
  CapabilityScope Scope;
  std::vector<MCPServerState> Servers;
  std::vector<ProjectSkill> Skills;
};

// Never fails: an unreadable store gives no overrides.
CapabilityScope DescribeScope(std::string_view folder);
// The current folder first, then the others; one scope per identity key.
std::vector<CapabilityScope> DescribeScopes(const std::vector<std::string>& folders, std::string_view current);
// An unloadable configuration gives the scope with no servers or skills.
ProjectInspection InspectProject(std::string_view folder);

// Scopes sharing a name get the shortest tail of their paths (at least two
// elements) that tells them apart, or their whole paths.
void labelScopes(std::vector<CapabilityScope>& scopes);
// The last n elements of the path with "/" between them; the whole path
// (with "\" as "/") when it has no more than n.
std::string tailSegments(std::string_view path, int n);

}  // namespace qm::control
