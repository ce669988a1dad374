/*
 * Runs several panes in one process and sends HTTP requests to the one they belong to. Open builds
 * a local pane through the configured factory and Adopt takes in a finished server; both end in
 * publish, which gives the pane a prefix-stripping handler and then enters it in runtimes_ and
 * order_. Those two hold the same ids and change together under mu_. A request passes the guards
 * set up in Handler, then goes to a pane by id, to the hub's own table, or to the first local
 * pane. Close unlists a pane before tearing it down, so the teardown runs with mu_ released.
 */
#include "serve/hub/hub.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/ascii.h"
#include "billing/balance.h"
#include "config/config.h"
#include "config/load.h"
#include "json/decode.h"
#include "json/field_tree.h"
#include "log/log.h"
#include "serve/http/listener.h"
#include "serve/http/reply.h"
#include "serve/hub/pane_view_internal.h"
#include "serve/routes/settings.h"
#include "serve/routes/workspaces.h"
#include "store/cleanup.h"
#include "store/layout.h"
#include "store/meta.h"

namespace qm::serve {

namespace {

// Used when the configuration cannot be loaded or sets no positive limit.
constexpr int kDefaultPanes = 8;
constexpr int kMostPanes = 32;

std::string trimmed(std::string_view s) { return std::string(ascii::TrimSpace(s)); }

// A root with a trailing slash has an empty filename: "/src/app/" gives "", so the parent
// "/src/app" is asked and yields "app". For "/" both steps are empty and so is the result.
std::string lastElement(std::string_view root) {
  std::string name = std::filesystem::path(std::string(root)).filename().string();
  if (name.empty()) name = std::filesystem::path(std::string(root)).parent_path().filename().string();
  return name;
}

}  // namespace

// A blank path, metadata that fails to load and metadata that is not found all give an empty
// string, which resolveRoot takes as "try the next source".
std::string workspaceRootForSession(std::string_view path) {
  std::string p = trimmed(path);
  if (p.empty()) return {};
  auto meta = store::LoadBranchMeta(p);
  if (!meta || !meta->found) return {};
  return trimmed(meta->meta.WorkspaceRoot);
}

std::pair<RemoteEndpoint, bool> Runtime::Remote() const {
  if (!remote) return {RemoteEndpoint{}, false};
  return {*remote, true};
}

// A remote pane is described from its stored endpoint alone, without asking the far kernel. A
// local one asks its controller, so root and session path are the current ones; Root stands in
// when there is no controller.
nlohmann::ordered_json Runtime::view() const {
  paneView v;
  v.id = ID;
  v.base = "/rt/" + ID;
  if (remote) {
    v.root = remote->Workspace;
    v.name = remoteBaseName(remote->Workspace);
    v.sessionPath = remote->SessionPath;
    v.host = remote->Host;
    return json::FieldTree::Of(v, paneViewFields{});
  }
  auto c = Server ? Server->ctl() : nullptr;
  v.root = c ? c->Queries().WorkspaceRoot() : Root;
  v.name = lastElement(v.root);
  if (c) v.sessionPath = c->SessionPath();
  return json::FieldTree::Of(v, paneViewFields{});
}

namespace {

// Calls next with r under another path and target; the copy shares the
// body (an upload may be megabytes) with r.
void forwardRequest(ResponseWriter& w, const Request& r, std::string path, std::string target, const Handler& next) {
  Request forwarded = r;
  forwarded.Path = std::move(path);
  forwarded.Target = std::move(target);
  // Values matched by an outer route pattern do not belong to the path the inner handler is about
  // to match.
  forwarded.PathValues.clear();
  next(w, forwarded);
}

}  // namespace

Handler stripPrefix(std::string prefix, Handler inner) {
  return [prefix = std::move(prefix), inner = std::move(inner)](ResponseWriter& w, const Request& r) {
    auto cut = [&](const std::string& p) -> std::optional<std::string> {
      if (p.rfind(prefix, 0) != 0) return std::nullopt;
      std::string rest = p.substr(prefix.size());
      // The prefix must end at a path boundary. With "/rt/r1", the path "/rt/r12/x" leaves "2/x"
      // and is turned away, so one pane never answers for another whose id merely starts the same.
      if (!rest.empty() && rest.front() != '/' && rest.front() != '?') return std::nullopt;
      // The inner path has to start with a slash: "/rt/r1" becomes "/", and a target "/rt/r1?a=1"
      // becomes "/?a=1".
      if (rest.empty() || rest.front() == '?') rest = "/" + rest;
      return rest;
    };
    auto path = cut(r.Path);
    auto target = cut(r.Target);
    if (!path) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      return;
    }
    // The target may not carry the prefix in the same spelling as the path. It is then rebuilt
    // from the stripped path and the raw query.
    std::string innerTarget = target ? *target : *path + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
    forwardRequest(w, r, *path, std::move(innerTarget), inner);
  };
}

