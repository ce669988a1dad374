// Model, effort and extension switching: a new runtime for the pane, the
// session and its settings carried over, the lease moved, the controller
// swapped in place and the old one closed.
#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "boot/build.h"
#include "boot/providers.h"
#include "boot/rebuild.h"
#include "config/catalog/catalog_effort.h"
#include "config/catalog/catalog_effort_input.h"
#include "config/edit/mutate.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "config/render/write.h"
#include "config/well_known.h"
#include "control/lease_keeper.h"
#include "log/log.h"
#include "serve/reply.h"
#include "serve/server.h"
#include "serve/session_routes.h"
#include "store/lease.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::serve {

namespace {

// What a model switch carries over from the pane's last build: its
// sidecars, graph, generation, owner, snapshot, dispatcher, plan and
// assembly, for a build that never takes the sidecar-only path.
boot::RuntimeReload rebuildOptions(const BuildResult& last, const extension::RuntimeOwnerPtr& owner) {
  boot::RuntimeReload r;
  r.ForceFullRebuild = true;
  r.Owner = owner;
  if (const auto& b = last.Runtime) {
    r.Graph = b->Plan && b->Plan->Graph ? b->Plan->Graph : b->Graph;
    r.Generation = b->Snapshot ? b->Snapshot->Generation() : 0;
    if (b->RuntimeOwner) r.Owner = b->RuntimeOwner;
    r.Extensions = b->Extensions;
    r.PreviousSnapshot = b->Snapshot;
    r.PreviousDispatcher = b->Dispatcher;
    r.PreviousPlan = b->Plan;
    r.ReuseAssembly = b->Assembly;
  }
  return r;
}

void closeBuild(const BuildResult& b) {
  if (b.Controller) b.Controller->Close();
  if (b.Close) b.Close();
}

// A replacement that is not adopted first gives the sidecars it took over
// back to the runtime that serves on, or closing it would stop them.
void closeUnadopted(const BuildResult& b, extension::sidecar::Manager* outgoing) {
  if (outgoing && b.Runtime && b.Runtime->Extensions && b.Runtime->Extensions.get() != outgoing) {
    b.Runtime->Extensions->RollbackPlanStart(outgoing);
  }
  closeBuild(b);
}

bool leaseHeldElsewhere(const Error& err) { return Is(err, store::ErrSessionLeaseHeld); }

std::string inUseText(std::string_view what, const Error& err) {
  return std::string(what) + control::SessionRefusalMessage(err);
}

// A replacement that was built but not adopted leaves the outgoing runtime
// published again, or its pane would refuse every turn as draining.
Error adoptedOrRepublished(Error err, const control::SessionAPIPtr& old, const extension::RuntimeOwnerPtr& owner) {
  if (!err || !old || !owner) return err;
  if (const uint64_t gen = old->Lifecycle().generations().generation(); gen != 0) owner->Gate->Publish(gen);
  return err;
}

}  // namespace

Error Server::switchModel(const Context& ctx, std::string_view ref) {
  std::lock_guard bind(bindMu_);
  return switchModelLocked(ctx, ref);
}

Error Server::restoreLease(const control::SessionAPIPtr& old, const std::string& path) {
  return rebindSessionLeaseFor(path, old);
}

