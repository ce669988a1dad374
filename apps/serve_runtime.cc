#include "serve_runtime.h"

#include <filesystem>

#include "boot/build.h"
#include "control/session_api.h"
#include "fileutil/atomic.h"
#include "provider/message.h"
#include "store/session.h"

namespace qm::app {

namespace {

Error saveTranscript(const agent::SessionPtr& session, const std::string& path) {
  auto finish = store::requireWriteAuthorityForSave(session.get(), path);
  if (!finish) return finish.error();
  std::string out;
  for (const auto& m : session->Snapshot()) {
    auto line = provider::ToJSON(m);
    if (!line) {
      (*finish)();
      return line.error();
    }
    out += *line;
    out += '\n';
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  auto r = fileutil::AtomicWriteFile(path, out, 0600);
  (*finish)();
  return r ? Error() : r.error();
}

}  // namespace

Result<serve::Runtime> BuildServeRuntime(const Context& ctx, const serve::RuntimeOptions& o) {
  boot::Options bo;
  bo.Version = o.Version;
  bo.WorkspaceRoot = o.WorkspaceRoot;
  bo.SessionDir = o.SessionDir;
  bo.Sink = o.Sink;
  bo.StatsSource = o.Surface;
  QM_ASSIGN_OR_RETURN(boot::BuildResult built, boot::BuildRuntime(ctx, std::move(bo)));
  control::SessionAPIOptions so;
  so.SessionDir = o.SessionDir;
  so.Session = built.Executor ? built.Executor->Session() : nullptr;
  so.Save = saveTranscript;
  auto shared = std::make_shared<boot::BuildResult>(std::move(built));
  serve::Runtime rt;
  rt.Controller = control::NewControllerSessionAPI(shared->Controller, std::move(so));
  rt.Close = [shared] { shared->Close(); };
  return rt;
}

}  // namespace qm::app
