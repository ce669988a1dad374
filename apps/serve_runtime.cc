#include "serve_runtime.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "boot/build.h"
#include "boot/rebuild.h"
#include "checkpoint/store.h"
#include "config/storage.h"
#include "control/controller.h"
#include "event/event.h"
#include "log/log.h"
#include "proc/leftovers.h"

namespace qm::app {

namespace {

// A result's record; a refusal or failure says why in its "error", with the
// full text of the error (the plan or transaction it names included).
Result<std::string> recordOr(std::pair<checkpoint::RewindResult, Error> out) {
  if (out.second) {
    out.first.OK = false;
    out.first.Error = out.second.Message();
  }
  return checkpoint::ToJSON(out.first);
}

// The checkpoint rewind of the pane's controller for the HTTP routes.
serve::RewindOps rewindOps(const control::ControllerPtr& controller) {
  std::weak_ptr<control::Controller> weak = controller;
  auto gone = []() -> Result<std::string> { return Fail(Errorf("the pane is closed")); };
  serve::RewindOps ops;
  ops.Prepare = [weak, gone](int64_t turn, int scope) -> Result<std::string> {
    auto c = weak.lock();
    if (!c) return gone();
    QM_ASSIGN_OR_RETURN(checkpoint::RewindPlan plan, c->Checkpointing().PrepareRewind(turn, static_cast<control::RewindScope>(scope)));
    return checkpoint::ToJSON(plan);
  };
  ops.Commit = [weak, gone](std::string_view id) -> Result<std::string> {
    auto c = weak.lock();
    return c ? recordOr(c->Checkpointing().CommitRewind(id)) : gone();
  };
  ops.Undo = [weak, gone](std::string_view id) -> Result<std::string> {
    auto c = weak.lock();
    return c ? recordOr(c->Checkpointing().UndoRewind(id)) : gone();
  };
  ops.PrepareFile = [weak, gone](std::string_view path) -> Result<std::string> {
    auto c = weak.lock();
    if (!c) return gone();
    QM_ASSIGN_OR_RETURN(checkpoint::RewindPlan plan, c->Checkpointing().PrepareFileRevert(path));
    return checkpoint::ToJSON(plan);
  };
  ops.CommitFile = [weak, gone](std::string_view id, std::string_view resolution) -> Result<std::string> {
    auto c = weak.lock();
    return c ? recordOr(c->Checkpointing().CommitFileRevert(id, resolution)) : gone();
  };
  return ops;
}

}  // namespace

Result<serve::BuildResult> BuildServeRuntime(const Context& ctx, const serve::RuntimeOptions& o) {
  // Once per process, before any session is resumed: what the tools of a
  // killed run left running ends, and the cut turns of their sessions say so.
  if (const std::string state = config::storageRootDir("state"); !state.empty()) {
    (void)proc::RecordGroupsIn((std::filesystem::path(state) / "tool-groups").string());
  }
  boot::Options bo;
  bo.Version = o.Version;
  bo.Model = o.Model;
  bo.WorkspaceRoot = o.WorkspaceRoot;
  bo.SessionDir = o.SessionDir;
  bo.Sink = o.Sink;
  bo.Stderr = o.Stderr;
  if (o.Reload) bo.Reload = *o.Reload;
  if (!bo.Reload.Owner) bo.Reload.Owner = o.RuntimeOwner;
  bo.SessionTemp = o.SessionTemp;
  bo.StatsSource = o.Surface.String();
  bo.BalanceStore = o.Wallets;
  bo.AutoStart = o.AutoStart;
  // The configuration's load warnings (keys a workspace may not set among
  // them) go to the log here, to the pane as notices and to GET /status.
  std::vector<std::string> warnings;
  // On the terminal of `quillmot serve` (no writer of its own) they are
  // sentences the user acts on, printed plainly so they can be copied; the
  // desktop keeps them in its log.
  const bool terminal = o.Stderr == nullptr;
  bo.OnConfigLoadWarnings = [&warnings, terminal](const std::vector<std::string>& list) {
    for (const std::string& w : list) {
      if (terminal) {
        fmt::print(stderr, "quillmot: {}\n", w);
      } else {
        log::Warn("serve: configuration", {{"warning", w}});
      }
    }
    warnings = list;
    return true;
  };
  // An extension reload replaces the controller through the full rebuild,
  // which moves the session over and publishes the new generation itself.
  QM_ASSIGN_OR_RETURN(boot::BuildResult built, o.Replacing
                                                   ? boot::rebuildWithPrevious(ctx, o.Replacing->Controller, nullptr, std::move(bo))
                                                   : boot::BuildRuntime(ctx, std::move(bo)));
  auto shared = std::make_shared<boot::BuildResult>(std::move(built));
  if (shared->Tee) {
    for (const std::string& w : warnings) {
      event::Event e;
      e.Kind = event::Kind::kNotice;
      e.Level = event::Level::kWarn;
      e.Code = std::string(serve::kLoadWarningCode);
      e.Text = w;
      shared->Tee->Emit(e);
    }
  }
  // Input goes through the turn orchestration; saves are the controller's
  // durable snapshots.
  serve::BuildResult rt;
  rt.Controller = shared->Controller;
  rt.Rewind = rewindOps(shared->Controller);
  rt.Close = [shared] { shared->Close(); };
  rt.LoadWarnings = std::move(warnings);
  rt.Runtime = shared;
  return rt;
}

}  // namespace qm::app
