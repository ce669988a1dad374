// The HTTP API of one pane: its session controller (through SessionAPI), its
// Broadcaster, its session lease keeper and the route table through which a
// front end drives the pane. The handler chain is the request log, the origin
// guard, the authentication gate, the POST guard and the route table.
//
//   auto srv = serve::Server::New(api, nullptr, {.Mode = "token"});
//   serve::Handler h = srv->Handler();
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "control/lease_keeper.h"
#include "control/session_api.h"
#include "event/sink.h"
#include "serve/http/auth.h"
#include "serve/http/broadcaster.h"
#include "serve/http/http.h"
#include "serve/http/router.h"
#include "serve/routes/runtime_build.h"

namespace qm::serve {

class titleService;
class wireLog;
struct wireTask;
struct providerSetupState;

// What the host lets a pane's clients do beyond the session routes; all off
// until the host grants them.
enum class Grant { WorkspaceSwitch, ProviderEdit, AccountAuth };

struct hostGrants {
  std::atomic<bool> workspaceSwitch{false};
  std::atomic<bool> providerEdit{false};
  std::atomic<bool> accountAuth{false};
};

// What a route answers without its grant: 403 with this code and message,
// params naming the grant and, when the setting lives in the user's
// config.toml, that file and the key to edit there instead.
struct grantRefusal {
  Grant grant;
  std::string code;
  std::string message;
  std::string key{};  // e.g. "[[providers]]"; empty: no key of config.toml holds it
};
// The 403 of a refusal.
void refuseUngrantedRoute(ResponseWriter& w, const grantRefusal& refusal);

class Server;

// The hold a pane's runtimes are built with: before a queued message of the
// pane starts by itself, a configuration written since the runtime was
// built is taken up, and the message then starts on the runtime that
// serves. Made before the pane's first build (which it is handed to) and
// given to the pane's server, which answers it from then on; until then,
// and once the server is gone, messages start at once.
class PaneAutoStart final : public control::AutoStartHold {
 public:
  bool MayStartQueued() override;

