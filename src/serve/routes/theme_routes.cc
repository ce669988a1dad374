// The theme packs as the front end picks them: the list with the active
// pack, the choice saved in [desktop] theme_pack, and the packs' images.
#include <nlohmann/json.hpp>

#include "config/load.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/settings.h"
#include "serve/routes/settings_body.h"
#include "text/strings.h"
#include "theme/theme.h"

namespace qm::serve {

namespace {

constexpr size_t kThemeBodyLimit = 65536;

}  // namespace

void registerThemeRoutes(settingsRoutes& rt) {
  rt.open("GET /themes", [](ResponseWriter& w, const Request& r) {
    std::string active;
    // Without a readable configuration, or with a blank theme_pack, active stays empty and no pack
    // in the list is marked active.
    if (auto cfg = config::Load()) active = text::Trimmed(cfg->Desktop.ThemePack);
    auto list = nlohmann::ordered_json::array();
    for (const theme::Pack& p : theme::List()) list.push_back(theme::ToJSON(p, !active.empty() && p.ID == active));
    writeJSONCached(w, r, list);
  });

  rt.open("POST /themes", [](ResponseWriter& w, const Request& r) {
    auto body = cappedObjectBody(r, kThemeBodyLimit);
    std::string raw;
    if (!body || !bodyText(*body, "id", raw)) {
      return refuse(w, 400, "request.bad_body", "the request body could not be read");
    }
    const std::string id = text::Trimmed(raw);
    // An empty id skips the check and clears the saved choice. Any other id must load first, so a
    // pack that cannot be read is refused with 422 and the earlier choice stays in the
    // configuration.
    if (!id.empty()) {
      if (auto pack = theme::Load(id); !pack) return saveFailed(w, 422, "theme.unreadable", pack.error());
    }
    const bool saved = editUserConfig(w, 500, [&](config::Config& cfg) -> Error {
      cfg.Desktop.ThemePack = id;
      return {};
    });
    if (saved) w.WriteHeader(204);
  });

  rt.open("GET /themes/{id}/{asset}", [](ResponseWriter& w, const Request& r) {
    const std::string id = r.PathValue("id");
    const std::string asset = text::Trimmed(r.PathValue("asset"));
    // Only these two asset names reach theme::Asset; the id is passed on just as the path gave it.
    if (asset != "preview" && asset != "background") {
      return refuseNotFound(w, "asset", asset);
    }
    auto image = theme::Asset(id, asset);
    // Any failure to get the image is answered as an unknown theme, even when the pack exists and
    // only the image is lacking.
    if (!image) return refuseNotFound(w, "theme", id);
    w.Header().Set("Content-Type", image->ContentType);
    // A browser may reuse the image for 3600 seconds, so one replaced under the same id can show
    // its old picture for up to an hour.
    w.Header().Set("Cache-Control", "private, max-age=3600");
    w.WriteHeader(200);
    w.WriteString(std::move(image->Bytes));
  });
}

}  // namespace qm::serve
