#include "serve_runtime.h"

#include "boot/build.h"
#include "control/session_api.h"

namespace qm::app {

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
  std::weak_ptr<control::Controller> weak = shared->Controller;
  control::SessionAPIOptions so;
  so.SessionDir = o.SessionDir;
  so.Session = shared->Executor ? shared->Executor->Session() : nullptr;
  // Input goes through the turn orchestration; saves are the controller's
  // durable snapshots.
  so.Submit = [weak](std::string_view raw, std::string_view format) {
    if (auto c = weak.lock()) c->SubmitHTTPFormat(raw, format);
  };
  so.Save = [weak](const agent::SessionPtr&, const std::string&) {
    auto c = weak.lock();
    return c ? c->Snapshot() : Error();
  };
  serve::BuildResult rt;
  rt.Controller = control::NewControllerSessionAPI(shared->Controller, std::move(so));
  rt.Concrete = shared->Controller;
  // The checkpoint rewind joins through rt.Rewind once the controller offers it.
  rt.Close = [shared] { shared->Close(); };
  return rt;
}

}  // namespace qm::app
