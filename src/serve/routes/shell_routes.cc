// The shell the agent's commands run in: the choices this machine has and
// the one configured; a new choice is verified, saved and the pane rebuilt.
#include <nlohmann/json.hpp>

#include "control/settings/boundary.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/settings.h"
#include "serve/routes/settings_body.h"

namespace qm::serve {

namespace {

constexpr size_t kShellBodyLimit = 8192;

}  // namespace

void registerShellRoutes(settingsRoutes& rt) {
  Server* s = &rt.server();
  rt.open("GET /shell", [s](ResponseWriter& w, const Request&) {
    writeJSON(w, control::ToJSON(s->ctl()->Settings().ShellSettings()));
  });

  const grantRefusal refusal{Grant::ProviderEdit, "shell.editing_disabled",
                             "shell editing is not enabled on this server", "[tools.shell] prefer"};
  rt.gated("POST /shell", refusal, [s](ResponseWriter& w, const Request& r) {
    auto body = cappedObjectBody(r, kShellBodyLimit);
    std::string prefer, path;
    if (!body || !bodyText(*body, "prefer", prefer) || !bodyText(*body, "path", path)) {
      return refuse(w, 400, "request.bad_body", "the request body could not be read");
    }
    if (Error err = s->ctl()->Settings().SaveShellSettings(prefer, path)) return saveFailed(w, 400, "shell.rejected", err);
    if (Error err = s->rebuildInPlace(r.Ctx)) return rebuildFailed(w, err);
    writeJSON(w, control::ToJSON(s->ctl()->Settings().ShellSettings()));
  });
}

}  // namespace qm::serve
