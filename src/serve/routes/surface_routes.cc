// Where the window places user-interface surfaces ([desktop] surface_slots)
// and whether the user has been through the welcome screen ([desktop]
// welcomed).
#include <nlohmann/json.hpp>

#include "config/load.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/settings.h"
#include "serve/routes/settings_body.h"
#include "text/strings.h"

namespace qm::serve {

namespace {

constexpr size_t kSurfaceBodyLimit = 65536;
constexpr size_t kMostSurfacePlacements = 64;
constexpr size_t kSurfaceIDMaxBytes = 128;
constexpr size_t kSlotNameMaxBytes = 64;

}  // namespace

// The configuration is loaded anew on each request, so both handlers keep no state between calls.
void registerSurfaceRoutes(settingsRoutes& rt) {
  rt.open("GET /surfaces", [](ResponseWriter& w, const Request& r) {
    auto slots = nlohmann::ordered_json::object();
    // When the configuration does not load, slots stays an empty object and the page still gets a
    // normal answer.
    if (auto cfg = config::Load()) {
      for (const auto& [surface, slot] : cfg->Desktop.SurfaceSlots) slots[surface] = slot;
    }
    writeJSONCached(w, r, nlohmann::ordered_json{{"slots", std::move(slots)}});
  });

  rt.open("POST /surfaces", [](ResponseWriter& w, const Request& r) {
    auto body = cappedObjectBody(r, kSurfaceBodyLimit);
    std::string rawSurface, rawSlot;
    if (!body || !bodyText(*body, "surface", rawSurface) || !bodyText(*body, "slot", rawSlot)) {
      return refuse(w, 400, "request.bad_body", "the request body could not be read");
    }
    const std::string surface = text::Trimmed(rawSurface), slot = text::Trimmed(rawSlot);
    // An over-long surface or slot gets the same refusal as a missing surface. Both limits count
    // bytes, after trimming. An empty slot passes, because it means "clear this placement".
    if (surface.empty() || surface.size() > kSurfaceIDMaxBytes || slot.size() > kSlotNameMaxBytes) {
      return refuseMissing(w, "surface");
    }
    userConfigEdit edit;
    if (Error e = edit.pathError()) return writeErr(w, 500, e);
    {
      config::Config& cfg = edit.config();
      auto& slots = cfg.Desktop.SurfaceSlots;
      // Clearing a surface that has no placement changes nothing and still ends in 204. The limit
      // holds only for new surfaces: with 64 recorded, moving one of them to another slot is
      // accepted, while a 65th surface gets 422. That refusal returns before edit.save(), so
      // nothing is written.
      if (slot.empty()) {
        slots.erase(surface);
      } else if (!slots.contains(surface) && slots.size() >= kMostSurfacePlacements) {
        return refuse(w, 422, "surface.too_many_slots", "too many surface placements are recorded; clear one first",
                      {{"limit", kMostSurfacePlacements}});
      } else {
        slots[surface] = slot;
      }
    }
    if (auto saved = edit.save(); !saved) return writeErr(w, 500, saved.error());
    w.WriteHeader(204);
  });
}

void registerWelcomeRoutes(settingsRoutes& rt) {
  // Only a configuration that loads and has Welcomed false makes the page show the welcome screen.
  rt.open("GET /welcome", [](ResponseWriter& w, const Request&) {
    // A configuration that does not load does not bring the welcome screen back.
    bool seen = true;
    if (auto cfg = config::Load()) seen = cfg->Desktop.Welcomed;
    // no-store keeps a browser from replaying an old "seen": false after the POST below has
    // changed it.
    w.Header().Set("Cache-Control", "no-store");
    writeJSON(w, nlohmann::ordered_json{{"seen", seen}});
  });

  rt.open("POST /welcome", [](ResponseWriter& w, const Request&) {
    // On failure only editUserConfig, which is handed w and the status 500, can answer; 204 is
    // sent just for a saved change.
    const bool saved = editUserConfig(w, 500, [](config::Config& cfg) -> Error {
      cfg.Desktop.Welcomed = true;
      return {};
    });
    if (saved) w.WriteHeader(204);
  });
}

}  // namespace qm::serve