// auth_ is built from opts_, which works because opts_ is declared before it in the class. The
// pane list is a callback on this hub, evaluated at each call, so servers see panes opened after
// they joined; the hub must outlive those calls.
Hub::Hub(HubOptions options)
    : opts_(std::move(options)),
      auth_(std::make_shared<authGate>(opts_.Auth)),
      stance_(std::make_shared<approvalStance>()) {
  opts_.Surface = normalizeSurface(opts_.Surface);
  panes_ = std::make_shared<const Server::PaneList>([this] {
    std::vector<ServerPtr> out;
    for (const auto& rt : localRuntimes()) {
      if (rt->Server) out.push_back(rt->Server);
    }
    return out;
  });
}

int Hub::maxRuntimes() {
  auto cfg = config::Load();
  // The cap is applied in 64 bits before the cast, so a huge configured value becomes 32 instead
  // of being cut down to an arbitrary int.
  if (cfg && cfg->Desktop.MaxPanes > 0) return static_cast<int>(std::min<int64_t>(cfg->Desktop.MaxPanes, kMostPanes));
  return kDefaultPanes;
}

// Local and remote panes both count. With a limit of 8, seven open panes pass and eight give the
// 409. The limit is read before mu_ is taken, which keeps configuration loading out of the lock.
Error Hub::tooMany() const {
  int limit = maxRuntimes();
  size_t n;
  {
    std::shared_lock lock(mu_);
    n = runtimes_.size();
  }
  if (static_cast<int>(n) < limit) return Error();
  return Refusal(409, "hub.too_many_panes", Errorf("already driving {} sessions — close one first", limit),
                 {{"max", limit}});
}

// The first id is "r1". The counter only goes up, so closing a pane does not free its id and an
// old "/rt/r1" address cannot land on a later pane.
std::string Hub::nextID() {
  std::unique_lock lock(mu_);
  return fmt::format("r{}", ++seq_);
}

// The handler is set before the pane enters the map, because routeRuntime calls it without a lock
// as soon as Get can find the pane. OnOpen runs after the lock is released, since mu_ is not
// recursive and the callback may call back into the hub.
void Hub::publish(const RuntimePtr& rt) {
  std::string prefix = "/rt/" + rt->ID;
  if (rt->Local()) {
    auto table = std::make_shared<Router>(rt->Server->routes());
    rt->handler = stripPrefix(prefix, [table](ResponseWriter& w, const Request& r) { table->Serve(w, r); });
  } else {
    rt->handler = stripPrefix(prefix, remoteProxy(*rt->remote));
  }
  {
    std::unique_lock lock(mu_);
    runtimes_[rt->ID] = rt;
    order_.push_back(rt->ID);
  }
  if (opts_.OnOpen) opts_.OnOpen(*rt);
}

// Gives a server a lease keeper unless it already has one. In that case *keeper stays null, so
// Close will not release leases that the hub did not create.
Error Hub::ownSession(const ServerPtr& server, std::shared_ptr<control::SessionLeaseKeeper>* keeper) {
  if (server->leases()) return Error();
  auto k = std::make_shared<control::SessionLeaseKeeper>();
  Error err = server->SetSessionLeases(k);
  if (!err) {
    if (std::string path = trimmed(server->ctl()->SessionPath()); !path.empty()) err = server->rebindSessionLease(path);
  }
  // On failure the keeper is detached from the server before it is released, so the server is not
  // left using a released one.
  if (err) {
    (void)server->SetSessionLeases(nullptr);
    k->Release();
    return err;
  }
  *keeper = std::move(k);
  return Error();
}

