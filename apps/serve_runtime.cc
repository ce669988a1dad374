#include "serve_runtime.h"

#include <filesystem>

#include "agent/agent.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "control/controller.h"
#include "control/executor.h"
#include "control/session_api.h"
#include "event/cost_quote_sink.h"
#include "event/sync_sink.h"
#include "fileutil/atomic.h"
#include "provider/provider.h"
#include "store/session.h"
#include "tool/registry.h"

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

Result<serve::Runtime> BuildServeRuntime(const Context&, const serve::RuntimeOptions& o) {
  QM_ASSIGN_OR_RETURN(config::Config cfg, config::Load());
  auto choice = config::ResolveNewSessionChatModel(&cfg);
  if (!choice) {
    return Failf("no model is configured: add a [[providers]] entry with a model to config.toml and set default_model");
  }
  auto entry = config::ResolveModel(cfg, choice->ref);
  if (!entry) return Failf("model {} does not resolve to a configured provider", choice->ref);
  provider::Config pc;
  pc.Name = entry->Name;
  pc.BaseURL = entry->BaseURL;
  pc.Model = entry->Model;
  pc.APIKey = config::APIKey(&*entry);
  if (!entry->Headers.empty()) {
    pc.Extra["headers"] = std::map<std::string, std::string>(entry->Headers.begin(), entry->Headers.end());
  }
  std::string kind = entry->Kind.empty() ? "openai" : entry->Kind;
  QM_ASSIGN_OR_RETURN(provider::ProviderPtr p, provider::New(kind, pc));

  event::SinkPtr sink = event::NewSyncSink(event::NewCostQuoteSink(o.Sink, nullptr));
  auto session = std::make_shared<agent::Session>();
  auto tools = std::make_shared<tool::Registry>();
  agent::Options ao;
  ao.ModelRef = choice->ref;
  ao.ContextWindow = entry->ContextWindow;
  auto ag = agent::New(p, tools, session, sink, ao);
  auto exec = std::make_shared<control::AgentExecutor>(ag);
  control::ControllerOptions co;
  co.Sink = sink;
  co.Executor = exec;
  co.WorkspaceRoot = o.WorkspaceRoot;
  co.SessionDir = o.SessionDir;
  co.ModelRef = choice->ref;
  auto ctrl = control::New(std::move(co));
  control::SessionAPIOptions so;
  so.SessionDir = o.SessionDir;
  so.Session = session;
  so.Save = saveTranscript;
  return serve::Runtime{control::NewControllerSessionAPI(ctrl, std::move(so))};
}

}  // namespace qm::app
