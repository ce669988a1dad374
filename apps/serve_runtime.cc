#include "serve_runtime.h"

#include "boot/build.h"
#include "control/session_api.h"

namespace qm::app {

Result<serve::Runtime> BuildServeRuntime(const Context& ctx, const serve::RuntimeOptions& o) {
  boot::Options bo;
  bo.Version = o.Version;
  bo.WorkspaceRoot = o.WorkspaceRoot;
  bo.SessionDir = o.SessionDir;
  bo.Sink = o.Sink;
  bo.StatsSource = o.Surface;
  QM_ASSIGN_OR_RETURN(boot::BuildResult built, boot::BuildRuntime(ctx, std::move(bo)));
  auto shared = std::make_shared<boot::BuildResult>(std::move(built));
  serve::Runtime rt;
  // Input goes through the turn orchestration; saves are the controller's
  // durable snapshots.
  rt.Controller = shared->Controller;
  rt.Close = [shared] { shared->Close(); };
  return rt;
}

}  // namespace qm::app
