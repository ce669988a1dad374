// The actions extensions declare, running one, and submitting a form that an
// extension showed. The routes reach the runtime's extension UI hub only
// through the controller.
#include <map>

#include <nlohmann/json.hpp>

#include "serve/reply.h"
#include "serve/settings.h"
#include "serve/settings_body.h"
#include "text/strings.h"

namespace qm::serve {

namespace {

using OJ = nlohmann::ordered_json;

// Limit in bytes passed to cappedObjectBody for both POST routes.
constexpr size_t kExtensionBodyLimit = 65536;

struct actionView {
  std::string PluginID, ActionID, Label, Slash;
};

// The runtime's extension UI hub stands behind these three; until the
// controller serves extension actions, a runtime has no hub.
constexpr std::string_view kNoHub = "no extension UI hub is installed (no extension runtimes started)";
std::vector<actionView> extensionActions(Server&) { return {}; }
Result<std::string> invokeExtensionAction(Server&, const Context&, std::string_view,
                                          const std::map<std::string, std::string>&) {
  return Failf("{}", kNoHub);
}
Error submitExtensionForm(Server&, const Context&, std::string_view, std::string_view, const nlohmann::json&) {
  return Errorf("{}", kNoHub);
}

// The list starts as an array, so having no actions gives [] and not null. Label and slash are
// left out when empty, so a client must treat both as optional.
void actions(Server& s, ResponseWriter& w) {
  OJ out = OJ::array();
  for (const actionView& a : extensionActions(s)) {
    OJ o = {{"pluginId", a.PluginID}, {"actionId", a.ActionID}};
    if (!a.Label.empty()) o["label"] = a.Label;
    if (!a.Slash.empty()) o["slash"] = a.Slash;
    out.push_back(std::move(o));
  }
  writeJSON(w, out);
}

// Reads and checks the whole body before the hub is asked, so a malformed request has no effect.
// An unreadable body answers 400, while a failure from the action itself answers 422.
void invokeAction(Server& s, ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kExtensionBodyLimit);
  std::string name;
  std::map<std::string, std::string> args;
  bool ok = body && bodyText(*body, "name", name);
  if (ok) {
    // Absent or null args mean none. Each value must be a string: {"args":{"n":"1"}} is accepted,
    // {"args":{"n":1}} is refused with 400.
    if (auto it = body->find("args"); it != body->end() && !it->is_null()) {
      ok = it->is_object();
      for (const auto& [k, v] : ok ? it->items() : nlohmann::json::object().items()) {
        if (!v.is_string()) ok = false;
        else args[k] = v.get<std::string>();
      }
    }
  }
  if (!ok) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  // Trimming comes before the empty check, so a name of blanks alone is reported as missing.
  name = text::Trimmed(name);
  if (name.empty()) return refuseMissing(w, "name");
  auto message = invokeExtensionAction(s, r.Ctx, name, args);
  if (!message) return saveFailed(w, 422, "extension.action_failed", message.error());
  writeJSON(w, {{"message", *message}});
}

void submitForm(Server& s, ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kExtensionBodyLimit);
  std::string plugin, surface;
  // Starts as an empty object, so a form sent without values, or with null, still hands the hub an
  // object. Unlike an action's args, the fields may hold any JSON type.
  nlohmann::json values = nlohmann::json::object();
  bool ok = body && bodyText(*body, "pluginId", plugin) && bodyText(*body, "surfaceId", surface);
  if (ok) {
    if (auto it = body->find("values"); it != body->end() && !it->is_null()) {
      ok = it->is_object();
      if (ok) values = *it;
    }
  }
  if (!ok) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  plugin = text::Trimmed(plugin);
  surface = text::Trimmed(surface);
  // One refusal names both fields, whichever of them is empty.
  if (plugin.empty() || surface.empty()) return refuseMissing(w, "pluginId and surfaceId");
  // An Error is true when it holds a failure; success has nothing to report and ends in 204
  // without a body.
  if (Error err = submitExtensionForm(s, r.Ctx, plugin, surface, values)) {
    return saveFailed(w, 422, "extension.form_rejected", err);
  }
  w.WriteHeader(204);
}

}  // namespace

void registerExtensionRoutes(settingsRoutes& rt) {
  // The handlers copy this pointer and do not capture rt, so what they need is a server that
  // outlives the routes.
  Server* s = &rt.server();
  rt.open("GET /extensions/actions", [s](ResponseWriter& w, const Request&) { actions(*s, w); });
  rt.open("POST /extensions/action", [s](ResponseWriter& w, const Request& r) { invokeAction(*s, w, r); });
  rt.open("POST /extensions/submit", [s](ResponseWriter& w, const Request& r) { submitForm(*s, w, r); });
}

}  // namespace qm::serve