// Steps shared by the switches once the replacement is built: the lease
// moves to it, its session is saved, and it takes the old one's place.
Error Server::adoptReplacement(const control::SessionAPIPtr& old, BuildResult built, std::string_view what) {
  const std::string prefix = std::string(what) + ": ";
  const bool reload = what == "reload extensions";
  auto fresh = built.Controller;
  const auto assembled = built.Runtime;
  const std::string oldPath = old->SessionPath();
  // A switch's replacement took its sidecars from the outgoing build; a
  // reload starts its own.
  std::shared_ptr<extension::sidecar::Manager> outgoingSidecars;
  if (!reload) {
    std::lock_guard lock(mu_);
    if (lastBuild_.Controller == old && lastBuild_.Runtime) outgoingSidecars = lastBuild_.Runtime->Extensions;
  }
  if (leases_) {
    std::weak_ptr<control::SessionLeaseKeeper> keeperRef = leases_;
    fresh->Lifecycle().place().SetOnSessionRecovered([keeperRef](const control::SessionRecoveryInfo& info) {
      auto k = keeperRef.lock();
      return k ? k->HandleSessionRecovered(info) : Error();
    });
  }
  if (Error err = rebindSessionLeaseFor(fresh->SessionPath(), fresh)) {
    closeUnadopted(built, outgoingSidecars.get());
    (void)restoreLease(old, oldPath);
    if (leaseHeldElsewhere(err)) return Error::New(inUseText(prefix, err));
    return Errorf("{}unable to secure replacement session", prefix);
  }
  if (!fresh->SessionPath().empty()) {
    if (Error err = fresh->Snapshot()) {
      (void)restoreLease(old, reload ? old->SessionPath() : oldPath);
      closeUnadopted(built, outgoingSidecars.get());
      return Wrap(err, "{}{}", prefix, reload ? "snapshot migrated session" : "snapshot adopted history");
    }
  }
  if (Error err = rebindSessionLeaseFor(fresh->SessionPath(), fresh)) {
    closeUnadopted(built, outgoingSidecars.get());
    (void)restoreLease(old, oldPath);
    if (leaseHeldElsewhere(err)) return Error::New(inUseText(prefix, err));
    if (!reload) log::Error("serve: bind replacement session lease", {{"err", err}});
    return Errorf("{}unable to secure replacement session", prefix);
  }
  BuildResult previous;
  std::vector<std::string> withdrawn;
  {
    std::unique_lock lock(mu_);
    if (ctrl_ != old) {
      lock.unlock();
      Error restore = restoreLease(old, oldPath);
      closeUnadopted(built, outgoingSidecars.get());
      const std::string during = reload ? "session changed during reload" : "session changed during switch";
      if (restore) {
        log::Error(reload ? "serve: restore outgoing session lease after aborted extension reload"
                          : "serve: restore outgoing session lease after aborted model switch",
                   {{"err", restore}});
        return Errorf("{}{}; unable to restore outgoing session ownership", prefix, during);
      }
      return Errorf("{}{}", prefix, during);
    }
    ctrl_ = fresh;
    previous = std::exchange(lastBuild_, std::move(built));
    for (const std::string& w : previous.LoadWarnings) {
      if (std::find(lastBuild_.LoadWarnings.begin(), lastBuild_.LoadWarnings.end(), w) == lastBuild_.LoadWarnings.end()) {
        withdrawn.push_back(w);
      }
    }
  }
  // A warning the new build no longer gives is taken back, so that no page
  // keeps drawing it after the cause is gone.
  for (std::string& w : withdrawn) {
    if (auto sink = rebuildSink()) {
      event::Event e;
      e.Kind = event::Kind::kNotice;
      e.Level = event::Level::kInfo;
      e.Code = std::string(kWarningWithdrawnCode);
      e.Text = fmt::format("{}{}", kWarningWithdrawnLead, w);
      sink->Emit(std::move(e));
    }
  }
  // The keeper follows the new controller's session changes from now on.
  if (leases_) {
    if (Error err = SetSessionLeases(leases_)) log::Warn("serve: bind replacement session lease", {{"err", err}});
  }
  refreshProviderSetup(currentModelRef(*fresh));
  stampConfigLocked(*fresh, assembled.get());
  old->Close();
  if (previous.Controller == old && previous.Close) previous.Close();
  return Error();
}

Error Server::switchModelLocked(const Context& ctx, std::string_view ref) {
  auto old = ctl();
  if (controllerHasActiveRuntimeWork(old)) {
    return busyErr("busy.switch_model", "cannot switch model while active work or background jobs are running");
  }
  if (Error err = old->Snapshot()) log::Warn("serve: snapshot before model switch", {{"err", err}});
  return rebuildCarryingLocked(ctx, ref, {}, "switch model");
}

Error Server::rebuildCarryingLocked(const Context& ctx, std::string_view ref, const relocation& moved,
                                    std::string_view what) {
  auto old = ctl();
  boot::RuntimeMigration migration = boot::CaptureRuntimeMigration(*old);
  if (!factory_) return Errorf("{}: this pane cannot be rebuilt", what);
  const auto outgoing = runtimeOf(old);
  RuntimeOptions ro;
  ro.Version = version_;
  ro.Model = std::string(ascii::TrimSpace(ref));
  ro.WorkspaceRoot = old->Queries().WorkspaceRoot();
  ro.SessionDir = moved.apply(old->SessionDir());
  migration.SessionPath = moved.apply(migration.SessionPath);
  ro.Surface = normalizeSurface(surface_);
  ro.Sink = rebuildSink();
  ro.RuntimeOwner = old->Lifecycle().generations().owner();
  ro.SessionTemp = old->Lifecycle().teardown().sessionTemp();
  ro.AutoStart = autoStart_;
  {
    // Only the build the outgoing controller came from may be reused, and
    // none after a move: its parts know the old folders.
    std::lock_guard lock(mu_);
    const bool reuse = lastBuild_.Controller == old && moved.from.empty();
    ro.Reload = std::make_shared<const boot::RuntimeReload>(
        rebuildOptions(reuse ? lastBuild_ : BuildResult{}, ro.RuntimeOwner));
  }
  auto built = factory_(ctx, ro);
  if (!built) {
    // A name that is no model of this server is the asker's mistake, not the server's.
    if (Is(built.error(), boot::errUnknownModel)) {
      return Refusal(400, "model.unknown",
                     Errorf("{}: {}; GET /models lists the models this server offers", what, built.error().Message()),
                     {{"model", ro.Model}});
    }
    return Wrap(built.error(), "{}", what);
  }
  built->Controller->Approvals().EnableInteractiveApproval();
  if (built->Runtime && built->Runtime->Controller) {
    (void)boot::ApplyRuntimeMigration(*built->Runtime, outgoing.get(), migration);
  } else if (!migration.SessionPath.empty()) {
    built->Controller->SetSessionPath(migration.SessionPath);
  }
  return adoptedOrRepublished(adoptReplacement(old, std::move(*built), what), old, ro.RuntimeOwner);
}

