// The network settings page: the proxy settings and the proxy in effect,
// their save (the password never echoed, only whether one is stored) and a
// step-by-step diagnosis towards the configured provider.
#include <nlohmann/json.hpp>

#include "control/session_api.h"
#include "control/settings/boundary.h"
#include "netclient/diagnose.h"
#include "serve/http/reply.h"
#include "serve/routes/settings.h"

namespace qm::serve {

namespace {

constexpr size_t kNetworkBodyLimit = 65536;
constexpr auto kDiagnoseBound = std::chrono::seconds(30);

// The settings of the body and its two extra keys; none when a key holds the wrong type.
struct networkSave {
  control::NetworkSettings settings;
  std::string password;
  bool clear = false;
};

std::optional<networkSave> networkBody(std::string_view text) {
  if (text.size() > kNetworkBodyLimit) return std::nullopt;
  auto body = decodeLenient(text);
  if (!body || !body->is_object()) return std::nullopt;
  networkSave out;
  auto& s = out.settings;
  for (const auto& [k, v] : body->items()) {
    if (v.is_null()) continue;
    std::string* field = k == "mode"       ? &s.Mode
                         : k == "url"      ? &s.URL
                         : k == "noProxy"  ? &s.NoProxy
                         : k == "type"     ? &s.Type
                         : k == "server"   ? &s.Server
                         : k == "username" ? &s.Username
                         : k == "password" ? &out.password
                                           : nullptr;
    if (field) {
      if (!v.is_string()) return std::nullopt;
      *field = v.get<std::string>();
    } else if (k == "port") {
      if (!v.is_number_integer()) return std::nullopt;
      s.Port = v.get<int64_t>();
    } else if (k == "clearPassword") {
      if (!v.is_boolean()) return std::nullopt;
      out.clear = v.get<bool>();
    }
  }
  return out;
}

void network(Server& s, ResponseWriter& w) { writeJSON(w, control::ToJSON(s.ctl()->Settings().NetworkSettings())); }

void saveNetwork(Server& s, ResponseWriter& w, const Request& r) {
  auto body = networkBody(r.Body);
  if (!body) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  auto c = s.ctl();
  if (Error err = c->Settings().SaveNetworkSettings(body->settings, body->password, body->clear)) {
    return saveFailed(w, 400, "network.rejected", err);
  }
  // Read again: the answer shows what is now stored and in effect.
  writeJSON(w, control::ToJSON(c->Settings().NetworkSettings()));
}

void diagnoseNetwork(Server& s, ResponseWriter& w, const Request& r) {
  auto [ctx, cancel] = WithTimeout(r.Ctx, kDiagnoseBound);
  auto probes = s.ctl()->Settings().DiagnoseNetwork(ctx);
  cancel();
  writeJSON(w, {{"probes", netclient::ToJSON(probes)}});
}

}  // namespace

void registerNetworkRoutes(settingsRoutes& rt) {
  Server* s = &rt.server();
  rt.open("GET /network", [s](ResponseWriter& w, const Request&) { network(*s, w); });
  rt.open("POST /network", [s](ResponseWriter& w, const Request& r) { saveNetwork(*s, w, r); });
  rt.open("POST /network/diagnose", [s](ResponseWriter& w, const Request& r) { diagnoseNetwork(*s, w, r); });
}

}  // namespace qm::serve
