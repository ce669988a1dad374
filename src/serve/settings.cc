#include "serve/settings.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/edit_load.h"
#include "config/render/write.h"
#include "config/well_known.h"
#include "serve/reply.h"
#include "serve/session_routes.h"

namespace qm::serve {

void settingsRoutes::open(std::string_view pattern, Handler h) { router_.Handle(pattern, std::move(h)); }

void settingsRoutes::gated(std::string_view pattern, grantRefusal refusal, Handler h) {
  server_.gateRoute(pattern, refusal);
  Server* s = &server_;
  router_.Handle(pattern, [s, refusal = std::move(refusal), h = std::move(h)](ResponseWriter& w, const Request& r) {
    if (!s->granted(refusal.grant)) return refuseUngrantedRoute(w, refusal);
    h(w, r);
  });
}

grantRefusal providerEditRefusal() {
  return {Grant::ProviderEdit, "provider.editing_disabled", "provider editing is not enabled on this server",
          "[[providers]]"};
}

namespace {

const char* grantName(Grant g) {
  switch (g) {
    case Grant::ProviderEdit: return "providerEdit";
    case Grant::AccountAuth: return "accountAuth";
    case Grant::WorkspaceSwitch: break;
  }
  return "workspaceSwitch";
}

nlohmann::ordered_json refusalParams(const grantRefusal& refusal) {
  nlohmann::ordered_json params = {{"grant", grantName(refusal.grant)}};
  if (!refusal.key.empty()) {
    params["file"] = config::userConfigPath();
    params["key"] = refusal.key;
  }
  return params;
}

}  // namespace

void refuseUngrantedRoute(ResponseWriter& w, const grantRefusal& refusal) {
  refuse(w, 403, refusal.code, refusal.message, refusalParams(refusal));
}

void registerSettingsRoutes(Server& server, Router& router) {
  settingsRoutes rt(server, router);
  registerProviderSetupRoutes(rt);
  registerProviderRoutes(rt);
  registerRoleRoutes(rt);
  registerNetworkRoutes(rt);
  registerAccountRoutes(rt);
  registerBoundaryRoutes(rt);
  registerConfigFileRoutes(rt);
  registerShellRoutes(rt);
  registerSurfaceRoutes(rt);
  registerWelcomeRoutes(rt);
  registerStorageRoutes(rt);
  registerAppearanceRoutes(rt);
  registerThemeRoutes(rt);
  registerPluginRoutes(rt);
  registerHookRoutes(rt);
  registerCatalogRoutes(rt);
  registerScopeRoutes(rt);
  registerExtensionRoutes(rt);
}

void Server::gateRoute(std::string_view pattern, grantRefusal refusal) {
  std::lock_guard lock(gatesMu_);
  gates_.insert_or_assign(std::string(pattern), std::move(refusal));
}

bool Server::refuseUngranted(ResponseWriter& w, std::string_view method, std::string_view path) const {
  const std::string key = std::string(method) + " " + std::string(path);
  grantRefusal refusal;
  {
    std::lock_guard lock(gatesMu_);
    auto it = gates_.find(key);
    if (it == gates_.end()) return false;
    refusal = it->second;
  }
  if (granted(refusal.grant)) return false;
  refuseUngrantedRoute(w, refusal);
  return true;
}

nlohmann::ordered_json Server::grantsStatus() const {
  nlohmann::ordered_json refused = nlohmann::ordered_json::object();
  {
    std::lock_guard lock(gatesMu_);
    for (const auto& [pattern, refusal] : gates_) {
      if (!granted(refusal.grant)) refused[pattern] = refusalBody(refusal.code, refusal.message, refusalParams(refusal));
    }
  }
  // Keys in sorted order, as the status writes its own.
  return {{"accountAuth", granted(Grant::AccountAuth)},
          {"providerEdit", granted(Grant::ProviderEdit)},
          {"refused", std::move(refused)},
          {"workspaceSwitch", granted(Grant::WorkspaceSwitch)}};
}

Error Server::rebuildInPlace(const Context& ctx) {
  const std::string ref = currentModelRef(*ctl());
  if (ref.empty()) return Errorf("no current model to rebuild on");
  return switchModel(ctx, ref);
}

userConfigEdit::userConfigEdit() : path_(config::userConfigPath()) {
  if (ascii::TrimSpace(path_).empty()) return;
  release_ = config::LockUserConfigEdits();
  cfg_ = config::loadForEdit(path_, true);
}

userConfigEdit::~userConfigEdit() { release_(); }

Error userConfigEdit::pathError() const {
  if (ascii::TrimSpace(path_).empty()) return Errorf("no config file found");
  return Error();
}

Result<> userConfigEdit::save() {
  if (Error err = pathError()) return std::unexpected(err);
  return config::SaveTo(cfg_, path_);
}

Result<config::StagedSave> userConfigEdit::stage() {
  if (Error err = pathError()) return std::unexpected(err);
  return config::StageSaveTo(cfg_, path_);
}

bool editUserConfig(ResponseWriter& w, int change_status, const std::function<Error(config::Config&)>& change) {
  userConfigEdit edit;
  if (Error err = edit.pathError()) {
    writeErr(w, 500, err);
    return false;
  }
  if (Error err = change(edit.config())) {
    writeErr(w, change_status, err);
    return false;
  }
  if (auto saved = edit.save(); !saved) {
    writeErr(w, 500, saved.error());
    return false;
  }
  return true;
}

void refuseNotFound(ResponseWriter& w, std::string_view kind, std::string_view name) {
  refuse(w, 404, "request.not_found", "no " + std::string(kind) + " named " + std::string(name),
         {{"kind", kind}, {"name", name}});
}

}  // namespace qm::serve