 private:
  friend class Server;
  std::mutex mu_;
  std::weak_ptr<Server> server_;  // under mu_
};

struct ServerOptions {
  AuthOptions Auth;
  // Refuse Host names that are not loopback (a listener on loopback).
  bool LoopbackOnly = true;
  surface::Surface Surface = surface::kServe;
  // The ticker of the event stream's keep-alive; the default clock when null.
  ::qm::Clock* Clock = nullptr;
  // The hold the pane's first runtime was built with; a new one (for the
  // rebuilds) when null.
  std::shared_ptr<PaneAutoStart> AutoStart{};
};

inline constexpr auto kStreamPing = std::chrono::seconds(15);

// The tool approval mode that panes opened later start with.
class approvalStance {
 public:
  void set(std::string_view mode) {
    std::unique_lock lock(mu_);
    mode_ = std::string(mode);
  }
  std::string get() const {
    std::shared_lock lock(mu_);
    return mode_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string mode_;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // With no broadcaster, a new one.
  static std::shared_ptr<Server> New(control::SessionAPIPtr controller, BroadcasterPtr broadcaster,
                                     ServerOptions options);

  control::SessionAPIPtr ctl() const;
  control::SessionAPIPtr Controller() const { return ctl(); }
  const BroadcasterPtr& broadcaster() const { return bc_; }
  std::string AuthToken() const { return auth_ ? auth_->Token() : std::string(); }
  const std::shared_ptr<authGate>& gate() const { return auth_; }
  std::string AuthMode() const { return auth_ ? auth_->ModeName() : std::string("none"); }

  Router routes();
  serve::Handler handler();
  serve::Handler Handler() { return handler(); }

  // The broadcaster as the host decorated it; rebuilds take their sink from rebuildSink.
  void SetPaneSink(event::SinkPtr sink);
  event::SinkPtr rebuildSink() const;

  // ---- session write authority (leases.cc) ----
  Error SetSessionLeases(std::shared_ptr<control::SessionLeaseKeeper> keeper);
  void followSessionLease(const std::string& path);
  Error rebindSessionLease(const std::string& path);
  Error rebindSessionLeaseFor(const std::string& path, const control::SessionAPIPtr& controller);
  const std::shared_ptr<control::SessionLeaseKeeper>& leases() const { return leases_; }

  // ---- hub (hub.cc, workspaces.cc, resume_routes.cc) ----
  // The hub's gate, surface and approval stance replace the pane's own; the
  // hub's local panes are what a data move rebuilds beside this one.
  using PaneList = std::function<std::vector<std::shared_ptr<Server>>()>;
  void joinHub(std::shared_ptr<authGate> gate, surface::Surface surface, std::shared_ptr<approvalStance> stance,
               std::weak_ptr<const PaneList> panes);
  // Records the build the controller came from (its close, assembly result, rewind).
  void AdoptRuntime(BuildResult result);
  // How a pane in another folder is built.
  void SetRuntimeFactory(RuntimeFactory factory, std::string version);
  void AllowWorkspaceSwitch();
  bool workspaceSwitchAllowed() const;
  void AllowProviderEdit();
  void AllowAccountAuth();
  bool granted(Grant g) const;
  // The routes that need a grant (settings.cc registers them). Refuses a
  // request for the pane path with the route's 403 when its grant is
  // missing; true when it did.
  void gateRoute(std::string_view pattern, grantRefusal refusal);
  bool refuseUngranted(ResponseWriter& w, std::string_view method, std::string_view path) const;
  // The "grants" of the status: the host grants, and each gated route held
  // back with the refusal it answers ("refused", keyed by its pattern). It
  // only tells the page what to offer: every route still checks its grant.
  nlohmann::ordered_json grantsStatus() const;
  // Runtime assembly's result behind c when c is the controller of the
  // pane's last build; none otherwise.
  std::shared_ptr<const boot::BuildResult> runtimeOf(const control::SessionAPIPtr& c) const;
  std::string ToolApprovalMode() const;
  void SetToolApprovalMode(std::string_view mode);
  // Closes the controller and the runtime it came from; after_destroy: the
  // session's files are being removed, so its jobs end in the background.
  void ClosePane(bool after_destroy = false);
  // Loads a stored session into the pane; the status to answer a failure with.
  std::pair<int, Error> resumeInto(const std::string& path);
  // Moves the pane to another folder; the caller holds the bind lock.
  Error switchWorkspaceLocked(const Context& ctx, const std::string& root);
  std::mutex& bindLock() { return bindMu_; }
  // ---- data moves (storage_routes.cc) ----
  // Every local pane of the hub (this one alone outside a hub).
  std::vector<std::shared_ptr<Server>> localPanes();
  // The workspace folders of those panes.
  std::vector<std::string> openWorkspaces();
  // Whether the pane keeps its session files below dir.
  bool writesInto(const std::string& dir) const;
  // Rebuilds the pane with its session files below to in place of from,
  // carrying the session over; waits for running work to end first.
  Error relocateSessions(const Context& ctx, const std::string& from, const std::string& to);
  // ---- recovery-branch collector (collector.cc) ----
  // ---- sessions, models, settings, titles, wire log ----
  // The switches rebuild the pane's controller in place (model_routes.cc).
  Error switchModel(const Context& ctx, std::string_view ref);
  Error switchModelLocked(const Context& ctx, std::string_view ref);
  // A path below from, taken to the same place below to; others unchanged.
  struct relocation {
    std::string from, to;
    std::string apply(const std::string& path) const;
  };
  // Rebuilds the pane on ref carrying its session over (to its moved path);
  // the caller holds the bind lock.
  Error rebuildCarryingLocked(const Context& ctx, std::string_view ref, const relocation& moved, std::string_view what);
  Error switchEffort(const Context& ctx, std::string_view level);
  Error reloadExtensions(const Context& ctx);
  // ---- configuration files changed while serving (config_watch.cc) ----
  // What the configuration files held when the pane's runtime was built;
  // the caller holds the bind lock.
  // A build given, the files as it read them.
  void stampConfigLocked(control::SessionAPI& c, const boot::BuildResult* built = nullptr);
  // Rebuilds an idle pane when a configuration file changed since its
  // build, saying so; a user file that does not parse keeps the running
  // configuration, also said. The caller holds the bind lock.
  void pickUpConfigChangeLocked(const Context& ctx);
  // After the program's own save of the user file: no change to take up.
  void restampConfig();
  // The pane's answer to a queued message about to start by itself: false
  // when a configuration file changed since the build, after handing the
  // rebuild and the start to a task of the server's own.
  bool mayStartQueued();
  // Rebuilds the pane on its current model so a saved setting takes effect.
  Error rebuildInPlace(const Context& ctx);
  // ---- first-run provider setup (provider_setup.cc) ----
  void EnableProviderSetup();
  // Enables setup only for a loopback listen address; whether it did.
  bool EnableProviderSetupForListener(std::string_view addr);
  void refreshProviderSetup(std::string_view ref);
  // Judged anew for the configuration on disk now, the one the next turn runs on.
  void rejudgeProviderSetup(const Context& ctx);
  // A copy of the state and whether setup is enabled.
  std::pair<providerSetupState, bool> providerSetupSnapshot() const;
  Error configureProviderCredential(const Context& ctx, std::string_view key);
  void providerSetupIndex(ResponseWriter& w);
  const std::shared_ptr<titleService>& titles() const { return titles_; }
  // Sweeps 15 minutes after the start, then every 6 hours, until ctx ends.
  void StartRecoveryGC(const Context& ctx);
  // Moves the pane's redundant recovery branches to the session trash; gives the count.
  int sweepRecoveryBranches(Duration min_idle);

 private:
  Server(control::SessionAPIPtr controller, BroadcasterPtr broadcaster, ServerOptions options);

  // ---- pages ----
  void index(ResponseWriter& w, const Request& r);
  void logoWordmark(ResponseWriter& w, const Request& r);
  void pageFile(ResponseWriter& w, const Request& r);
  // ---- turn routes (turn_routes.cc) ----
  void submit(ResponseWriter& w, const Request& r);
  void cancel(ResponseWriter& w, const Request& r);
  void approve(ResponseWriter& w, const Request& r);
  void answer(ResponseWriter& w, const Request& r);
  void plan(ResponseWriter& w, const Request& r);
  void goal(ResponseWriter& w, const Request& r);
  void compact(ResponseWriter& w, const Request& r);
  void summarize(ResponseWriter& w, const Request& r);
  void rewind(ResponseWriter& w, const Request& r);
  void forget(ResponseWriter& w, const Request& r);
  void newSession(ResponseWriter& w, const Request& r);
  // ---- event stream (events.cc) ----
  void events(ResponseWriter& w, const Request& r);
  void eventsReplay(ResponseWriter& w, const Request& r);
  // ---- resume and rewind (resume_routes.cc) ----
  void resume(ResponseWriter& w, const Request& r);
  void rewindPrepare(ResponseWriter& w, const Request& r);
  void rewindCommit(ResponseWriter& w, const Request& r);
  void rewindUndo(ResponseWriter& w, const Request& r);
  void fileRevertPrepare(ResponseWriter& w, const Request& r);
  void fileRevertCommit(ResponseWriter& w, const Request& r);
  RewindOps rewindOps() const;
  // The load warnings of the runtime this pane serves.
  std::vector<std::string> loadWarnings() const;
  // ---- sessions (session_routes.cc) ----
  void history(ResponseWriter& w, const Request& r);
  void context(ResponseWriter& w, const Request& r);
  void sessions(ResponseWriter& w, const Request& r);
  void deleteSession(ResponseWriter& w, const Request& r);
  void todos(ResponseWriter& w, const Request& r);
  void checkpoints(ResponseWriter& w, const Request& r);
  void branches(ResponseWriter& w, const Request& r);
  void models(ResponseWriter& w, const Request& r);
  // ---- switching (model_routes.cc) ----
  void reloadExtensionsHTTP(ResponseWriter& w, const Request& r);
  // Moves the lease of a failed switch back to the old controller's path.
  Error restoreLease(const control::SessionAPIPtr& old, const std::string& path);
  Error adoptReplacement(const control::SessionAPIPtr& old, BuildResult built, std::string_view what);
  // ---- settings (settings_routes.cc) ----
  void preset(ResponseWriter& w, const Request& r);
  void model(ResponseWriter& w, const Request& r);
  void effort(ResponseWriter& w, const Request& r);
  void toolApprovalMode(ResponseWriter& w, const Request& r);
  void defaults(ResponseWriter& w, const Request& r);
  void autoApproveTools(ResponseWriter& w, const Request& r);
  void bypass(ResponseWriter& w, const Request& r);
  void status(ResponseWriter& w, const Request& r);
  // What the status tells of the current model, read from the configuration
  // once per controller, model and configuration write.
  struct statusModel {
    std::weak_ptr<control::SessionAPI> controller;  // keeps its control block, so no other can share it
    std::string ref;
    std::string files;  // what the user and project files were when read
    bool resolved = false;
    std::string effort, modelRef;
    bool vision = false, visionDeclared = false;
  };
  statusModel currentStatusModel(const control::SessionAPIPtr& c);
  std::optional<nlohmann::ordered_json> balanceStatus(const Context& ctx, control::SessionAPI& c);
  Result<> applyApprovalMode(std::string_view mode);
  // ---- titles, usage and trajectory (titles.cc, usage_routes.cc, wirelog.cc) ----
  void usage(ResponseWriter& w, const Request& r);
  void trajectory(ResponseWriter& w, const Request& r);
  void attachWireLog();
  // ---- workspaces (workspaces.cc) ----
  void workspaces(ResponseWriter& w, const Request& r);
  void workspace(ResponseWriter& w, const Request& r);
  // ---- changes, inbox and composer (git_routes.cc, inbox_routes.cc, attach_routes.cc, complete_routes.cc) ----
  void registerGitRoutes(Router& rt);
  void registerInboxRoutes(Router& rt);
  void registerMemoryRoutes(Router& rt);
  void registerComposerRoutes(Router& rt);
  void changes(ResponseWriter& w, const Request& r);
  void changeDiff(ResponseWriter& w, const Request& r);
  void inboxList(ResponseWriter& w, const Request& r);
  void inboxEnqueue(ResponseWriter& w, const Request& r);
  void inboxGet(ResponseWriter& w, const Request& r);
  void inboxUpdate(ResponseWriter& w, const Request& r);
  void inboxDelete(ResponseWriter& w, const Request& r);
  void inboxMove(ResponseWriter& w, const Request& r);
  void inboxPause(ResponseWriter& w, const Request& r);
  void inboxResume(ResponseWriter& w, const Request& r);
  void inboxRetry(ResponseWriter& w, const Request& r);
  void inboxRefresh(ResponseWriter& w, const Request& r);
  void attachments(ResponseWriter& w, const Request& r);
  void drop(ResponseWriter& w, const Request& r);
  void complete(ResponseWriter& w, const Request& r);

  mutable std::shared_mutex mu_;  // guards ctrl_ and paneSink_
  std::mutex bindMu_;
  control::SessionAPIPtr ctrl_;
  BroadcasterPtr bc_;
  event::SinkPtr paneSink_;
  std::shared_ptr<authGate> auth_;
  surface::Surface surface_;
  // ---- hub ----
  BuildResult lastBuild_;  // guarded by mu_
  // Path -> content of the configuration files at the last build, and the
  // default_model in force then; written under bindMu_ and stampMu_ (the
  // hold of queued starts reads them without the bind lock).
  std::map<std::string, std::string> configStamp_;
  std::string stampedDefaultModel_;
  // The process's configuration writes when the stamp was taken: a change
  // the program made itself (a settings save, an install) is not a user edit.
  uint64_t stampedWrites_ = 0;
  mutable std::mutex stampMu_;
  void setStampLocked(std::map<std::string, std::string> stamp, uint64_t writes);
  // ---- queued starts held for a configuration change (config_watch.cc) ----
  std::shared_ptr<PaneAutoStart> autoStart_;
  // The stamp last told as waiting for background jobs (under bindMu_).
  std::map<std::string, std::string> jobsToldStamp_;
  std::atomic<bool> heldStartPending_{false};
  bool closed_ = false;  // under bindMu_: ClosePane began; nothing is rebuilt after
  // Takes up the change, then starts the held queue on the serving runtime.
  void startHeldQueue(const Context& ctx);
  RuntimeFactory factory_;
  std::string version_;
  std::shared_ptr<approvalStance> stance_;
  std::weak_ptr<const PaneList> hubPanes_;  // guarded by mu_
  hostGrants grants_;
  mutable std::mutex gatesMu_;
  std::map<std::string, grantRefusal, std::less<>> gates_;  // "METHOD /path" -> refusal; under gatesMu_
  mutable std::shared_mutex providerSetupMu_;
  std::shared_ptr<providerSetupState> setup_;  // under providerSetupMu_
  std::mutex statusMu_;
  std::optional<statusModel> statusModel_;  // guarded by statusMu_
  std::shared_ptr<control::SessionLeaseKeeper> leases_;
  bool loopbackOnly_ = true;
  Clock* clock_ = nullptr;
  // ---- sessions, models, settings, titles, wire log ----
  std::shared_ptr<titleService> titles_;
  std::shared_ptr<wireLog> wire_;
  std::shared_ptr<wireTask> wireTask_;
  // Delayed session deletes; last, so the server waits for them when it goes.
  TaskGroup background_;
};
using ServerPtr = std::shared_ptr<Server>;

// The resume point a client names: "Last-Event-ID", else the first
// "lastEventId" query value; anything unparsable or negative is 0.
int64_t lastEventID(const Request& r);

// The valid surface names stay; anything else is "serve".
// The surface itself when it is one of the five, else "serve".
surface::Surface normalizeSurface(const surface::Surface& surface);

// The request log: logs "serve: request" with method, path, status and duration.
serve::Handler logMiddleware(serve::Handler next);
// Refuses a POST without a JSON content type (415) before any handler, then
// one whose body is not JSON (400). before_body, when given, runs between the
// two and ends the request when it answered it (a route's grant refusal).
serve::Handler csrfGuard(serve::Handler next,
                         std::function<bool(ResponseWriter&, const Request&)> before_body = nullptr);

}  // namespace qm::serve
