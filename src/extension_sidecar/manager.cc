/*
 * Starts the sidecars of one runtime generation, moves running ones from an old manager to a new
 * one, and turns what they declare into contributions. A start loads the packages, launches them
 * through a small worker pool and adopts the resulting clients; a rebuild then detaches unchanged
 * clients from the previous manager and points their UI and crash callback at the new one.
 * Carried-over clients are also recorded in planAdopted_, from which RollbackPlanStart gives them
 * back. The client map is guarded by mu_, which is released before any client is shut down. A
 * closed manager takes no more clients.
 */
#include "extension_sidecar/manager.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "log/log.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::extension::sidecar {

// The fields a generation start fills on a manager it made.
struct managerAccess {
  static void setUI(Manager& m, std::shared_ptr<UIHandler> ui) {
    std::lock_guard lock(m.mu_);
    m.ui_ = std::move(ui);
  }
  static std::shared_ptr<UIHandler> ui(const Manager& m) {
    std::lock_guard lock(m.mu_);
    return m.ui_;
  }
  static void beginPlan(Manager& m) {
    std::lock_guard lock(m.mu_);
    m.planAdopted_.emplace();
  }
  static void recordPlanAdopted(Manager& m, const std::string& name, std::shared_ptr<sidecar::Client> c) {
    std::lock_guard lock(m.mu_);
    // The path with no plan changes records without calling beginPlan first, so the record is
    // created here on first use.
    if (!m.planAdopted_) m.planAdopted_.emplace();
    (*m.planAdopted_)[name] = std::move(c);
  }
};

namespace {

// A binder serves several plugins and gives out one handler per plugin. Any other handler is
// shared by all of them as it is, and null stays null.
std::shared_ptr<UIHandler> handlerFor(const std::shared_ptr<UIHandler>& ui, std::string_view plugin) {
  if (auto binder = std::dynamic_pointer_cast<UIBinder>(ui)) return binder->HandlerFor(plugin);
  return ui;
}

std::function<void(const Error&)> crashCallback(const std::string& name, const std::shared_ptr<UIHandler>& ui) {
  // The callback holds the binder weakly, so a client does not keep its runtime's UI alive. When
  // the UI is null, not a binder or already gone, a crash is just logged.
  std::weak_ptr<UIBinder> binder = std::dynamic_pointer_cast<UIBinder>(ui);
  return [name, binder](const Error& err) {
    log::Warn("extension sidecar crashed", {{"plugin", name}, {"err", secrets::RedactError(err)}});
    if (auto b = binder.lock()) b->ClientCrashed(name);
  };
}

// A client that moves between generations serves the UI it moves to.
void rebindClient(sidecar::Client& c, const std::shared_ptr<UIHandler>& ui) {
  if (auto binder = std::dynamic_pointer_cast<UIBinder>(ui)) {
    c.SetUIHandler(binder->HandlerForCarried(c.PluginID(), c.StartedSession()));
  } else {
    c.SetUIHandler(ui);
  }
  // The crash callback has to move along with the UI handler, or a later crash would still be
  // reported to the binder the client left.
  c.SetCrashCallback(crashCallback(c.PluginID(), ui));
}

ClientOptions startOptions(const pluginpkg::InstalledPackage& pkg, const std::shared_ptr<UIHandler>& ui,
                           const protocol::SessionContext& session, Clock* clock) {
  const std::string name = pkg.Installed.Name;
  return ClientOptions{
      .Package = pkg.Package,
      .Installed = pkg.Installed,
      .Session = session,
      .UI = handlerFor(ui, name),
      .OnCrash = crashCallback(name, ui),
      .clock = clock,
  };
}

// Fails an empty or blank ID and one with a space, tab or newline inside: "tool.before" passes,
// "tool before" does not.
bool validKernelID(std::string_view id) {
  const std::string_view t = text::TrimSpace(id);
  return !t.empty() && t.find_first_of(" \t\n") == std::string_view::npos;
}

// Wants exactly one slash with text on both sides: "fast/m1" passes, while "fast", "/m1", "fast/"
// and "a/b/c" fail.
bool kernelProviderRef(std::string_view ref) {
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = ref.substr(0, slash), model = ref.substr(slash + 1);
  return !name.empty() && !model.empty() && model.find('/') == std::string_view::npos;
}

std::set<std::string> pluginNames(const std::vector<ComponentID>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) {
    if (std::string n = PluginNameFromComponentID(id); !n.empty()) out.insert(std::move(n));
  }
  return out;
}

