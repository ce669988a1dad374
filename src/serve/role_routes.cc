// The models of the planner, sub-agent, guardian and vision roles: shown,
// changed in the user file, and put in force by rebuilding the pane in place.
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/edit/mutate.h"
#include "config/load.h"
#include "control/session_api.h"
#include "provider/provider.h"
#include "serve/reply.h"
#include "serve/settings.h"

namespace qm::serve {

namespace {

// In bytes of the raw body, tested before any of it is parsed.
constexpr size_t kRoleBodyLimit = 8192;

// Ties a role's public name to its config member, so reading and writing share one table and a new
// role needs only a row.
struct roleField {
  std::string_view role;
  std::string config::AgentConfig::*field;
};

// Sorted by role name, the order GET /roles answers in.
constexpr roleField kRoles[] = {
    {"guardian", &config::AgentConfig::GuardianModel},
    {"planner", &config::AgentConfig::PlannerModel},
    {"subagent", &config::AgentConfig::SubagentModel},
    {"vision", &config::AgentConfig::VisionModel},
};

// The match is exact, letter case included; null means no such role.
const roleField* roleNamed(std::string_view role) {
  for (const auto& r : kRoles) {
    if (r.role == role) return &r;
  }
  return nullptr;
}

// The model references of the pane's provider catalog, which holds the
// models extensions serve beside the configured ones.
std::vector<std::string> extensionProviderRefs(Server& s) {
  std::vector<std::string> out;
  const control::SessionAPIPtr api = s.ctl();
  // Without a session there are no extension models to add, so only configured ones can be chosen.
  if (!api) return out;
  for (const provider::Descriptor& d : api->ExtensionAdmin().ProviderCatalog()) out.push_back(d.Ref);
  return out;
}

void roles(ResponseWriter& w) {
  auto cfg = config::Load();
  if (!cfg) return writeErr(w, 500, cfg.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A role with no model is sent as empty text, so its key is still there.
  for (const auto& r : kRoles) out[std::string(r.role)] = std::string(ascii::TrimSpace(cfg->Agent.*r.field));
  writeJSON(w, out);
}

void setRole(Server& s, ResponseWriter& w, const Request& r) {
  auto body = r.Body.size() > kRoleBodyLimit ? Result<nlohmann::json>(std::unexpected(Error::New("too large")))
                                             : decodeLenient(r.Body);
  if (!body || !body->is_object()) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  // A missing key and a value of another type both read as empty. For "ref" that means the role's
  // model is cleared.
  auto text = [&body](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string sentRole = text("role");
  const roleField* role = roleNamed(ascii::TrimSpace(sentRole));
  // The name goes back as it was sent, though the lookup used it trimmed: " planner " finds
  // planner.
  if (!role) return refuse(w, 400, "roles.unknown", "no such role", {{"role", sentRole}});
  const std::string ref(ascii::TrimSpace(text("ref")));
  // Clearing a role needs no check; a new reference must be one the configuration or an extension
  // offers, before the file is touched.
  if (!ref.empty()) {
    auto cfg = config::Load();
    if (!cfg) return writeErr(w, 500, cfg.error());
    if (!config::ModelRefSelectable(*cfg, ref, extensionProviderRefs(s))) {
      return refuse(w, 400, "roles.model_unknown", "no configured model matches that reference", {{"model", ref}});
    }
  }
  // On false this handler writes nothing more, as the reply belongs to editUserConfig by then.
  if (!editUserConfig(w, 500, [&](config::Config& cfg) {
        cfg.Agent.*role->field = ref;
        return Error();
      })) {
    return;
  }
  // Comes after the save, so the new pane is built from the changed file. If it fails, the client
  // gets the error but the edit stays in the file.
  if (Error err = s.rebuildInPlace(r.Ctx)) return writeErr(w, 409, err);
  w.WriteHeader(204);
}

}  // namespace

void registerRoleRoutes(settingsRoutes& rt) {
  // The handlers copy this pointer rather than refer to rt, so the server must outlive the routes.
  Server* s = &rt.server();
  rt.open("GET /roles", [](ResponseWriter& w, const Request&) { roles(w); });
  // Reading the roles is open, while changing them needs the provider edit grant.
  rt.gated("POST /roles", {Grant::ProviderEdit, "roles.editing_disabled", "role editing is not enabled on this server",
                          "[agent] planner_model, subagent_model, guardian_model, vision_model"},
           [s](ResponseWriter& w, const Request& r) { setRole(*s, w, r); });
}

}  // namespace qm::serve
