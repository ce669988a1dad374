// Capability scopes: the projects the user has open or remembered, and the
// skill and MCP server views and switches of a project other than the pane's.
// A project view comes from that project's files and the activation store,
// never from a running controller; a switch writes only the store.
#include <nlohmann/json.hpp>

#include "config/activation.h"
#include "control/services/scopes.h"
#include "serve/http/reply.h"
#include "serve/routes/catalog_internal.h"
#include "serve/routes/workspaces.h"
#include "text/quote.h"

namespace qm::serve {

namespace {

using OJ = nlohmann::ordered_json;

// Goes through text to reuse the control layer's own JSON form; the ordered type keeps its field
// order. Parsing throws if that text is not valid JSON.
OJ scopeJSON(const control::CapabilityScope& s) { return OJ::parse(control::CapabilityScopeJSON(s)); }

std::vector<control::CapabilityScope> capabilityScopes(Server& s) {
  return control::DescribeScopes(Workspaces(), s.ctl()->Queries().WorkspaceRoot());
}

void capabilityScopeHandler(Server& s, ResponseWriter& w, const Request& r) {
  // The presence of "all" decides, not its value, so "all=0" also asks for the list.
  if (r.Query().Has("all")) {
    OJ scopes = OJ::array();
    for (const auto& sc : capabilityScopes(s)) scopes.push_back(scopeJSON(sc));
    return writeJSONCached(w, r, {{"scopes", scopes}});
  }
  writeJSONCached(w, r, currentCapabilityScope(s));
}

}  // namespace

OJ currentCapabilityScope(Server& s) { return scopeJSON(s.ctl()->Queries().CapabilityScope()); }

// Roots are compared as exact strings, so the caller must pass the spelling the scopes use; "/p/"
// does not match "/p". No value means the root is not among the known projects.
std::optional<OJ> knownProjectScope(Server& s, const std::string& root) {
  for (const auto& sc : capabilityScopes(s)) {
    if (sc.Root == root) return scopeJSON(sc);
  }
  return std::nullopt;
}

void skillsForProject(Server& s, ResponseWriter& w, const requestedWorkspace& where) {
  const control::ProjectInspection p = control::InspectProject(where.root);
  OJ rows = OJ::array();
  for (const control::ProjectSkill& ps : p.Skills) {
    // skillRow takes the override as a SkillOverride, so the inspection's flag and scope are
    // repacked into one here.
    control::SkillOverride decided;
    decided.found = ps.HasOverride;
    decided.scope = ps.SwitchScope;
    rows.push_back(skillRow(ps.Skill, ps.Enabled, decided));
  }
  // The rows describe the requested project, but "implicit" is read from this pane's controller.
  // "live" is false because no running controller stands behind the rows.
  writeJSON(w, {{"implicit", s.ctl()->SkillAdmin().ImplicitSkillInvocationEnabled()},
                {"skills", rows},
                {"scope", scopeJSON(p.Scope)},
                {"live", false}});
}

void mcpForProject(ResponseWriter& w, const requestedWorkspace& where) {
  const control::ProjectInspection p = control::InspectProject(where.root);
  OJ rows = OJ::array();
  for (const control::MCPServerState& st : p.Servers) {
    // The view comes from an inspection, not from connections, so an enabled server is told as
    // "idle" and its tool count stays 0. Transport and source are left out when empty.
    OJ o = {{"name", st.Entry.Name}, {"state", st.Enabled ? "idle" : "disabled"}, {"enabled", st.Enabled}};
    if (!st.Entry.Type.empty()) o["transport"] = st.Entry.Type;
    if (!st.Entry.Source.value.empty()) o["source"] = st.Entry.Source.value;
    o["tools"] = 0;
    if (st.LocalOverride) o["localOverride"] = true;
    addRememberedFacts(o, st);
    rows.push_back(std::move(o));
  }
  writeJSON(w, {{"servers", rows}, {"scope", scopeJSON(p.Scope)}, {"live", false}});
}

void switchForProject(ResponseWriter& w, const requestedWorkspace& where, const capabilitySwitch& in, bool mcp) {
  const config::ActivationStore store = config::DefaultActivationStore();
  // A skill is switched by name alone, without looking at the project's skills first. The store
  // needs a server's whole entry, so the MCP path below has to inspect the project to find it.
  if (!mcp) {
    auto done = in.clear ? store.ClearSkill(in.name, where.root, in.scope)
                         : store.SetSkillEnabled(in.name, where.root, in.scope, in.enabled);
    if (!done) return writeErr(w, 400, done.error());
    return writeJSON(w, {{"enabled", in.enabled}, {"scope", in.scope}, {"root", where.root}});
  }
  const control::ProjectInspection p = control::InspectProject(where.root);
  // Points into p.Servers, so the inspection must stay alive and unchanged until the store call is
  // done.
  const control::MCPServerState* found = nullptr;
  for (const auto& st : p.Servers) {
    if (st.Entry.Name == in.name) {
      found = &st;
      break;
    }
  }
  // An unknown name is refused before the store is touched, so no switch is recorded for a server
  // the project does not configure.
  if (!found) return writeErr(w, 400, Errorf("no configured MCP server named {}", text::Q(in.name)));
  auto done = in.clear ? store.ClearServer(where.root, in.scope, found->Entry)
                       : store.SetServerEnabled(where.root, in.scope, found->Entry, in.enabled);
  if (!done) return writeErr(w, 400, done.error());
  writeJSON(w, {{"name", in.name}, {"enabled", in.enabled}, {"scope", in.scope}, {"root", where.root}});
}

void registerScopeRoutes(settingsRoutes& rt) {
  Server* s = &rt.server();
  rt.open("GET /capability-scope", [s](ResponseWriter& w, const Request& r) { capabilityScopeHandler(*s, w, r); });
}

}  // namespace qm::serve