// Shut down within 5 s, its threads joined.
void shutdownWithin5s(const std::shared_ptr<sidecar::Client>& c) {
  if (c) (void)c->Close();
}

}  // namespace

Error NewRequiredStartError(std::string plugin, Error err) {
  // The message is built before plugin is moved into the typed error below; the other way round it
  // would quote a moved-from name.
  std::string msg = text::Sprintf("required extension runtime %q failed to start: %s", plugin, err.Message());
  return Error::Typed(RequiredStartError{.Plugin = std::move(plugin), .Err = err}, std::move(msg), err);
}

LoadedRuntimePackages LoadRuntimePackages(std::string_view home) {
  pluginpkg::LoadedPackages loaded = pluginpkg::LoadInstalled(home);
  LoadedRuntimePackages out{.warnings = std::move(loaded.warnings)};
  for (auto& p : loaded.packages) {
    // Later code dereferences Manifest.Runtime without a check and relies on this filter. Warnings
    // are kept for all loaded packages, including those dropped here.
    if (p.Package.Manifest.Runtime) out.packages.push_back(std::move(p));
  }
  return out;
}

std::string PluginNameFromComponentID(std::string_view id) {
  // The prefix is seven characters long, so "plugin/ p " gives "p" and a bare "plugin/" gives an
  // empty string, which callers take as "not a plugin".
  if (id.size() <= 6 || !id.starts_with("plugin/")) return "";
  return text::Trimmed(id.substr(7));
}

// --- membership -------------------------------------------------------------

Manager::~Manager() { (void)Close(); }

std::shared_ptr<Client> Manager::Client(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto it = clients_.find(name);
  return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Client>> Manager::Clients() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<sidecar::Client>> out;
  for (const auto& [name, c] : clients_) out.push_back(c);
  // The map is ordered by the name given to Adopt, which need not equal the client's own plugin
  // id, hence the sort. The result is a snapshot, so a caller may detach clients while walking it.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->PluginID() < b->PluginID(); });
  return out;
}

// Stores the client under the trimmed name. A name already present keeps its current client. On
// failure the manager holds nothing, and shutting the client down or placing it elsewhere is left
// to the caller.
Result<> Manager::Adopt(std::string_view name, std::shared_ptr<sidecar::Client> client) {
  if (!client) return Failf("sidecar: nil Client");
  const std::string key = text::Trimmed(name);
  if (key.empty()) return Failf("sidecar: empty plugin id");
  std::lock_guard lock(mu_);
  if (closed_) return Failf("sidecar: manager closed");
  if (clients_.contains(key)) return Fail(Error::New(text::Sprintf("sidecar: plugin %q already registered", key)));
  clients_.emplace(key, std::move(client));
  return Ok();
}

// Hands the client over still running; the caller must then adopt it elsewhere or shut it down.
// The name is looked up as given, without the trimming Adopt does. Unknown names and a closed
// manager give null.
std::shared_ptr<Client> Manager::Detach(std::string_view name) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto it = clients_.find(name);
  if (it == clients_.end()) return nullptr;
  auto c = std::move(it->second);
  clients_.erase(it);
  return c;
}

void Manager::Drain(const std::vector<std::string>& names) {
  // Detach releases mu_ before the shutdown begins, so other calls are not held up by a slow
  // sidecar. A name that is not registered gives null, which is skipped.
  for (const std::string& n : names) shutdownWithin5s(Detach(n));
}

// Meant for the previous generation's manager: the new one holds the restarted clients under the
// same reloaded names, and draining it would stop those instead.
void Manager::DrainPlan(const RuntimePlan* plan) {
  if (!plan) return;
  std::vector<std::string> names;
  for (const auto* list : {&plan->Removed, &plan->Reloaded}) {
    for (const auto& id : *list) {
      if (std::string n = PluginNameFromComponentID(id); !n.empty()) names.push_back(std::move(n));
    }
  }
  Drain(names);
}

