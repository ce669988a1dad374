/*
 * Stands between extension sidecars and the host's user interface. Sidecar calls arrive through a
 * handler bound to one plugin, pass a gate on liveness, generation and session, are decoded and
 * masked, and go on as events or as questions to the user. In the other direction, actions and
 * form submissions are checked against the current session and sent to the plugin's live client.
 * One mutex guards the shared state; it is released before events are emitted, the user is asked
 * or a sidecar is called. A handler must have been made, or actions registered, before a plugin is
 * known.
 */
#include "extension_uihub/hub.h"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "extension/protocol/registry.h"
#include "log/log.h"
#include "secrets/secrets.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::extension::uihub {

namespace {

std::string mask(std::string_view s) { return secrets::RedactCredentials(s); }

// The plugin id is fixed when the handler is made and is not read from the call's parameters, so a
// sidecar's calls are always judged under that id. The handler shares ownership of the hub and
// keeps it alive.
class binding final : public sidecar::UIHandler {
 public:
  binding(std::string plugin, std::shared_ptr<Hub> hub) : plugin_(std::move(plugin)), hub_(std::move(hub)) {}
  Result<protocol::UIPublishResult> Publish(const Context& ctx, const protocol::UIPublishParams& p) override {
    return hub_->publish(plugin_, ctx, p);
  }
  Result<protocol::UIRequestResult> Request(const Context& ctx, const protocol::UIRequestParams& p) override {
    return hub_->request(plugin_, ctx, p);
  }

 private:
  std::string plugin_;
  std::shared_ptr<Hub> hub_;
};

// Sharing ownership of the client keeps it alive for the length of a call, even if its other
// owners let go meanwhile.
class sidecarActionClient final : public ActionClient {
 public:
  explicit sidecarActionClient(std::shared_ptr<sidecar::Client> c) : c_(std::move(c)) {}
  Result<protocol::UIActionResult> UIAction(const Context& ctx, const protocol::UIActionParams& p) override {
    return c_->UIAction(ctx, p);
  }
  Result<protocol::UISubmitResult> UISubmit(const Context& ctx, const protocol::UISubmitParams& p) override {
    return c_->UISubmit(ctx, p);
  }