Result<RuntimePtr> Hub::Adopt(const ServerPtr& server, const BroadcasterPtr& broadcaster) {
  if (!server) return RuntimePtr();
  server->joinHub(auth_, opts_.Surface, stance_, panes_);
  // The adopted server's approval mode becomes the shared stance, which Open applies to the panes
  // it builds later.
  stance_->set(server->ToolApprovalMode());
  server->ctl()->Approvals().EnableInteractiveApproval();
  if (opts_.Grant) opts_.Grant(server);
  std::shared_ptr<control::SessionLeaseKeeper> keeper;
  if (Error err = ownSession(server, &keeper)) return std::unexpected(err);
  auto rt = std::make_shared<Runtime>();
  rt->ID = nextID();
  rt->Root = server->ctl()->Queries().WorkspaceRoot();
  rt->Server = server;
  rt->Events = broadcaster ? broadcaster : server->broadcaster();
  rt->leases = std::move(keeper);
  publish(rt);
  return rt;
}

// Both sides are compared in canonical form, so two spellings of one file match. An empty path
// matches nothing, which is why Open without a session makes a new pane. Remote panes are skipped,
// having no Server to ask.
RuntimePtr Hub::findSession(std::string_view path) const {
  std::string canon = store::CanonicalSessionPath(trimmed(path));
  if (canon.empty()) return nullptr;
  std::shared_lock lock(mu_);
  for (const auto& id : order_) {
    const auto& rt = runtimes_.at(id);
    if (!rt->Local()) continue;
    std::string sp = rt->Server->ctl()->SessionPath();
    if (!sp.empty() && store::CanonicalSessionPath(sp) == canon) return rt;
  }
  return nullptr;
}

// Picks the folder in order of preference: the given root, the session's recorded root, the first
// local pane's root, then the first remembered folder that still exists. A given root that does
// not resolve is an error and does not fall through to the others.
Result<std::string> Hub::resolveRoot(std::string_view root, std::string_view session_path) const {
  if (std::string r = trimmed(root); !r.empty()) return resolveWorkspaceDir(r);
  if (std::string sp = trimmed(session_path); !sp.empty()) {
    if (std::string r = workspaceRootForSession(sp); !r.empty()) return r;
  }
  {
    std::shared_lock lock(mu_);
    for (const auto& id : order_) {
      const auto& rt = runtimes_.at(id);
      if (!rt->Local()) continue;
      if (std::string r = rt->Server->ctl()->Queries().WorkspaceRoot(); !r.empty()) return r;
      // Only the first local pane is asked; if its root is empty the search moves on to the
      // remembered folders.
      break;
    }
  }
  for (const auto& dir : Workspaces()) {
    // With an error code, a folder that cannot be examined counts as absent and is passed over
    // instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return dir;
  }
  return std::unexpected(Errorf("no workspace to open in — add a folder first"));
}