void Manager::RollbackPlanStart(Manager* previous) {
  std::map<std::string, std::shared_ptr<sidecar::Client>, std::less<>> adopted;
  {
    std::lock_guard lock(mu_);
    // Taking the record out under the lock means a second rollback finds nothing to give back.
    if (planAdopted_) adopted = std::move(*planAdopted_);
    planAdopted_.reset();
  }
  // mu_ is already released here, so this manager's lock and the previous one's are not held
  // together.
  const std::shared_ptr<UIHandler> previousUI = previous ? managerAccess::ui(*previous) : nullptr;
  for (auto& [name, recorded] : adopted) {
    // Detaching comes first so that the Close at the end does not shut down a client that is going
    // back. If it has already left this manager, the recorded reference is used.
    std::shared_ptr<sidecar::Client> c = Detach(name);
    if (!c) c = recorded;
    // The previous manager refuses the client when it is closed or has the name registered again.
    // The client then has no home and is shut down. Sidecars started fresh for this generation are
    // not in the record, so Close ends them.
    if (previous && previous->Adopt(name, c)) {
      rebindClient(*c, previousUI);
      continue;
    }
    shutdownWithin5s(c);
  }
  (void)Close();
}

Error Manager::Close() {
  std::map<std::string, std::shared_ptr<sidecar::Client>, std::less<>> taken;
  {
    std::lock_guard lock(mu_);
    // A repeated call, such as the destructor's after an explicit Close, returns at once.
    if (closed_) return Error();
    closed_ = true;
    // The clients are taken out under the lock and shut down outside it. From here on Client and
    // Detach give null and Adopt fails, even while the shutdowns are still running.
    taken = std::move(clients_);
    clients_.clear();
    planAdopted_.reset();
  }
  {
    std::vector<std::jthread> tasks;
    // One thread per client, so the wait is that of the slowest shutdown, not the sum. The
    // jthreads join at the end of this block, before the Close calls below.
    for (auto& [name, c] : taken) tasks.emplace_back([c] { (void)c->Shutdown(Background(), kDefaultShutdownTimeout); });
  }
  // Joined from here, not from the helpers: a caller that is one of a
  // client's own threads must be seen as such, or the join would wait for it.
  for (auto& [name, c] : taken) (void)c->Close();
  return Error();
}

// --- contributions ----------------------------------------------------------

std::vector<Contribution> Manager::Contributions() const {
  std::vector<Contribution> out;
  for (const auto& c : Clients()) {
    const ContributionSource src{.PluginID = c->PluginID(),
                                 .Version = c->Version(),
                                 .Origin = std::string(kSidecarOrigin),
                                 .Scope = std::string(kScopePlugin),
                                 .Priority = 0,
                                 .Path = ""};
    // Intercepts and replacement slots come from the package's runtime spec and carry its
    // priority. Providers and UI actions, further down, come from the handshake and have priority
    // 0. An ID that fails its check is skipped with a debug log and does not affect the rest.
    const pluginpkg::RuntimeSpec& rt = c->Runtime();
    for (const std::string& point : rt.Intercepts) {
      if (!validKernelID(point)) {
        log::Debug("sidecar: skipping interceptor point outside the kernel ID contract",
                   {{"plugin", c->PluginID()}, {"point", point}});
        continue;
      }
      out.push_back({.Kind = std::string(kKindInterceptor),
                     .ID = point,
                     .Source = src,
                     .Priority = rt.Priority,
                     .Payload = MakePayload(InterceptorDecl{c->PluginID(), point, rt.Priority})});
    }
    for (const std::string& slot : rt.Replaces) {
      if (!validKernelID(slot)) {
        log::Debug("sidecar: skipping replacement slot outside the kernel ID contract",
                   {{"plugin", c->PluginID()}, {"slot", slot}});
        continue;
      }
      // The payload is the StrategyDecl object itself, not a wrapped struct, so that a reader can
      // cast it to SlotClaimer and ask for its slots.
      out.push_back({.Kind = std::string(kKindStrategy),
                     .ID = slot,
                     .Source = src,
                     .Priority = rt.Priority,
                     .Payload = std::make_shared<const StrategyDecl>(c->PluginID(), std::vector<Slot>{slot})});
    }
    const protocol::InitializeResult hs = c->Handshake();
    const std::string prefix = "plugin/" + c->PluginID() + "/";
    for (const auto& p : hs.Providers) {
      // Strips the plugin's own prefix: for plugin p, "plugin/p/fast/m1" becomes "fast/m1". The
      // payload's descriptor keeps the full ref.
      const std::string id = p.Ref.starts_with(prefix) ? p.Ref.substr(prefix.size()) : p.Ref;
      if (!kernelProviderRef(id)) {
        log::Debug("sidecar: skipping provider ref outside the kernel ID contract",
                   {{"plugin", c->PluginID()}, {"ref", p.Ref}});
        continue;
      }
      out.push_back({.Kind = std::string(kKindProvider),
                     .ID = id,
                     .Source = src,
                     .Priority = 0,
                     .Payload = MakePayload(ProviderDecl{c->PluginID(), p})});
    }
    for (const auto& a : hs.UIActions) {
      if (!validKernelID(a.ActionID)) {
        log::Debug("sidecar: skipping UI action outside the kernel ID contract",
                   {{"plugin", c->PluginID()}, {"action", a.ActionID}});
        continue;
      }
      out.push_back({.Kind = std::string(kKindUIAction),
                     .ID = a.ActionID,
                     .Source = src,
                     .Priority = 0,
                     .Payload = MakePayload(UIActionDecl{c->PluginID(), a})});
    }
  }
  return out;
}

