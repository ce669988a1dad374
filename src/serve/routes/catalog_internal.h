// What the skill, MCP and capability-scope routes share: which workspace a
// request is about, the body of a switch, and the project views of another
// open or remembered project (scope_routes.cc).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/services/mcp_admin.h"
#include "control/services/services.h"
#include "serve/http/http.h"
#include "serve/routes/server.h"
#include "serve/routes/settings.h"

namespace qm::serve {

struct requestedWorkspace {
  bool refused = false;  // answered 400 "project.unknown"
  bool other = false;    // a known project other than the pane's workspace
  std::string root;
  nlohmann::ordered_json scope;  // the other project's capability scope
};

struct capabilitySwitch {
  std::string name;
  std::string scope;  // "global" or "project"
  std::string root;
  bool enabled = false;
  bool clear = false;
};

// The trimmed root asked for: empty or the pane's own workspace is the
// current workspace; a known project scope's root is another project;
// anything else is refused here.
requestedWorkspace resolveRequestedRoot(Server& s, ResponseWriter& w, std::string_view asked);
// The body of the two switches; a blank name or an unreadable body is refused
// as a missing name.
std::optional<capabilitySwitch> decodeSwitch(ResponseWriter& w, const Request& r);
// "global" for the trimmed scope "global" in any case, else "project".
std::string activationScope(std::string_view scope);

// A row of the skills page.
nlohmann::ordered_json skillRow(const skill::Skill& sk, bool enabled, const control::SkillOverride& decided);

// ---- capability scopes (scope_routes.cc) ----
nlohmann::ordered_json currentCapabilityScope(Server& s);
// The scope of a known project whose root is exactly root, if any.
std::optional<nlohmann::ordered_json> knownProjectScope(Server& s, const std::string& root);
void skillsForProject(Server& s, ResponseWriter& w, const requestedWorkspace& where);
void mcpForProject(ResponseWriter& w, const requestedWorkspace& where);
void switchForProject(ResponseWriter& w, const requestedWorkspace& where, const capabilitySwitch& in, bool mcp);
void registerScopeRoutes(settingsRoutes& rt);

// ---- MCP servers (mcp_routes.cc) ----
// The configured state's cached description and tools, when it has any.
void addRememberedFacts(nlohmann::ordered_json& row, const control::MCPServerState& st);
void registerMCPRoutes(settingsRoutes& rt);
// Disconnects a server of the pane's runtime; true when something went.
bool disconnectPaneMCPServer(Server& s, std::string_view name);

}  // namespace qm::serve
