// The actions extensions declare, running one, and submitting a form that an
// extension showed. The routes reach the runtime's extension UI hub only
// through the controller.
#include <map>

#include <nlohmann/json.hpp>

#include "control/session_api.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/settings.h"
#include "serve/routes/settings_body.h"
#include "text/strings.h"

namespace qm::serve {

namespace {

using OJ = nlohmann::ordered_json;

constexpr size_t kExtensionBodyLimit = 65536;

// Without a pane's controller there is no runtime, and so no hub.
constexpr std::string_view kNoHub = "no extension UI hub is installed (no extension runtimes started)";

// Without a controller the list is simply empty, while invoking and submitting fail with kNoHub.
std::vector<control::ExtensionActionView> extensionActions(Server& s) {
  auto ctl = s.ctl();
  return ctl ? ctl->ExtensionAdmin().ExtensionActions() : std::vector<control::ExtensionActionView>{};
}

Result<std::string> invokeExtensionAction(Server& s, const Context& ctx, std::string_view name,
                                          const std::map<std::string, std::string>& args) {
  auto ctl = s.ctl();
  if (!ctl) return Failf("{}", kNoHub);
  return ctl->ExtensionAdmin().InvokeExtensionAction(ctx, name, args);
}

// The controller takes each value as its JSON text.
Error submitExtensionForm(Server& s, const Context& ctx, std::string_view plugin, std::string_view surface,
                          const nlohmann::json& values) {
  auto ctl = s.ctl();
  if (!ctl) return Errorf("{}", kNoHub);
  std::map<std::string, std::string> texts;
  // Text keeps its JSON quotes: the value hi arrives as "hi" with the quotes, while the number 3
  // arrives as a bare 3.
  for (const auto& [k, v] : values.items()) texts[k] = v.dump();
  return ctl->ExtensionAdmin().SubmitExtensionForm(ctx, plugin, surface, std::move(texts));
}

void actions(Server& s, ResponseWriter& w) {
  // Starting from an array makes the answer [] rather than null when there are no actions.
  OJ out = OJ::array();
  for (const control::ExtensionActionView& a : extensionActions(s)) {
    OJ o = {{"pluginId", a.PluginID}, {"actionId", a.ActionID}};
    // Label and slash are left out when empty, so a client must not expect them on each entry.
    if (!a.Label.empty()) o["label"] = a.Label;
    if (!a.Slash.empty()) o["slash"] = a.Slash;
    out.push_back(std::move(o));
  }
  writeJSON(w, out);
}

// Reads and checks the whole body before anything runs, so a bad argument cannot leave an action
// started with part of its arguments. A missing or null args counts as no arguments.
void invokeAction(Server& s, ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kExtensionBodyLimit);
  std::string name;
  std::map<std::string, std::string> args;
  bool ok = body && bodyText(*body, "name", name);
  if (ok) {
    if (auto it = body->find("args"); it != body->end() && !it->is_null()) {
      ok = it->is_object();
      for (const auto& [k, v] : ok ? it->items() : nlohmann::json::object().items()) {
        // One value that is not a string refuses the whole request: {"n": "3"} passes, {"n": 3}
        // gets a 400.
        if (!v.is_string()) ok = false;
        else args[k] = v.get<std::string>();
      }
    }
  }
  if (!ok) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  // Trimmed before the check, so a name of blanks is refused as missing.
  name = text::Trimmed(name);
  if (name.empty()) return refuseMissing(w, "name");
  auto message = invokeExtensionAction(s, r.Ctx, name, args);
  if (!message) return saveFailed(w, 422, "extension.action_failed", message.error());
  writeJSON(w, {{"message", *message}});
}

void submitForm(Server& s, ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kExtensionBodyLimit);
  std::string plugin, surface;
  // Stays an empty object when values is absent or null, so a form without fields can still be
  // submitted.
  nlohmann::json values = nlohmann::json::object();
  bool ok = body && bodyText(*body, "pluginId", plugin) && bodyText(*body, "surfaceId", surface);
  if (ok) {
    if (auto it = body->find("values"); it != body->end() && !it->is_null()) {
      // Only the outer shape is checked here; unlike action arguments, the values inside may be of
      // any JSON type.
      ok = it->is_object();
      if (ok) values = *it;
    }
  }
  if (!ok) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  plugin = text::Trimmed(plugin);
  surface = text::Trimmed(surface);
  // Either one being blank gives the same refusal, which names both fields.
  if (plugin.empty() || surface.empty()) return refuseMissing(w, "pluginId and surfaceId");
  if (Error err = submitExtensionForm(s, r.Ctx, plugin, surface, values)) {
    return saveFailed(w, 422, "extension.form_rejected", err);
  }
  // Success carries no body, unlike an action, which answers with its message.
  w.WriteHeader(204);
}

}  // namespace

void registerExtensionRoutes(settingsRoutes& rt) {
  // The handlers capture the server pointer and not rt, so they do not depend on rt outliving this
  // call, but the server must outlive them.
  Server* s = &rt.server();
  rt.open("GET /extensions/actions", [s](ResponseWriter& w, const Request&) { actions(*s, w); });
  rt.open("POST /extensions/action", [s](ResponseWriter& w, const Request& r) { invokeAction(*s, w, r); });
  rt.open("POST /extensions/submit", [s](ResponseWriter& w, const Request& r) { submitForm(*s, w, r); });
}

}  // namespace qm::serve
