// The frame of a pane's settings routes: each area registers its routes from
// its own file through settingsRoutes; a route that needs a host grant is
// refused with its 403 before its body is read (also before the malformed-body
// check of the POST guard); userConfigEdit holds the user configuration's edit
// lock from the load for editing to the save, so two edits never lose one.
//
//   void registerShellRoutes(settingsRoutes& rt) {
//     rt.gated("POST /shell", {Grant::ProviderEdit, "shell.editing_disabled", "..."}, saveShell);
//   }
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/render/write.h"
#include "serve/http.h"
#include "serve/router.h"
#include "serve/server.h"

namespace qm::serve {

class settingsRoutes {
 public:
  settingsRoutes(Server& server, Router& router) : server_(server), router_(router) {}
  Server& server() const { return server_; }
  // A route that needs no grant.
  void open(std::string_view pattern, Handler h);
  // A route that needs the grant: without it, the refusal before anything else.
  void gated(std::string_view pattern, grantRefusal refusal, Handler h);

 private:
  Server& server_;
  Router& router_;
};

// 403 "provider.editing_disabled" of the provider routes.
grantRefusal providerEditRefusal();

// Each area, one file each.
void registerProviderRoutes(settingsRoutes& rt);       // provider_routes.cc, provider_edit_routes.cc
void registerProviderSetupRoutes(settingsRoutes& rt);  // provider_setup.cc
void registerRoleRoutes(settingsRoutes& rt);           // role_routes.cc
void registerNetworkRoutes(settingsRoutes& rt);        // network_routes.cc
void registerAccountRoutes(settingsRoutes& rt);        // account_routes.cc
void registerBoundaryRoutes(settingsRoutes& rt);       // boundary_routes.cc
void registerConfigFileRoutes(settingsRoutes& rt);     // config_file_routes.cc
void registerShellRoutes(settingsRoutes& rt);          // shell_routes.cc
void registerSurfaceRoutes(settingsRoutes& rt);        // surface_routes.cc
void registerWelcomeRoutes(settingsRoutes& rt);        // surface_routes.cc
void registerStorageRoutes(settingsRoutes& rt);        // storage_routes.cc
void registerAppearanceRoutes(settingsRoutes& rt);     // appearance_routes.cc
void registerThemeRoutes(settingsRoutes& rt);          // theme_routes.cc
void registerPluginRoutes(settingsRoutes& rt);         // plugin_routes.cc
void registerHookRoutes(settingsRoutes& rt);           // hook_routes.cc
void registerCatalogRoutes(settingsRoutes& rt);        // catalog_routes.cc, mcp_routes.cc
void registerScopeRoutes(settingsRoutes& rt);          // scope_routes.cc
void registerExtensionRoutes(settingsRoutes& rt);      // extension_routes.cc
// The one settings upload taken as it arrives: "POST /appearance/wallpaper"
// as sent (appearance_routes.cc).
bool takesBodyAsItArrives(std::string_view method, std::string_view target);
// Every area above, on the pane's table.
void registerSettingsRoutes(Server& server, Router& router);

// The user configuration file loaded for editing (credentials read for
// ${VAR} expansion, nothing written back) under its edit lock, held until
// the edit goes.
class userConfigEdit {
 public:
  userConfigEdit();
  ~userConfigEdit();
  userConfigEdit(const userConfigEdit&) = delete;
  userConfigEdit& operator=(const userConfigEdit&) = delete;

  // "no config file found" when no home folder is known.
  Error pathError() const;
  config::Config& config() { return cfg_; }
  const std::string& path() const { return path_; }
  Result<> save();
  // save in two steps (config::StageSaveTo): the file is replaced only at Commit.
  Result<config::StagedSave> stage();

 private:
  std::string path_;
  config::EditRelease release_;
  config::Config cfg_;
};

// One edit of the user file under its lock. Answers a failure itself: the
// change's error through writeErr with change_status, a failed save with
// 500 (an unparsed file 409 "config.unparsed"). True when it saved.
bool editUserConfig(ResponseWriter& w, int change_status, const std::function<Error(config::Config&)>& change);

// 404 "request.not_found" "no <kind> named <name>" {kind, name}.
void refuseNotFound(ResponseWriter& w, std::string_view kind, std::string_view name);

}  // namespace qm::serve
