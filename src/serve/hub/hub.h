// The hub: the panes of one process behind one handler. A pane is local (its
// own controller, Server and Broadcaster) or remote (a proxy to a pane of a
// kernel on another machine). Requests under "/rt/<id>/" reach that pane,
// others the first pane; the hub's own routes open, list and close panes and
// keep the book of remote hosts.
//
//   serve::Hub hub({.Auth = auth, .Build = factory});
//   QM_ASSIGN_OR_RETURN(auto r2, hub.Open(ctx, "/src/other", "", ""));
//   serve::RunGracefulListener(ctx, *listener, hub.Handler());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "billing/balance.h"
#include "config/config.h"
#include "serve/http/broadcaster.h"
#include "serve/http/listener.h"
#include "serve/hub/tree.h"
#include "serve/routes/runtime_build.h"
#include "serve/routes/server.h"

namespace qm::serve {

class titleCache;

// Where a far pane is reached.
struct RemoteEndpoint {
  std::string Host;       // the configured remote host's name
  std::string Workspace;  // the workspace path on the far machine
  std::string Addr;       // host:port of the local end of the tunnel
  std::string Token;      // the far kernel's access token
  std::string Base;       // the far pane's base path ("/rt/r1")
  std::string RemoteID;
  std::string SessionPath;  // when it was opened

  Error validate() const;
};

struct RemoteLinkState {
  std::string Status;
  int64_t Attempt = 0;
  std::string Step;
  std::string Detail;
  std::string Err;
  int64_t Panes = 0;
};

// The host's service for panes on other machines.
class RemoteAttacher {
 public:
  virtual ~RemoteAttacher() = default;
  struct Attached {
    RemoteEndpoint Endpoint;  // Host, Workspace, Addr and Token filled
    std::function<void()> Release;
  };
  virtual Result<Attached> Attach(const Context& ctx, std::string_view host, std::string_view workspace) = 0;
  virtual std::vector<std::string> Candidates() = 0;
  virtual std::map<std::string, RemoteLinkState> States() = 0;
};

struct HubOptions {
  AuthOptions Auth;
  bool LoopbackOnly = true;
  // Called with each pane's Server before it is published.
  std::function<void(const ServerPtr&)> Grant;
  std::function<void(const struct Runtime&)> OnOpen;
  std::function<void(const struct Runtime&)> OnClose;
  // Wraps a new pane's broadcaster into the sink handed to runtime assembly.
  std::function<event::SinkPtr(const BroadcasterPtr&)> DecorateSink;
  surface::Surface Surface;  // normalised; "serve" by default
  std::shared_ptr<RemoteAttacher> Remote;
  RuntimeFactory Build;  // runtime assembly of panes the hub opens
  std::string Version;
  ::qm::Clock* Clock = nullptr;
};

// One pane.
struct Runtime {
  std::string ID;
  std::string Root;
  ServerPtr Server;       // none for a remote pane
  BroadcasterPtr Events;  // none for a remote pane
  std::optional<RemoteEndpoint> remote;
  std::function<void()> release;  // drops a remote pane's hold on the tunnel
  Handler handler;
  std::shared_ptr<control::SessionLeaseKeeper> leases;
  CancelFunc stop;  // ends the pane's own recovery collector (panes opened after StartRecoveryGC)

  bool Local() const { return !remote.has_value(); }
  // A copy of the endpoint and true for a remote pane.
  std::pair<RemoteEndpoint, bool> Remote() const;
  nlohmann::ordered_json view() const;
};
using RuntimePtr = std::shared_ptr<Runtime>;

class Hub {
 public:
  explicit Hub(HubOptions options);
  // The wallet balances the hub's panes share.
  const std::shared_ptr<billing::Store>& Wallets() const { return wallets_; }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Takes an already built server in as a new pane; no server: no pane, no error.
  Result<RuntimePtr> Adopt(const ServerPtr& server, const BroadcasterPtr& broadcaster);
  // Builds and publishes a local pane, or gives the pane already showing the session.
  Result<RuntimePtr> Open(const Context& ctx, std::string_view root, std::string_view session_path,
                          std::string_view model);
  // Publishes a local pane for a far pane that is already open.
  Result<RuntimePtr> OpenRemote(std::function<void()> release, RemoteEndpoint endpoint);
  Error Close(std::string_view id);
  void Shutdown();

  RuntimePtr Get(std::string_view id) const;
  nlohmann::ordered_json List() const;
  std::vector<RuntimePtr> Runtimes() const;
  std::vector<RuntimePtr> localRuntimes() const;
  serve::Handler Handler();
  // Runs the recovery-branch collector of every local pane under ctx; panes
  // opened later run theirs under a child of it.
  void StartRecoveryGC(const Context& ctx);
  // Turns interactive approval on in every local pane, then serves until ctx
  // ends and the turns it finds running have been stopped.
  Error RunGracefulListener(const Context& ctx, Listener& listener);
  std::string AuthToken() const { return auth_->Token(); }
  std::string AuthMode() const { return auth_->ModeName(); }
  // For a loopback listen address: remembers it and enables the provider
  // setup of every local pane, and of panes opened later. Whether it was one.
  bool EnableProviderSetupForListener(std::string_view addr);