Result<RuntimePtr> Hub::Open(const Context& ctx, std::string_view root_in, std::string_view session_path,
                             std::string_view model) {
  // Comes before the limit check, so a session already on show can be reached again with all
  // places taken. The given root and model are not used then.
  if (auto rt = findSession(session_path)) return rt;
  if (Error err = tooMany()) return std::unexpected(err);
  QM_ASSIGN_OR_RETURN(std::string root, resolveRoot(root_in, session_path));
  if (!opts_.Build) return std::unexpected(Errorf("open {}: this kernel cannot build panes", root));

  auto bc = std::make_shared<Broadcaster>();
  // The server keeps the plain broadcaster, while runtime assembly and the pane sink get the
  // decorated one, if there is a decorator.
  event::SinkPtr sink = opts_.DecorateSink ? opts_.DecorateSink(bc) : bc;
  RuntimeOptions ro;
  ro.Version = opts_.Version;
  ro.Model = trimmed(model);
  ro.WorkspaceRoot = root;
  ro.SessionDir = SessionDirFor(root);
  ro.Surface = opts_.Surface;
  ro.Sink = sink;
  ro.Wallets = wallets_;
  // One object goes to both the factory and the server options, so the two sides share its state.
  auto autoStart = std::make_shared<PaneAutoStart>();
  ro.AutoStart = autoStart;
  auto built = opts_.Build(ctx, ro);
  if (!built) return std::unexpected(Wrap(built.error(), "open {}", root));

  ServerOptions so;
  so.LoopbackOnly = opts_.LoopbackOnly;
  so.Surface = opts_.Surface;
  so.Clock = opts_.Clock;
  so.AutoStart = autoStart;
  auto server = Server::New(built->Controller, bc, std::move(so));
  server->SetPaneSink(sink);
  server->AdoptRuntime(*built);
  server->SetRuntimeFactory(opts_.Build, opts_.Version);
  server->joinHub(auth_, opts_.Surface, stance_, panes_);
  if (opts_.Grant) opts_.Grant(server);

  server->ctl()->Approvals().EnableInteractiveApproval();
  // An empty stance means no mode has been shared yet, and the pane keeps the one it was built
  // with.
  if (std::string mode = stance_->get(); !mode.empty()) server->SetToolApprovalMode(mode);

  // From here until publish the pane is not in runtimes_, so Close cannot find it. Each failure
  // must therefore close the server and release the keeper itself.
  auto keeper = std::make_shared<control::SessionLeaseKeeper>();
  if (Error err = server->SetSessionLeases(keeper)) {
    server->ClosePane();
    keeper->Release();
    return std::unexpected(err);
  }
  if (std::string sp = trimmed(session_path); !sp.empty()) {
    auto [status, err] = server->resumeInto(sp);
    if (err) {
      server->ClosePane();
      keeper->Release();
      return std::unexpected(err);
    }
  }
  auto rt = std::make_shared<Runtime>();
  rt->ID = nextID();
  rt->Root = root;
  rt->Server = server;
  rt->Events = bc;
  rt->leases = keeper;
  // Must precede publish: it sets rt->stop, which Close calls once the pane can be found.
  adoptHostDecisions(*rt);
  publish(rt);
  // Reached only when the open succeeded, so a root that failed is not remembered.
  rememberWorkspace(root);
  return rt;
}

bool Hub::EnableProviderSetupForListener(std::string_view addr) {
  if (!isLoopbackHost(addr)) return false;
  {
    // Held for the assignment only, because localRuntimes takes mu_ itself and would deadlock
    // under it.
    std::unique_lock lock(mu_);
    setupListener_ = std::string(addr);
  }
  for (const auto& rt : localRuntimes()) rt->Server->EnableProviderSetupForListener(addr);
  return true;
}

// Copies the decisions under the lock and applies them outside it. The collector runs under a
// child context, so closing this pane ends its collector alone, while ending the host's context
// ends them all.
void Hub::adoptHostDecisions(Runtime& rt) {
  std::optional<Context> gc;
  std::optional<std::string> listener;
  {
    std::shared_lock lock(mu_);
    gc = gcCtx_;
    listener = setupListener_;
  }
  if (listener && rt.Server) rt.Server->EnableProviderSetupForListener(*listener);
  if (!gc || !rt.Server) return;
  auto [child, cancel] = WithCancel(*gc);
  rt.stop = cancel;
  rt.Server->StartRecoveryGC(child);
}

void Hub::StartRecoveryGC(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    gcCtx_ = ctx;
  }
  for (const auto& rt : localRuntimes()) rt->Server->StartRecoveryGC(ctx);
}

