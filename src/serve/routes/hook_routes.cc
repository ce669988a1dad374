// The hook settings page: every hook that applies to the pane's workspace by
// where it is declared, with its problems; a save of the project or global
// set; and one test run of a hook. The save and the test run start user
// programs, so they need the provider-edit grant.
#include <nlohmann/json.hpp>

#include "control/session_api.h"
#include "hook/hook.h"
#include "hook/inspect.h"
#include "serve/http/reply.h"
#include "serve/routes/settings.h"
#include "serve/routes/settings_body.h"
#include "text/strings.h"

namespace qm::serve {

namespace {

using OJ = nlohmann::ordered_json;

constexpr size_t kHookBodyLimit = 65536;
// Put among a row's issues when the event is unknown. It tells the user that the event name does
// not exist and so never fires.
constexpr std::string_view kUnknownEvent = "这个事件名不存在，它永远不会触发";

grantRefusal hookEditRefusal() {
  return {Grant::ProviderEdit, "hooks.editing_disabled", "hook editing is not enabled on this server"};
}

// Fields that are empty, zero or false are left out of the row, so a missing key means the
// default. Issues start with those found at inspection, then a matcher problem, then the unknown
// event.
OJ hookRow(const hook::Entry& e) {
  std::vector<std::string> issues = e.Issues;
  const bool known = hook::IsKnownEvent(e.Event);
  const bool usesMatch = hook::UsesToolMatcher(e.Event);
  // The matcher is checked only for events that use one. For other events a match is still shown
  // but not validated.
  if (usesMatch) {
    if (std::string problem = hook::ValidateMatcher(e.Match); !problem.empty()) issues.push_back(std::move(problem));
  }
  if (!known) issues.emplace_back(kUnknownEvent);
  OJ o = {{"event", e.Event}};
  if (!e.Match.empty()) o["match"] = e.Match;
  o["command"] = e.Command;
  if (!e.Description.empty()) o["description"] = e.Description;
  if (e.Timeout != 0) o["timeout"] = e.Timeout;
  if (!e.Cwd.empty()) o["cwd"] = e.Cwd;
  o["scope"] = e.Scope;
  if (!e.Source.empty()) o["source"] = e.Source;
  if (hook::IsBlocking(e.Event)) o["blocking"] = true;
  if (usesMatch) o["usesMatch"] = true;
  // A save can choose only the project or the global scope, so a plugin's hook can be shown but
  // not edited here.
  if (e.Scope == hook::kScopePlugin) o["readOnly"] = true;
  if (!issues.empty()) o["issues"] = issues;
  return o;
}

void hooks(Server& s, ResponseWriter& w) {
  auto api = s.ctl();
  const hook::Inspection in = api->HookAdmin().InspectHooks();
  OJ rows = OJ::array(), sources = OJ::array(), events = OJ::array();
  for (const hook::Entry& e : in.Entries) rows.push_back(hookRow(e));
  for (const hook::SourceStatus& src : in.Sources) {
    OJ o = {{"scope", src.Scope}, {"path", src.Path}, {"status", src.Status}, {"hookCount", src.HookCount}};
    if (!src.ParseError.empty()) o["parseError"] = src.ParseError;
    sources.push_back(std::move(o));
  }
  for (std::string_view name : hook::KnownEvents()) {
    events.push_back({{"name", name}, {"blocking", hook::IsBlocking(name)}, {"usesMatch", hook::UsesToolMatcher(name)}});
  }
  // The workspace's own hooks that wait for the user's trust before they run.
  const control::HookServices& admin = api->HookAdmin();
  // Untrusted hooks are counted only with a runner and a workspace root that is not blank;
  // otherwise the count is 0.
  const size_t awaiting =
      admin.runner && !text::TrimSpace(admin.workspaceRoot).empty() ? admin.runner->Untrusted().size() : 0;
  writeJSON(w, {{"hooks", rows},
                {"sources", sources},
                {"events", events},
                {"projectPath", admin.HookSettingsPath(hook::kScopeProject)},
                {"globalPath", admin.HookSettingsPath(hook::kScopeGlobal)},
                {"awaitingTrust", awaiting}});
}

// The hook fields a row or a test run sends; false when one has the wrong type.
bool hookConfigOf(const nlohmann::json& row, hook::HookConfig& c, std::string& event) {
  double timeout = 0;
  // The chain stops at the first field of a wrong type, so c may be half filled when this returns
  // false. Callers must then drop it.
  if (!bodyText(row, "event", event) || !bodyText(row, "match", c.Match) || !bodyText(row, "command", c.Command) ||
      !bodyText(row, "description", c.Description) || !bodyText(row, "cwd", c.Cwd) ||
      !bodyNumber(row, "timeout", timeout)) {
    return false;
  }
  // The fraction is cut off, so 2.9 becomes 2.
  c.Timeout = static_cast<int64_t>(timeout);
  // Only the event is trimmed, because saveHooks uses it as a map key: the same name with and
  // without outer blanks must land in one list. Match and command stay as sent.
  event = text::Trimmed(event);
  return true;
}

void saveHooks(Server& s, ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kHookBodyLimit);
  std::string scope;
  if (!body || !bodyText(*body, "scope", scope)) {
    return refuse(w, 400, "request.bad_body", "the request body could not be read");
  }
  // Missing or null hooks leave this empty, and the empty set is still passed on to the save.
  hook::Settings settings;
  if (auto it = body->find("hooks"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return refuse(w, 400, "request.bad_body", "the request body could not be read");
    for (const auto& row : *it) {
      hook::HookConfig c;
      std::string event;
      if (!row.is_object() || !hookConfigOf(row, c, event)) {
        // One bad row refuses the whole request, and nothing has been saved by then.
        return refuse(w, 400, "request.bad_body", "the request body could not be read");
      }
      // The first row of an event creates its list; later rows are appended, so hooks of one event
      // keep the order of the request.
      settings.Hooks[event].push_back(std::move(c));
    }
  }
  // Case and outer blanks do not matter, so " PROJECT " still means the project. Any other text,
  // and a missing scope, means global.
  const std::string_view chosen =
      text::EqualFold(text::TrimSpace(scope), hook::kScopeProject) ? hook::kScopeProject : hook::kScopeGlobal;
  if (auto saved = s.ctl()->HookAdmin().SaveHooks(chosen, settings); !saved) {
    return saveFailed(w, 400, "hooks.rejected", saved.error());
  }
  w.WriteHeader(204);
}

void dryRunHook(Server& s, ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kHookBodyLimit);
  hook::HookConfig c;
  std::string event;
  if (!body || !hookConfigOf(*body, c, event)) {
    return refuse(w, 400, "request.bad_body", "the request body could not be read");
  }
  // The description is type-checked like that of a saved row but is not handed to the run.
  c.Description.clear();
  auto ran = s.ctl()->HookAdmin().DryRunHook(r.Ctx, c, event);
  if (!ran) return saveFailed(w, 400, "hooks.dry_run_failed", ran.error());
  writeJSONBytes(w, 200, ran->ToJSON());
}

}  // namespace

void registerHookRoutes(settingsRoutes& rt) {
  // The handlers copy this pointer instead of referring to rt, so they do not depend on rt after
  // registration. The server has to outlive them.
  Server* s = &rt.server();
  rt.open("GET /hooks", [s](ResponseWriter& w, const Request&) { hooks(*s, w); });
  rt.gated("POST /hooks", hookEditRefusal(), [s](ResponseWriter& w, const Request& r) { saveHooks(*s, w, r); });
  rt.gated("POST /hooks/dry-run", hookEditRefusal(),
           [s](ResponseWriter& w, const Request& r) { dryRunHook(*s, w, r); });
}

}  // namespace qm::serve