 private:
  std::shared_ptr<sidecar::Client> c_;
};

Error unknownClient(std::string_view plugin) {
  return protocol::ProtocolFailure("internal", "host/ui call from an unknown extension client " + text::Quote(plugin));
}
Error crashedClient(std::string_view plugin) {
  return protocol::ProtocolFailure("provider_interrupted", "extension sidecar " + std::string(plugin) + " crashed");
}
// Also the answer once the hub is closed, or when it has no request function or no resolver.
Error uiUnavailable() { return protocol::ProtocolFailure("unknown_method", "extension UI is not available on this host"); }

std::vector<event::ExtensionKeyValue> maskFields(const std::vector<protocol::UIKeyValue>& in) {
  std::vector<event::ExtensionKeyValue> out;
  for (const auto& f : in) out.push_back({.Key = mask(f.Key), .Value = mask(f.Value)});
  return out;
}
// Labels are masked but the action id is kept as it is, because invoking an action looks for
// exactly that id.
std::vector<event::ExtensionActionRef> maskActions(const std::vector<protocol::UIActionRef>& in) {
  std::vector<event::ExtensionActionRef> out;
  for (const auto& a : in) out.push_back({.ActionID = a.ActionID, .Label = mask(a.Label)});
  return out;
}

// Key, kind and the required flag pass unchanged: the answers are keyed by Key, so altering it
// would lose the match with the sidecar's form.
protocol::UIFormField maskFormField(const protocol::UIFormField& f) {
  protocol::UIFormField out = f;
  out.Label = mask(f.Label);
  for (auto& o : out.Options) o = mask(o);
  // A text default is JSON text in quotes; only that kind is masked.
  if (!f.Default.Text.empty() && f.Default.Text.front() == '"') {
    // Parsing without exceptions gives a discarded value for malformed text. That value is not a
    // string, so such a default passes through as it came.
    const nlohmann::json v = nlohmann::json::parse(f.Default.Text, nullptr, false);
    if (v.is_string()) {
      const std::string raw = v.get<std::string>();
      const std::string m = mask(raw);
      // Rewritten only if masking changed something, so other defaults keep their exact spelling.
      // A dump could differ from the source, for instance by writing an escaped character out in
      // full.
      if (m != raw) out.Default.Text = nlohmann::json(m).dump();
    }
  }
  return out;
}

// Copies the tree with one recursive call per child, so child order is kept. Value, key and label
// are masked at each level; kind, tone and action id are not.
event::ExtensionViewNode maskNode(const protocol::UINode& n) {
  event::ExtensionViewNode out{.Kind = n.Kind,
                               .Value = mask(n.Value),
                               .Key = mask(n.Key),
                               .Label = mask(n.Label),
                               .Tone = n.Tone,
                               .Progress = n.Progress,
                               .ActionID = n.ActionID,
                               .Children = {}};
  for (const auto& c : n.Children) out.Children.push_back(maskNode(c));
  return out;
}

// Sets the one view that matches the alternative held by the payload and leaves the other views
// alone.
void fillView(event::ExtensionSurfacePayload& s, const protocol::UISurfacePayload& payload) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, protocol::UIStatusPayload>) {
          s.Status = event::ExtensionStatusView{
              .Label = mask(v.Label), .Detail = mask(v.Detail), .Severity = v.Severity, .Progress = v.Progress};
        } else if constexpr (std::is_same_v<T, protocol::UICardPayload>) {
          s.Card = event::ExtensionCardView{.Title = mask(v.Title),
                                            .Markdown = mask(v.Markdown),
                                            .Text = mask(v.Text),
                                            .Fields = maskFields(v.Fields),
                                            .Progress = v.Progress,
                                            .Actions = maskActions(v.Actions)};
        } else if constexpr (std::is_same_v<T, protocol::UIFormPayload>) {
          event::ExtensionFormView f{.Title = mask(v.Title), .Message = mask(v.Message), .Fields = {}};
          for (const auto& field : v.Fields) {
            // The whole field is masked first and only then copied into the event's type, so no
            // unmasked label, option or text default gets into the event. The default stays JSON
            // text.
            protocol::UIFormField m = maskFormField(field);
            f.Fields.push_back({.Key = m.Key,
                                .Label = m.Label,
                                .Kind = m.Kind,
                                .Options = m.Options,
                                .Default = m.Default.Text,
                                .Required = m.Required});
          }
          s.Form = std::move(f);
        } else if constexpr (std::is_same_v<T, protocol::UINotificationPayload>) {
          s.Notification = event::ExtensionNotificationView{.Title = mask(v.Title), .Body = mask(v.Body), .Severity = v.Severity};
        } else if constexpr (std::is_same_v<T, protocol::UIPanelPayload>) {
          s.Panel = event::ExtensionPanelView{.Title = mask(v.Title),
                                              .Text = mask(v.Text),
                                              .Fields = maskFields(v.Fields),
                                              .Progress = v.Progress,
                                              .Actions = maskActions(v.Actions)};
        } else {
          // This branch takes any alternative not named above. A new payload type would land here
          // and fail to compile unless it has a Slot, an Anchor and a Body of nodes.
          event::ExtensionViewSurface view{.Slot = v.Slot, .Anchor = v.Anchor, .Body = {}};
          for (const auto& n : v.Body) view.Body.push_back(maskNode(n));
          s.View = std::move(view);
        }
      },
      payload);
}

// Since a colon is not allowed, an action id can never blur the split between plugin and action in
// a slash name.
bool actionIDChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

// The resolver holds the manager weakly, so a hub that stores it does not prolong the manager's
// life. Once the manager is gone, or has no client for the plugin, the result is null, which
// callers see as "no live sidecar".
ClientResolver ManagerResolver(std::shared_ptr<sidecar::Manager> manager) {
  std::weak_ptr<sidecar::Manager> weak = manager;
  return [weak](std::string_view plugin) -> ActionClientPtr {
    auto m = weak.lock();
    if (!m) return nullptr;
    auto c = m->Client(plugin);
    return c ? std::make_shared<sidecarActionClient>(std::move(c)) : nullptr;
  };
}

// all_of is true for an empty range, so the empty id has to be refused separately.
bool ValidActionID(std::string_view id) { return !id.empty() && std::all_of(id.begin(), id.end(), actionIDChar); }

