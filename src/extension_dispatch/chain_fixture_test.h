// Interceptor chains over real scripted sidecars (qm_test_sidecar), one per
// plugin, each playing its own intercept answers, and the rulings they give.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension_dispatch/dispatcher.h"
#include "extension_sidecar/sidecar_fixture_test.h"

namespace qm::extension::dispatch::testchain {

using nlohmann::json;
using sidecar::testfixture::OptionsFor;
using sidecar::testfixture::SidecarHome;

// The payload becomes the replacement inside one scripted answer: {"name":"read"} gives
// {"result":{"decision":"replace","replacement":{"name":"read"}}}.
inline json replaceWith(json payload) {
  return {{"result", {{"decision", "replace"}, {"replacement", std::move(payload)}}}};
}
// An empty reason leaves the key out, so decide("deny") gives {"result":{"decision":"deny"}}.
inline json decide(std::string decision, std::string reason = "") {
  json r = {{"decision", std::move(decision)}};
  if (!reason.empty()) r["reason"] = std::move(reason);
  return {{"result", r}};
}

// Dispatchers from Make hold a pointer to this fixture in their lookup and warning callbacks, so
// it must outlive them.
struct ChainFixture {
  SidecarHome home;
  std::map<std::string, std::shared_ptr<sidecar::Client>> clients;
  std::vector<std::string> warnings;
  std::mutex warningsMu;

  // intercepts: point → the sidecar's plan for it (see qm_test_sidecar).
  void Add(const std::string& name, json intercepts, json runtime = json::object()) {
    // The sidecar's declared points are the keys of its plan, so the two cannot differ.
    json points = json::array();
    for (auto& [point, plan] : intercepts.items()) points.push_back(point);
    runtime["intercepts"] = points;
    home.Add({.name = name, .runtime = runtime, .script = {{"intercepts", intercepts}}});
    auto c = sidecar::StartClient(Background(), OptionsFor(home, name));
    // A failed start returns from Add but not from the calling test, and leaves no entry in
    // clients.
    ASSERT_TRUE(c) << name << ": " << c.error().Message();
    clients[name] = *c;
  }
  // Clients are closed here, while home still exists; members are destroyed after this body.
  ~ChainFixture() {
    for (auto& [n, c] : clients) (void)c->Close();
  }
  DispatcherPtr Make(std::map<InterceptorPoint, std::vector<std::string>> chains, std::set<std::string> required = {},
                     std::optional<std::map<Slot, ContributionSource>> slots = std::nullopt) {
    Options o;
    for (auto& [point, plugins] : chains) {
      for (auto& p : plugins) {
        Contribution c;
        c.Kind = std::string(kKindInterceptor);
        c.ID = p + ":" + point;
        c.Source.PluginID = p;
        o.Chains[point].push_back(c);
      }
    }
    o.Slots = std::move(slots);
    // The name is looked up at each call, and one that was never added gives null, which is how a
    // test plays a plugin without a sidecar.
    o.Clients = [this](std::string_view plugin) -> ClientPtr {
      auto it = clients.find(std::string(plugin));
      return it == clients.end() ? nullptr : WrapSidecar(it->second);
    };
    o.Required = std::move(required);
    o.Warn = [this](std::string w) {
      // The dispatcher calls Warn after releasing its own lock, so appends are serialised here.
      std::lock_guard lock(warningsMu);
      warnings.push_back(std::move(w));
    };
    return New(std::move(o));
  }
  // Counts intercepts of all points together; AskedAt narrows them to one.
  size_t Asked(const std::string& name) const { return home.Received(name, "extension/intercept").size(); }
  // The intercepts of one point the sidecar was asked.
  std::vector<json> AskedAt(const std::string& name, const std::string& point) const {
    std::vector<json> out;
    for (const json& f : home.Received(name, "extension/intercept")) {
      if (f["params"].value("event", "") == point) out.push_back(f);
    }
    return out;
  }
  // Waits for the event notification of a point to reach the sidecar.
  bool Heard(const std::string& name, const std::string& point) const {
    // Records may lack a frame, so its presence is checked before it is indexed; indexing a const
    // json object by a missing key is undefined.
    return home.WaitRecord(name, [&](const json& r) {
      return r.contains("frame") && r["frame"].is_object() && r["frame"].value("method", "") == "extension/event" &&
             r["frame"]["params"].value("event", "") == point;
    });
  }
};

}  // namespace qm::extension::dispatch::testchain
