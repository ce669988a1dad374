#include "serve_runtime.h"

#include "boot/build.h"
#include "checkpoint/store.h"
#include "control/controller.h"

namespace qm::app {

namespace {

// A result's record, or its error when the operation failed.
Result<std::string> recordOr(const std::pair<checkpoint::RewindResult, Error>& out) {
  if (out.second) return Fail(out.second);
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
    QM_ASSIGN_OR_RETURN(checkpoint::RewindPlan plan, c->PrepareRewind(turn, static_cast<control::RewindScope>(scope)));
    return checkpoint::ToJSON(plan);
  };
  ops.Commit = [weak, gone](std::string_view id) -> Result<std::string> {
    auto c = weak.lock();
    return c ? recordOr(c->CommitRewind(id)) : gone();
  };
  ops.Undo = [weak, gone](std::string_view id) -> Result<std::string> {
    auto c = weak.lock();
    return c ? recordOr(c->UndoRewind(id)) : gone();
  };
  ops.PrepareFile = [weak, gone](std::string_view path) -> Result<std::string> {
    auto c = weak.lock();
    if (!c) return gone();
    QM_ASSIGN_OR_RETURN(checkpoint::RewindPlan plan, c->PrepareFileRevert(path));
    return checkpoint::ToJSON(plan);
  };
  ops.CommitFile = [weak, gone](std::string_view id, std::string_view resolution) -> Result<std::string> {
    auto c = weak.lock();
    return c ? recordOr(c->CommitFileRevert(id, resolution)) : gone();
  };
  return ops;
}

}  // namespace

Result<serve::BuildResult> BuildServeRuntime(const Context& ctx, const serve::RuntimeOptions& o) {
  boot::Options bo;
  bo.Version = o.Version;
  bo.Model = o.Model;
  bo.WorkspaceRoot = o.WorkspaceRoot;
  bo.SessionDir = o.SessionDir;
  bo.Sink = o.Sink;
  bo.StatsSource = o.Surface;
  QM_ASSIGN_OR_RETURN(boot::BuildResult built, boot::BuildRuntime(ctx, std::move(bo)));
  auto shared = std::make_shared<boot::BuildResult>(std::move(built));
  // Input goes through the turn orchestration; saves are the controller's
  // durable snapshots.
  serve::BuildResult rt;
  rt.Controller = shared->Controller;
  rt.Concrete = shared->Controller;
  rt.Rewind = rewindOps(shared->Controller);
  rt.Close = [shared] { shared->Close(); };
  return rt;
}

}  // namespace qm::app