std::string SlashName(std::string_view plugin, std::string_view action) {
  return "/" + std::string(plugin) + ":" + std::string(action);
}

// The inverse of SlashName: " /kit:open " gives "kit" and "open". Either output pointer may be
// null, and on failure those given are cleared, so a caller never reads a stale value.
bool ParseSlashName(std::string_view name, std::string* plugin, std::string* action) {
  auto fail = [&] {
    if (plugin) plugin->clear();
    if (action) action->clear();
    return false;
  };
  const std::string_view t = text::TrimSpace(name);
  if (!t.starts_with("/")) return fail();
  const std::string_view rest = t.substr(1);
  // The split is at the first colon. In "/a:b:c" the action would be "b:c", which ValidActionID
  // refuses.
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return fail();
  const std::string_view p = rest.substr(0, colon), a = rest.substr(colon + 1);
  if (text::TrimSpace(p).empty() || !ValidActionID(a)) return fail();
  if (plugin) *plugin = std::string(p);
  if (action) *action = std::string(a);
  return true;
}

// A null owner is replaced by the default one, which is why gateLocked checks the owner's gate but
// not the owner. The session id is stored trimmed, and later calls are compared with that trimmed
// form.
Hub::Hub(std::string sessionID, uint64_t generation, RuntimeOwnerPtr owner, std::function<void(event::Event)> emit,
         RequestFunc requestFn, std::function<void(std::string)> warn, ClientResolver resolve)
    : sessionID_(text::Trimmed(sessionID)),
      generation_(generation),
      owner_(owner ? std::move(owner) : defaultRuntimeOwner()),
      emit_(std::move(emit)),
      requestFn_(std::move(requestFn)),
      warn_(std::move(warn)),
      resolve_(std::move(resolve)) {}

// The hub has to be owned by a shared_ptr, because the handler methods call shared_from_this.
HubPtr New(std::string sessionID, uint64_t generation, RuntimeOwnerPtr owner, std::function<void(event::Event)> emit,
           RequestFunc requestFn, std::function<void(std::string)> warn, ClientResolver resolve) {
  return std::make_shared<Hub>(std::move(sessionID), generation, std::move(owner), std::move(emit),
                               std::move(requestFn), std::move(warn), std::move(resolve));
}

std::string Hub::SessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

uint64_t Hub::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

// Both values change under one lock, so no call is judged by the new generation together with the
// old session. Pairs kept for carried sidecars are left alone.
void Hub::BindGeneration(std::string sessionID, uint64_t generation) {
  std::lock_guard lock(mu_);
  sessionID_ = text::Trimmed(sessionID);
  generation_ = generation;
}

void Hub::SetResolver(ClientResolver resolver) {
  std::lock_guard lock(mu_);
  // Without this check a late call could give a closed hub a resolver again, after Close has let
  // go of everything.
  if (closed_) return;
  resolve_ = std::move(resolver);
}

// May be called again: the second time there is nothing left to move out. Calls that come in
// afterwards are refused by the closed flag.
void Hub::Close() {
  ClientResolver resolve;
  std::function<void(event::Event)> emit;
  RequestFunc requestFn;
  std::function<void(std::string)> warn;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    resolve = std::move(resolve_);
    emit = std::move(emit_);
    requestFn = std::move(requestFn_);
    warn = std::move(warn_);
    // A moved-from std::function may still hold something, and other methods test these members
    // for emptiness, so they are cleared explicitly.
    resolve_ = nullptr;
    emit_ = nullptr;
    requestFn_ = nullptr;
    warn_ = nullptr;
  }
  // What they hold goes here, outside the lock: it may be a client, whose
  // end joins threads that call into this hub.
}

// For a newly started sidecar: an earlier crash mark and an earlier carried pair are both dropped,
// so from now on it must use the hub's own session and generation.
std::shared_ptr<sidecar::UIHandler> Hub::HandlerFor(std::string_view plugin) {
  const std::string id = text::Trimmed(plugin);
  {
    std::lock_guard lock(mu_);
    known_.insert(id);
    crashed_.erase(id);
    carried_.erase(id);
  }
  return std::make_shared<binding>(id, shared_from_this());
}