  // The patterns of the hub's own routes.
  std::vector<std::string> Patterns() { return routes().Patterns(); }
  // The pane limit: desktop.max_panes capped at 32, else 8.
  static int maxRuntimes();

  // ---- workspace tree (tree.cc) ----
  // Roots of open panes in pane order, then the remembered folders; each once.
  std::vector<rootRef> roots() const;
  // Canonical session path -> id of the local pane that has it open.
  std::map<std::string, std::string> openSessions() const;
  // Local panes whose workspace root is exactly dir.
  int rootPanes(std::string_view dir) const;
  bool ownsSessionDir(std::string_view dir) const;
  std::shared_ptr<titleCache> titleCacheFor(const std::string& dir);
  std::vector<treeSession> workspaceSessions(const std::string& root, const std::map<std::string, std::string>& open);
  nlohmann::ordered_json treeJSON();

 private:
  // How long a shutdown waits for the turns it stops.
  static constexpr Duration kShutdownTurnGrace = std::chrono::seconds(10);
  void stopTurnsForShutdown();
  Router routes();
  void listRuntimes(ResponseWriter& w, const Request& r);
  void openRuntime(ResponseWriter& w, const Request& r);
  void closeRuntime(ResponseWriter& w, const Request& r);
  void routeRuntime(ResponseWriter& w, const Request& r);
  void routeDefault(ResponseWriter& w, const Request& r);
  bool refusePaneUngranted(ResponseWriter& w, const Request& r);
  // ---- remote panes and the host book (remote.cc) ----
  void openRemoteRuntime(ResponseWriter& w, const Request& r);
  void listRemoteHosts(ResponseWriter& w, const Request& r);
  void saveRemoteHost(ResponseWriter& w, const Request& r);
  void removeRemoteHost(ResponseWriter& w, const Request& r);
  void remoteCandidates(ResponseWriter& w, const Request& r);
  void remoteTree(ResponseWriter& w, const Request& r);
  std::pair<RemoteEndpoint, bool> anyRemotePane(std::string_view host) const;
  int remotePanes(std::string_view host) const;
  void closeFarRuntime(const Runtime& rt);
  // ---- workspace tree (tree.cc) ----
  void registerTreeRoutes(Router& rt);
  void tree(ResponseWriter& w, const Request& r);
  void addWorkspace(ResponseWriter& w, const Request& r);
  void removeWorkspace(ResponseWriter& w, const Request& r);
  void removeSession(ResponseWriter& w, const Request& r);
  void renameSession(ResponseWriter& w, const Request& r);

  Error tooMany() const;
  Result<std::string> resolveRoot(std::string_view root, std::string_view session_path) const;
  RuntimePtr findSession(std::string_view path) const;
  std::string nextID();
  void publish(const RuntimePtr& rt);
  Error ownSession(const ServerPtr& server, std::shared_ptr<control::SessionLeaseKeeper>* keeper);
  // What the host decided for every pane, applied to one the hub opened.
  void adoptHostDecisions(Runtime& rt);

  mutable std::shared_mutex mu_;
  std::map<std::string, RuntimePtr, std::less<>> runtimes_;
  std::vector<std::string> order_;
  int64_t seq_ = 0;
  HubOptions opts_;
  // The wallet balances of every pane's provider, fetched once for all.
  const std::shared_ptr<billing::Store> wallets_ = std::make_shared<billing::Store>();
  std::shared_ptr<authGate> auth_;
  std::shared_ptr<approvalStance> stance_;
  std::shared_ptr<const Server::PaneList> panes_;  // what each pane's server asks for its peers
  std::optional<Context> gcCtx_;  // under mu_; set by StartRecoveryGC
  std::optional<std::string> setupListener_;  // under mu_; set by EnableProviderSetupForListener
  // ---- workspace tree ----
  std::map<std::string, std::shared_ptr<titleCache>> titles_;  // under mu_
};

// The workspace root recorded in a stored session's metadata, or empty.
std::string workspaceRootForSession(std::string_view path);

// Strips "/rt/<id>" from the path before the inner handler sees it; a path
// without the prefix gets a plain 404.
Handler stripPrefix(std::string prefix, Handler inner);

// ---- remote (remote.cc) ----
// The last folder name of a far path, POSIX or Windows.
std::string remoteBaseName(std::string_view path);
// user@host:port, the port left out when it is 22 or not positive.
std::string remoteTarget(const config::RemoteHostEntry& entry);
// The coded error for a far answer of 300 or more.
Error farRefusal(std::string_view host, std::string_view path, int status, std::string_view status_text,
                 std::string_view body);
// One JSON request to the far kernel; the answer's body into *result when given.
Error farRequest(const Context& ctx, const RemoteEndpoint& ep, std::string_view method, std::string_view path,
                 const nlohmann::ordered_json* body, std::string* result);
// The reverse proxy of a remote pane.
Handler remoteProxy(RemoteEndpoint ep);

}  // namespace qm::serve