// --- generation starts ------------------------------------------------------

GenerationStart startLoadedPackages(const Context& ctx, const std::vector<pluginpkg::InstalledPackage>& pkgs,
                                    const std::shared_ptr<UIHandler>& ui, const StartFunc& start,
                                    const protocol::SessionContext& session, Clock* clock) {
  auto m = std::make_shared<Manager>();
  managerAccess::setUI(*m, ui);
  // No packages is a success with an empty manager, which callers tell apart from a failed start
  // by the non-null pointer.
  if (pkgs.empty()) return {.manager = m};
  const size_t n = pkgs.size();
  std::vector<Result<std::shared_ptr<sidecar::Client>>> results(n, Fail(Error()));
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    // Six packages get four workers, two packages get two. A worker claims the next index from the
    // shared counter and writes just that slot of results, so the slots need no lock. The start
    // function itself runs on several threads at once.
    for (size_t w = 0; w < std::min<size_t>(n, kStartWorkers); ++w) {
      workers.emplace_back([&] {
        for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
          // Once the context is done, the packages still queued get an error instead of a launch,
          // so no slot keeps its placeholder.
          if (ctx.Done()) {
            results[i] = Fail(text::GoErrorf("extension generation startup stopped before launch: %w", ctx.Err()));
            continue;
          }
          results[i] = start(ctx, startOptions(pkgs[i], ui, session, clock));
        }
      });
    }
  }
  GenerationStart out;
  // The workers have been joined, and results are read in package order, not in the order they
  // finished. The required failure reported is therefore the first in the list, whichever came
  // first in time.
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = pkgs[i].Installed.Name;
    if (results[i]) {
      if (auto adopted = m->Adopt(name, *results[i]); !adopted && !out.err) {
        shutdownWithin5s(*results[i]);
        out.err = adopted.error();
      }
      continue;
    }
    const Error& err = results[i].error();
    if (!pkgs[i].Package.Manifest.Runtime->Required) {
      out.warnings.push_back(text::Sprintf("%s: optional extension runtime failed to start: %s", name, err.Message()));
    } else if (!out.err) {
      out.err = NewRequiredStartError(name, err);
    }
  }
  if (out.err) {
    (void)m->Close();
    return out;
  }
  out.manager = std::move(m);
  return out;
}