// For a sidecar kept running while the hub moved on. It goes on sending the session and generation
// it was started with, so that pair is remembered and accepted beside the hub's own. Generation 0
// records no pair.
std::shared_ptr<sidecar::UIHandler> Hub::HandlerForCarried(std::string_view plugin,
                                                           const protocol::SessionContext& started) {
  const std::string id = text::Trimmed(plugin);
  {
    std::lock_guard lock(mu_);
    known_.insert(id);
    crashed_.erase(id);
    if (started.Generation != 0) carried_[id] = {text::Trimmed(started.SessionID), started.Generation};
  }
  return std::make_shared<binding>(id, shared_from_this());
}

// An unknown plugin is ignored. The mark makes further calls fail until a new handler is made for
// the plugin.
void Hub::ClientCrashed(std::string_view plugin) {
  std::lock_guard lock(mu_);
  if (known_.contains(plugin)) crashed_.insert(std::string(plugin));
}

// Called on the hub itself, a publish carries no plugin identity and is refused. Sidecars get
// through by way of the handler from HandlerFor or HandlerForCarried.
Result<protocol::UIPublishResult> Hub::Publish(const Context&, const protocol::UIPublishParams&) {
  return Fail(unknownClient(""));
}
Result<protocol::UIRequestResult> Hub::Request(const Context&, const protocol::UIRequestParams&) {
  return Fail(unknownClient(""));
}

// Needs mu_ held. A closed hub, an unknown plugin and a crashed one are errors; a stale generation
// or a foreign session is only "dropped", which callers turn into an ordinary negative result.
Result<Hub::admission> Hub::gateLocked(const std::string& plugin, std::string_view sessionID, uint64_t generation) const {
  if (closed_) return Fail(uiUnavailable());
  if (!known_.contains(plugin)) return Fail(unknownClient(plugin));
  if (crashed_.contains(plugin)) return Fail(crashedClient(plugin));
  // A carried sidecar speaks as it was started: that pair is as current as the hub's own.
  auto carried = carried_.find(plugin);
  // Both halves must match. With the hub at generation 7 and a sidecar started at 5, its calls
  // with 5 and the session it was started with are admitted, while calls with 6 are dropped.
  const bool carriedCurrent = carried != carried_.end() && carried->second.generation == generation &&
                              carried->second.sessionID == sessionID;
  if (generation != generation_ && !carriedCurrent) {
    log::Debug("uihub: dropping stale-generation UI call",
               {{"plugin", plugin}, {"got", std::to_string(generation)}, {"current", std::to_string(generation_)}});
    return admission::dropped;
  }
  // The gate can declare a generation stale even when it equals the hub's own. A carried pair
  // skips this check, as it is older by nature.
  if (!carriedCurrent && owner_->Gate && owner_->Gate->IsStale(generation)) {
    log::Debug("uihub: dropping publish-gate-stale UI call", {{"plugin", plugin}, {"got", std::to_string(generation)}});
    return admission::dropped;
  }
  if (!carriedCurrent && sessionID != sessionID_) {
    log::Debug("uihub: dropping UI call for an unbound session",
               {{"plugin", plugin}, {"session", std::string(sessionID)}, {"bound", sessionID_}});
    return admission::dropped;
  }
  return admission::admitted;
}

// The sink is copied under the lock and called without it, so a slow sink, or one that calls back
// into the hub, does not run while mu_ is held.
void Hub::emitEvent(event::Event e) const {
  std::function<void(event::Event)> emit;
  {
    std::lock_guard lock(mu_);
    emit = emit_;
  }
  if (!emit) {
    log::Debug("uihub: dropping extension event (no emit sink)", {{"kind", std::to_string(static_cast<int>(e.Kind))}});
    return;
  }
  emit(std::move(e));
}