Error Hub::Close(std::string_view id) {
  RuntimePtr rt;
  {
    std::unique_lock lock(mu_);
    auto it = runtimes_.find(id);
    if (it == runtimes_.end()) return Errorf("no runtime {}", id);
    // This copy keeps the pane alive after the erase. The id leaves both containers under one
    // lock, since other methods walk order_ and call runtimes_.at(id), which throws on a missing
    // id. Of two concurrent closes, only one finds the pane.
    rt = it->second;
    runtimes_.erase(it);
    order_.erase(std::remove(order_.begin(), order_.end(), rt->ID), order_.end());
  }
  // The callback sees a pane that is already unlisted but not yet torn down.
  if (opts_.OnClose) opts_.OnClose(*rt);
  rt->stop();
  if (!rt->Local()) {
    // The far pane is closed first, because release drops the hold on the tunnel it is reached
    // through.
    closeFarRuntime(*rt);
    if (rt->release) rt->release();
    return Error();
  }
  // A session whose removal is under way has nothing left to save, and a
  // save would write its transcript back; its jobs are already being torn
  // down, so the pane closes without waiting for them. Any other pane's last
  // save is the shutdown save: a session file another process holds locked
  // leaves a recovery copy, not the unsaved turn lost.
  auto ctl = rt->Server->ctl();
  const bool destroyed = ctl && store::IsCleanupPending(ctl->SessionPath());
  if (ctl && !destroyed) {
    // A failed save is logged and the close goes on; the caller is not told.
    if (Error err = ctl->SnapshotForShutdown()) {
      log::Warn("serve: snapshot before closing runtime", {{"id", rt->ID}, {"err", err}});
    }
  }
  rt->Server->ClosePane(destroyed);
  // Released last, so the session stays held through the final save and the closing of the server.
  if (rt->leases) rt->leases->Release();
  return Error();
}

// Walks a copy of the list, because Close changes order_ under the exclusive lock. A pane that a
// request closed in the meantime only causes a warning.
void Hub::Shutdown() {
  for (const auto& rt : Runtimes()) {
    if (Error err = Close(rt->ID)) log::Warn("serve: close runtime", {{"id", rt->ID}, {"err", err}});
  }
}

RuntimePtr Hub::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = runtimes_.find(id);
  return it == runtimes_.end() ? nullptr : it->second;
}

std::vector<RuntimePtr> Hub::Runtimes() const {
  std::shared_lock lock(mu_);
  std::vector<RuntimePtr> out;
  // Follows order_ and not the map, whose keys sort as text: "r10" would come before "r2".
  for (const auto& id : order_) out.push_back(runtimes_.at(id));
  return out;
}

std::vector<RuntimePtr> Hub::localRuntimes() const {
  auto all = Runtimes();
  std::erase_if(all, [](const RuntimePtr& rt) { return !rt->Local(); });
  return all;
}

// The shared lock is held while the views are built, so nothing that view calls may take mu_.
nlohmann::ordered_json Hub::List() const {
  std::shared_lock lock(mu_);
  auto out = nlohmann::ordered_json::array();
  for (const auto& id : order_) out.push_back(runtimes_.at(id)->view());
  return out;
}

Router Hub::routes() {
  Router rt;
  auto on = [&](std::string_view pattern, void (Hub::*fn)(ResponseWriter&, const Request&)) {
    rt.Handle(pattern, [this, fn](ResponseWriter& w, const Request& r) { (this->*fn)(w, r); });
  };
  on("GET /runtimes", &Hub::listRuntimes);
  on("POST /runtimes", &Hub::openRuntime);
  on("POST /runtimes/{id}/close", &Hub::closeRuntime);
  on("GET /remotes", &Hub::listRemoteHosts);
  on("POST /remotes/open", &Hub::openRemoteRuntime);
  on("POST /remotes", &Hub::saveRemoteHost);
  on("GET /remotes/candidates", &Hub::remoteCandidates);
  on("GET /remotes/{host}/tree", &Hub::remoteTree);
  on("POST /remotes/remove", &Hub::removeRemoteHost);
  registerTreeRoutes(rt);
  return rt;
}

