// The network settings page: the proxy settings and the proxy in effect,
// their save (the password never echoed, only whether one is stored) and a
// step-by-step diagnosis towards the configured provider.
#include <nlohmann/json.hpp>

#include "control/boundary.h"
#include "control/controller.h"
#include "netclient/diagnose.h"
#include "serve/reply.h"
#include "serve/settings.h"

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

// The controller's boundary services read and save the settings; a pane
// without a concrete controller has none and says so.
control::NetworkSettings settingsOf(const control::ControllerPtr& c) {
  if (c) return control::networkSettingsView(*c);
  control::NetworkSettings none;
  none.Mode = "auto";
  none.Effective = "读不到配置";
  return none;
}

void network(Server& s, ResponseWriter& w) { writeJSON(w, control::ToJSON(settingsOf(s.concrete()))); }

void saveNetwork(Server& s, ResponseWriter& w, const Request& r) {
  auto body = networkBody(r.Body);
  if (!body) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  auto c = s.concrete();
  if (!c) return saveFailed(w, 400, "network.rejected", Errorf("this pane has no controller to save settings"));
  if (auto saved = control::saveNetworkSettings(*c, body->settings, body->password, body->clear); !saved) {
    return saveFailed(w, 400, "network.rejected", saved.error());
  }
  writeJSON(w, control::ToJSON(settingsOf(c)));
}

void diagnoseNetwork(Server& s, ResponseWriter& w, const Request& r) {
  auto c = s.concrete();
  std::vector<netclient::Probe> probes;
  if (c) {
    auto [ctx, cancel] = WithTimeout(r.Ctx, kDiagnoseBound);
    probes = control::diagnoseNetwork(*c, ctx);
    cancel();
  } else {
    netclient::Probe p;
    p.step = "proxy";
    p.detail = "读不到配置";
    probes.push_back(std::move(p));
  }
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