Result<protocol::UIPublishResult> Hub::publish(const std::string& plugin, const Context&,
                                               const protocol::UIPublishParams& p) {
  {
    std::lock_guard lock(mu_);
    QM_ASSIGN_OR_RETURN(admission a, gateLocked(plugin, p.SessionID, p.Generation));
    // A stale call gets a normal reply with Accepted false, so the sidecar does not see a protocol
    // error for being late.
    if (a == admission::dropped) return protocol::UIPublishResult{.Accepted = false};
  }
  // The lock is already released here. If the hub is closed from now on, emitEvent finds no sink
  // and drops the event.
  auto decoded = protocol::DecodeUIPublishPayload(p.Kind, p.Payload.Text);
  if (!decoded) {
    return Fail(protocol::ProtocolFailure(
        "invalid_params", "invalid " + p.Kind + " surface payload: " + secrets::RedactError(decoded.error())));
  }
  auto surface = std::make_shared<event::ExtensionSurfacePayload>();
  surface->PluginID = plugin;
  surface->SurfaceID = p.SurfaceID;
  // Session and generation are taken from the call, not from the hub, so an event from a carried
  // sidecar shows the pair it was started with.
  surface->SessionID = p.SessionID;
  surface->Generation = p.Generation;
  surface->Kind = p.Kind;
  fillView(*surface, *decoded);
  event::Event e;
  // Only "status" has an event kind of its own; the other surface kinds share one and are told
  // apart by surface->Kind.
  e.Kind = p.Kind == "status" ? event::Kind::kExtensionStatus : event::Kind::kExtensionSurface;
  e.Extension = std::move(surface);
  emitEvent(std::move(e));
  return protocol::UIPublishResult{.Accepted = true};
}

Result<protocol::UIRequestResult> Hub::request(const std::string& plugin, const Context& ctx,
                                               const protocol::UIRequestParams& p) {
  {
    std::lock_guard lock(mu_);
    QM_ASSIGN_OR_RETURN(admission a, gateLocked(plugin, p.SessionID, p.Generation));
    // A stale request looks to the sidecar like one the user cancelled, and nobody is asked.
    if (a == admission::dropped) return protocol::UIRequestResult{.Cancelled = true, .Values = {}};
  }
  auto form = protocol::DecodeUIRequestPayload(p.Kind, p.Payload.Text);
  if (!form) {
    return Fail(protocol::ProtocolFailure(
        "invalid_params", "invalid " + p.Kind + " request payload: " + secrets::RedactError(form.error())));
  }
  // Fetched after decoding, so a malformed payload is reported as such even if there is no
  // function to ask with. It is empty after Close.
  RequestFunc fn;
  {
    std::lock_guard lock(mu_);
    fn = requestFn_;
  }
  if (!fn) return Fail(uiUnavailable());
  HubRequest req{.PluginID = plugin,
                 .SurfaceID = p.SurfaceID,
                 .SessionID = p.SessionID,
                 .Kind = p.Kind,
                 .Title = mask(form->Title),
                 .Message = mask(form->Message),
                 .Fields = {}};
  for (const auto& f : form->Fields) req.Fields.push_back(maskFormField(f));
  // Runs without the lock, since waiting for a user's answer would otherwise hold up every other
  // call into the hub.
  QM_ASSIGN_OR_RETURN(RequestAnswer answer, fn(ctx, req));
  return protocol::UIRequestResult{.Cancelled = answer.Cancelled, .Values = std::move(answer.Values)};
}

// Called with mu_ held, and warn_ itself also runs under the lock, unlike the emit and request
// callbacks.
void Hub::warnLocked(const std::string& message) const {
  if (warn_) {
    warn_(message);
  } else {
    log::Warn("uihub: " + message);
  }
}

Result<> Hub::RegisterActions(std::string_view plugin, const std::vector<protocol::UIActionDecl>& decls) {
  const std::string id = text::Trimmed(plugin);
  if (id.empty()) return Failf("uihub: plugin id is required");
  // All ids are checked before anything is stored, so one bad id leaves the plugin's earlier table
  // as it was.
  for (const auto& d : decls) {
    if (!ValidActionID(d.ActionID)) {
      return Fail(Error::New("uihub: extension " + id + " declared invalid action id " + text::Quote(d.ActionID)));
    }
  }
  std::lock_guard lock(mu_);
  std::vector<protocol::UIActionDecl> table;
  for (const auto& d : decls) {
    // The first declaration wins: "open" labelled A and then "open" labelled B leaves a single
    // entry labelled A, and a warning.
    const bool seen = std::any_of(table.begin(), table.end(), [&](const auto& t) { return t.ActionID == d.ActionID; });
    if (seen) {
      warnLocked("extension " + id + " re-declared action " + d.ActionID + "; keeping the first declaration");
      continue;
    }
    table.push_back({.ActionID = d.ActionID, .Label = mask(d.Label)});
  }
  // Replaces the plugin's whole table, so an empty list of declarations removes its actions.
  actions_[id] = std::move(table);
  known_.insert(id);
  return Ok();
}

