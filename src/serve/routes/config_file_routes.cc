// The repair of a user configuration that no longer parses: the problem as
// the parser met it, and the rewrite of bad escapes with a backup of the
// broken file. Both need the settings-edit grant.
#include <nlohmann/json.hpp>

#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/settings.h"

namespace qm::serve {

namespace {

nlohmann::ordered_json problemJSON(const std::optional<control::ConfigProblem>& p) {
  if (!p) return nullptr;
  return nlohmann::ordered_json::parse(control::ConfigProblemJSON(*p));
}

}  // namespace

void registerConfigFileRoutes(settingsRoutes& rt) {
  Server* s = &rt.server();
  const grantRefusal refusal{Grant::ProviderEdit, "config.editing_disabled",
                             "config editing is not enabled on this server"};
  rt.gated("GET /config/problem", refusal, [s](ResponseWriter& w, const Request&) {
    writeJSON(w, problemJSON(s->ctl()->Settings().ConfigProblem()));
  });

  rt.gated("POST /config/repair", refusal, [s](ResponseWriter& w, const Request& r) {
    auto backup = s->ctl()->Settings().RepairConfigFile();
    if (!backup) {
      return refuse(w, 422, "config.not_repairable", backup.error().Message(),
                    {{"detail", backup.error().Message()}});
    }
    if (Error err = s->rebuildInPlace(r.Ctx)) return rebuildFailed(w, err);
    writeJSON(w, nlohmann::ordered_json{{"backup", *backup}, {"problem", problemJSON(s->ctl()->Settings().ConfigProblem())}});
  });
}

}  // namespace qm::serve