GenerationStart StartPackagesWithPlan(const Context& ctx, std::string_view home, std::shared_ptr<UIHandler> ui,
                                      Manager* previous, const RuntimePlan* plan,
                                      const protocol::SessionContext& session, Clock* clock) {
  LoadedRuntimePackages loaded = LoadRuntimePackages(home);
  std::vector<std::string> warnings = std::move(loaded.warnings);
  // Puts the load warnings ahead of the start's own. It moves the collected warnings out, so it
  // can be used for one return only.
  const auto withWarnings = [&](GenerationStart r) {
    warnings.insert(warnings.end(), r.warnings.begin(), r.warnings.end());
    r.warnings = std::move(warnings);
    return r;
  };
  const bool changes = plan && plan->HasChanges();
  // Without a plan, or with an unchanged one and no manager to take clients from, all loaded
  // packages are started from scratch.
  if (!plan || (!changes && !previous)) {
    auto [bounded, cancel] = WithTimeout(ctx, kGenerationStartBudget, clock);
    GenerationStart r = startLoadedPackages(bounded, loaded.packages, ui, StartClient, session, clock);
    cancel();
    return withWarnings(std::move(r));
  }
  if (!changes) {
    // Nothing changed: every running sidecar moves over as it is.
    auto m = std::make_shared<Manager>();
    managerAccess::setUI(*m, ui);
    for (const auto& c : previous->Clients()) {
      auto moved = previous->Detach(c->PluginID());
      if (!moved) continue;
      rebindClient(*moved, ui);
      if (auto adopted = m->Adopt(moved->PluginID(), moved); !adopted) {
        // The client goes back where it came from if the new manager refuses it, and is shut down
        // if that fails too.
        if (!previous->Adopt(moved->PluginID(), moved)) shutdownWithin5s(moved);
        continue;
      }
      // A build that fails later gives it back rather than closing it.
      managerAccess::recordPlanAdopted(*m, moved->PluginID(), moved);
    }
    return {.manager = m, .warnings = std::move(warnings)};
  }

  std::set<std::string> toStart = pluginNames(plan->Added);
  for (auto& n : pluginNames(plan->Reloaded)) toStart.insert(n);
  const std::set<std::string> toKeep = pluginNames(plan->Unchanged);
  auto [bounded, cancel] = WithTimeout(ctx, kGenerationStartBudget, clock);
  std::vector<pluginpkg::InstalledPackage> starting;
  for (const auto& p : loaded.packages) {
    if (toStart.contains(p.Installed.Name)) starting.push_back(p);
  }
  GenerationStart r = startLoadedPackages(bounded, starting, ui, StartClient, session, clock);
  // The new sidecars are started before anything is detached, so a failure here leaves the
  // previous manager with all its clients.
  if (!r.manager) {
    cancel();
    return withWarnings(std::move(r));
  }
  std::shared_ptr<Manager> m = r.manager;
  managerAccess::beginPlan(*m);
  // Gives back what has been carried over so far, ends the sidecars started for this generation,
  // and returns the error with no manager.
  const auto fail = [&](Error err) {
    m->RollbackPlanStart(previous);
    cancel();
    return withWarnings({.warnings = std::move(r.warnings), .err = std::move(err)});
  };
  if (previous) {
    for (const std::string& name : toKeep) {
      if (auto c = previous->Detach(name)) {
        rebindClient(*c, ui);
        if (auto adopted = m->Adopt(name, c); !adopted) {
          if (!previous->Adopt(name, c)) shutdownWithin5s(c);
          return fail(adopted.error());
        }
        managerAccess::recordPlanAdopted(*m, name, c);
        continue;
      }
      // Unchanged but not running before: start it now.
      auto pkg = std::find_if(loaded.packages.begin(), loaded.packages.end(),
                              [&](const auto& p) { return p.Installed.Name == name; });
      // The plan may name a plugin that has no loaded runtime package; there is nothing to start
      // for it.
      if (pkg == loaded.packages.end()) continue;
      // These starts run one at a time and share what is left of the same 30 s budget as the batch
      // above.
      auto started = StartClient(bounded, startOptions(*pkg, ui, session, clock));
      if (!started) {
        if (pkg->Package.Manifest.Runtime->Required) return fail(NewRequiredStartError(name, started.error()));
        r.warnings.push_back(
            text::Sprintf("%s: optional extension runtime failed to start: %s", name, started.error().Message()));
        continue;
      }
      if (auto adopted = m->Adopt(name, *started); !adopted) {
        shutdownWithin5s(*started);
        return fail(adopted.error());
      }
    }
  }
  cancel();
  return withWarnings(std::move(r));
}

}  // namespace qm::extension::sidecar