std::vector<ActionView> Hub::Actions() const {
  std::vector<ActionView> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [plugin, table] : actions_) {
      for (const auto& d : table) {
        out.push_back({.PluginID = plugin, .ActionID = d.ActionID, .Label = d.Label, .Slash = SlashName(plugin, d.ActionID)});
      }
    }
  }
  // Sorted on the copy, after the lock is released, by the full slash name: "/a:z" comes before
  // "/b:a".
  std::sort(out.begin(), out.end(), [](const ActionView& a, const ActionView& b) { return a.Slash < b.Slash; });
  return out;
}

// Needs mu_ held. Unlike gateLocked it accepts only the hub's own session, never a carried one.
// Client and generation are picked under the same lock as the session check, so the three belong
// together.
Result<std::pair<ActionClientPtr, uint64_t>> Hub::actionTargetLocked(const std::string& plugin,
                                                                     std::string_view sessionID) const {
  if (closed_) return Fail(uiUnavailable());
  if (!known_.contains(plugin)) return Fail(unknownClient(plugin));
  if (crashed_.contains(plugin)) return Fail(crashedClient(plugin));
  if (sessionID != sessionID_) return Fail(protocol::ProtocolFailure("invalid_params", "extension UI call for a stale session"));
  if (!resolve_) return Fail(uiUnavailable());
  ActionClientPtr c = resolve_(plugin);
  if (!c) return Fail(protocol::ProtocolFailure("provider_interrupted", "extension " + plugin + " has no live sidecar"));
  return std::make_pair(std::move(c), generation_);
}

// Sends an action to the plugin's sidecar, but only one that RegisterActions has stored. The
// generation comes from the hub, so the caller supplies just the session.
Result<protocol::UIActionResult> Hub::InvokeAction(const Context& ctx, std::string_view plugin,
                                                   std::string_view actionID, std::string_view sessionID,
                                                   std::map<std::string, std::string> args) {
  if (!ValidActionID(actionID)) return Fail(protocol::ProtocolFailure("invalid_params", "invalid action id " + text::Quote(actionID)));
  const std::string id(plugin);
  std::pair<ActionClientPtr, uint64_t> target;
  {
    std::lock_guard lock(mu_);
    QM_ASSIGN_OR_RETURN(target, actionTargetLocked(id, sessionID));
    auto it = actions_.find(id);
    const bool declared = it != actions_.end() && std::any_of(it->second.begin(), it->second.end(),
                                                              [&](const auto& d) { return d.ActionID == actionID; });
    if (!declared) {
      return Fail(protocol::ProtocolFailure("invalid_params", "extension " + id + " declared no action " + std::string(actionID)));
    }
  }
  // The lock is released before the sidecar is called. It may publish while it handles the action,
  // and that publish needs mu_.
  QM_ASSIGN_OR_RETURN(protocol::UIActionResult r,
                      target.first->UIAction(ctx, {.ActionID = std::string(actionID),
                                                   .SessionID = std::string(sessionID),
                                                   .Generation = target.second,
                                                   .Args = std::move(args)}));
  r.Message = mask(r.Message);
  return r;
}

// The values go to the sidecar as they were entered, without masking. The surface id only has to
// be non-blank; it is not compared with surfaces published earlier.
Result<protocol::UISubmitResult> Hub::Submit(const Context& ctx, std::string_view plugin, std::string_view surfaceID,
                                             std::string_view sessionID,
                                             std::map<std::string, protocol::RawJSON> values) {
  if (text::TrimSpace(surfaceID).empty()) return Fail(protocol::ProtocolFailure("invalid_params", "surface id is required"));
  std::pair<ActionClientPtr, uint64_t> target;
  {
    std::lock_guard lock(mu_);
    QM_ASSIGN_OR_RETURN(target, actionTargetLocked(std::string(plugin), sessionID));
  }
  return target.first->UISubmit(ctx, {.SurfaceID = std::string(surfaceID),
                                      .SessionID = std::string(sessionID),
                                      .Generation = target.second,
                                      .Values = std::move(values)});
}

}  // namespace qm::extension::uihub