// The guards are wrapped from the inside out, so a request meets logging, the origin check,
// authentication and the CSRF guard in that order before routing. A path in the hub's own table
// wins over the same path in the first pane, which then needs its "/rt/<id>" form.
serve::Handler Hub::Handler() {
  auto table = std::make_shared<Router>(routes());
  serve::Handler h = [this, table](ResponseWriter& w, const Request& r) {
    if (r.Path.rfind("/rt/", 0) == 0) return routeRuntime(w, r);
    if (table->Has(r.Path)) return table->Serve(w, r);
    routeDefault(w, r);
  };
  h = csrfGuard(std::move(h), [this, table](ResponseWriter& w, const Request& r) {
    // The hub's own routes are left out, as they are not answered by a pane.
    return !table->Has(r.Path) && refusePaneUngranted(w, r);
  });
  h = auth_->middleware(std::move(h));
  h = originGuard(std::move(h), opts_.LoopbackOnly);
  return logMiddleware(std::move(h));
}

// A pane route that needs a grant the pane lacks is refused before its body is looked at.
bool Hub::refusePaneUngranted(ResponseWriter& w, const Request& r) {
  RuntimePtr pane;
  // Must choose the same pane as routeRuntime and routeDefault do, or the wrong grants would be
  // checked. "/rt/r3/submit" gives pane "r3" and path "/submit"; "/rt/r3" gives path "/".
  std::string_view path = r.Path;
  if (path.rfind("/rt/", 0) == 0) {
    std::string_view rest = path.substr(4);
    const size_t slash = rest.find('/');
    pane = Get(rest.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else {
    std::shared_lock lock(mu_);
    for (const auto& id : order_) {
      if (runtimes_.at(id)->Local()) {
        pane = runtimes_.at(id);
        break;
      }
    }
  }
  // No objection here: an unknown id gets its 404 from routeRuntime, and a remote pane has no
  // Server on this side to ask.
  if (!pane || !pane->Server) return false;
  return pane->Server->refuseUngranted(w, r.Method, path);
}

void Hub::routeRuntime(ResponseWriter& w, const Request& r) {
  // Handler has already matched the four characters of "/rt/". "/rt/r2/history" gives "r2", and
  // without a further slash the whole rest is the id.
  std::string_view rest = std::string_view(r.Path).substr(4);
  std::string id(rest.substr(0, rest.find('/')));
  auto rt = Get(id);
  if (!rt) {
    return refuse(w, 404, "request.not_found", "no runtime named " + id, {{"kind", "runtime"}, {"name", id}});
  }
  rt->handler(w, r);
}

void Hub::routeDefault(ResponseWriter& w, const Request& r) {
  RuntimePtr first;
  {
    std::shared_lock lock(mu_);
    // A remote pane has no route table here: un-prefixed requests go to the first local pane.
    for (const auto& id : order_) {
      if (runtimes_.at(id)->Local()) {
        first = runtimes_.at(id);
        break;
      }
    }
  }
  if (!first) {
    // The POST guard left a body still arriving to its route, which is not reached.
    if (r.Body.Streamed() && refuseMalformedBody(w, r.Body)) return;
    return refuse(w, 503, "hub.no_runtime_open", "no runtime is open");
  }
  // The pane's handler expects its own prefix, so it is added here and stripped again there:
  // "/history" goes in as "/rt/r1/history" and comes out as "/history". The call is made after mu_
  // is released, so a long-lived stream does not block opening or closing panes.
  forwardRequest(w, r, "/rt/" + first->ID + (r.Path.empty() ? "/" : r.Path),
                 "/rt/" + first->ID + (r.Target.empty() ? "/" : r.Target), first->handler);
}

void Hub::listRuntimes(ResponseWriter& w, const Request&) {
  w.Header().Set("X-Panes-Max", std::to_string(maxRuntimes()));
  writeJSON(w, List());
}

void Hub::openRuntime(ResponseWriter& w, const Request& r) {
  // Strict: the root decides which folder a runtime opens, so a key the
  // route does not know, a value of another type or a text with a NUL in it
  // is refused rather than read in part.
  nlohmann::json body = nlohmann::json::object();
  // A blank body is allowed and leaves all three fields empty, so resolveRoot picks the folder.
  if (!ascii::TrimSpace(r.Body).empty() && !decodeBody(w, r, {"root", "sessionPath", "model"}, body)) return;
  std::string fields[3];
  const char* keys[3] = {"root", "sessionPath", "model"};
  for (int i = 0; i < 3; ++i) {
    const nlohmann::json* v = body.is_object() ? json::FindKeyFold(body, keys[i]) : nullptr;
    // A null value counts the same as a missing key.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return refuse(w, 400, "request.bad_body", "the request body could not be read");
    fields[i] = v->get<std::string>();
    if (fields[i].find('\0') != std::string::npos) {
      return refuse(w, 400, "request.bad_body", "the request body could not be read");
    }
  }
  auto rt = Open(r.Ctx, fields[0], fields[1], fields[2]);
  if (!rt) return writeErr(w, 409, rt.error());
  writeJSON(w, (*rt)->view());
}

void Hub::closeRuntime(ResponseWriter& w, const Request& r) {
  // Close fails only for an unknown id, hence the 404, which a second close of the same pane also
  // gets.
  if (Error err = Close(r.PathValue("id"))) return writeErr(w, 404, err);
  w.WriteHeader(204);
}

namespace {
// Why a turn that a shutdown stopped ended, kept on the cut turn.
constexpr std::string_view kServerStoppedReason = "the server was stopped";
}  // namespace

void Hub::stopTurnsForShutdown() {
  // Stopped as Stop stops them, with the reason kept on the cut turn.
  const Error reason = Error::New(std::string(kServerStoppedReason));
  // All running turns are cancelled before any is waited for, so they wind down side by side.
  std::vector<control::SessionAPIPtr> running;
  for (const auto& rt : localRuntimes()) {
    auto c = rt->Server->ctl();
    if (!c || !c->Turns().Running()) continue;
    c->Turns().Cancel(reason);
    running.push_back(std::move(c));
  }
  // One deadline covers all panes: three turns that will not end cost ten seconds together, not
  // thirty. Once it has passed, the remaining controllers are not waited for.
  const auto until = std::chrono::steady_clock::now() + kShutdownTurnGrace;
  for (const auto& c : running) {
    while (c->Turns().Running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Error Hub::RunGracefulListener(const Context& ctx, Listener& listener) {
  for (const auto& rt : localRuntimes()) rt->Server->ctl()->Approvals().EnableInteractiveApproval();
  ListenerOptions options;
  options.StreamsBody = takesBodyAsItArrives;
  // The listener goes on until the running turns have ended: their
  // "turn_done" reaches the open streams before those close.
  auto [serving, stopServing] = WithCancel(Background());
  // State between the context hook, the stopper thread and this call: asked means ctx has ended,
  // over means serving has ended. It is held by shared pointer, so a hook that runs late still
  // finds it alive.
  struct request {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    bool over = false;
  };
  auto req = std::make_shared<request>();
  // The hook only sets a flag. Stopping turns can take up to the whole grace period and would
  // otherwise hold up whoever ends ctx.
  const uint64_t hook = ctx.OnDone([req] {
    std::lock_guard lock(req->mu);
    req->asked = true;
    req->cv.notify_all();
  });
  std::jthread stopper([this, req, ctx, stop = stopServing] {
    {
      std::unique_lock lock(req->mu);
      req->cv.wait(lock, [&] { return req->asked || req->over; });
      // Serving ended without a shutdown request, so the running turns are left alone.
      if (!req->asked) return;
    }
    stopTurnsForShutdown();
    stop(ctx.Cause());
  });
  Error err = serve::RunGracefulListener(serving, listener, Handler(), options);
  ctx.RemoveOnDone(hook);
  {
    std::lock_guard lock(req->mu);
    // Wakes the stopper when serving ended by itself. The jthread joins on leaving this function,
    // and its stop request does not reach a plain condition variable, so without this flag the
    // join would wait for good.
    req->over = true;
    req->cv.notify_all();
  }
  return err;
}

}  // namespace qm::serve