Error Server::reloadExtensions(const Context& ctx) {
  std::lock_guard bind(bindMu_);
  auto old = ctl();
  if (controllerHasActiveRuntimeWork(old)) {
    return busyErr("busy.reload_extensions",
                   "cannot reload extensions while active work or background jobs are running");
  }
  auto host = runtimeOf(old);
  if (!host || !host->Controller) return Errorf("cannot reload extensions for this controller implementation");
  if (Error err = old->Snapshot()) log::Warn("serve: snapshot before extension reload", {{"err", err}});
  if (!factory_) return Errorf("reload extensions: this pane cannot be rebuilt");
  RuntimeOptions ro;
  ro.Version = version_;
  ro.Model = currentModelRef(*old);
  ro.WorkspaceRoot = old->Queries().WorkspaceRoot();
  ro.SessionDir = old->SessionDir();
  ro.Surface = normalizeSurface(surface_);
  ro.Sink = rebuildSink();
  ro.RuntimeOwner = old->Lifecycle().generations().owner();
  ro.SessionTemp = old->Lifecycle().teardown().sessionTemp();
  ro.AutoStart = autoStart_;
  // Every sidecar starts afresh and nothing is reused; the assembly moves
  // the session over before it publishes the new generation.
  auto reload = std::make_shared<boot::RuntimeReload>();
  reload->ForceFullRebuild = true;
  reload->Owner = ro.RuntimeOwner;
  ro.Reload = std::move(reload);
  ro.Replacing = host;
  auto built = factory_(ctx, ro);
  if (!built) return Wrap(built.error(), "reload extensions");
  built->Controller->Approvals().EnableInteractiveApproval();
  return adoptedOrRepublished(adoptReplacement(old, std::move(*built), "reload extensions"), old, ro.RuntimeOwner);
}

namespace {

Error applyEffortEdit(config::Config& cfg, const config::ProviderEntry& entry, std::string_view level) {
  if (!config::Provider(cfg, entry.Name)) {
    if (auto up = config::UpsertProvider(cfg, entry); !up) return up.error();
  }
  if (auto set = config::SetProviderEffort(cfg, entry.Name, level); !set) return set.error();
  return Error();
}

}  // namespace

Error Server::switchEffort(const Context& ctx, std::string_view level) {
  auto c = ctl();
  if (controllerHasActiveRuntimeWork(c)) {
    return busyErr("busy.change_effort", "cannot change effort while active work or background jobs are running");
  }
  auto cfg = config::Load();
  if (!cfg) return Wrap(cfg.error(), "load config");
  const std::string ref = currentModelRef(*c);
  auto entry = config::ResolveModel(*cfg, ref);
  if (!entry) {
    return Refusal(409, "effort.no_provider", text::GoErrorf("cannot resolve current provider %q", ref));
  }
  auto cap = config::EffortCapabilityForEntry(&*entry);
  if (!cap.Configurable) {
    return Refusal(400, "effort.not_configurable",
                   text::GoErrorf("%s declares no reasoning-effort levels; give it one with reasoning_protocol or "
                                  "supported_efforts in the provider's config block",
                                  entry->Name),
                   {{"provider", entry->Name}});
  }
  auto normalized = config::NormalizeEffort(&*entry, level);
  if (!normalized) {
    return Refusal(
        400, "effort.unsupported_level", normalized.error(),
        {{"provider", entry->Name}, {"level", std::string(level)}, {"levels", text::Join(cap.Levels, " | ")}});
  }
  const std::string path = config::userConfigPath();
  if (ascii::TrimSpace(path).empty()) return Errorf("no config file found");
  {
    const config::EditRelease release = config::LockUserConfigEdits();
    struct unlock {
      const config::EditRelease& r;
      ~unlock() { r(); }
    } unlocker{release};
    config::Config edit = config::loadForEdit(path, false);
    if (Error err = applyEffortEdit(edit, *entry, *normalized)) return err;
    if (auto saved = config::SaveTo(edit, path); !saved) return Wrap(saved.error(), "save config");
  }
  return switchModel(ctx, entry->Name + "/" + entry->Model);
}

void Server::reloadExtensionsHTTP(ResponseWriter& w, const Request& r) {
  if (Error err = reloadExtensions(r.Ctx)) return writeErr(w, 409, err);
  w.WriteHeader(204);
}

}  // namespace qm::serve
