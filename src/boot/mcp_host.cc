#include "boot/mcp_specs.h"
#include "event/notice.h"
#include "plugin/lazy.h"
#include "text/printf.h"

namespace qm::boot {

namespace {

event::Event mcpNotice(event::Level level, std::string text, std::string detail = "") {
  return event::OperatorNotice(level, std::move(text), std::move(detail));
}

}  // namespace

void mcpAssembly::Release() const {
  if (ownHost && host) host->Close();
}

mcpAssembly assembleMCP(const Context& ctx, const config::Config& cfg, std::string_view root, plugin::HostPtr shared,
                        event::SinkPtr status, event::SinkPtr notices, const std::vector<plugin::Spec>& extra,
                        std::ostream* stderr_writer, pluginspec::Options launch) {
  mcpAssembly out;
  out.ownHost = !shared;
  out.host = shared ? std::move(shared) : std::make_shared<plugin::Host>();
  out.host->SetStatusSink(std::move(status));
  out.specs = resolveMCPSpecs(cfg, root, extra, stderr_writer, launch);
  out.launch = std::move(launch);
  out.notices = notices;
  auto emit = [&notices](event::Event e) {
    if (notices) notices->Emit(std::move(e));
  };
  // The servers live as long as the host, not as the build's caller.
  const Context life = WithoutCancel(ctx);
  // The caller's own servers start now, each within 5 seconds.
  for (const plugin::Spec& s : out.specs.extra) {
    if (out.host->has(s.Name) && out.host->ToolsFor(ctx, s.Name)) continue;
    auto [call, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    auto tools = out.host->EnsureConnectedWithLifecycle(life, call, 0, s);
    cancel();
    if (tools) continue;
    if (Is(tools.error(), plugin::ErrAlreadyConnected) && out.host->ToolsFor(ctx, s.Name)) continue;
    out.host->RecordFailure(tools.error(), s);
    emit(mcpNotice(event::Level::kWarn, "An MCP server failed to start.",
                   text::Sprintf("mcp %s: %v", s.Name, tools.error())));
  }
  for (const std::string& text : out.specs.notices) emit(mcpNotice(event::Level::kInfo, text));
  return out;
}

void registerMCPTools(const Context& ctx, const mcpAssembly& mcp, const std::shared_ptr<tool::Registry>& registry) {
  const Context life = WithoutCancel(ctx);
  std::vector<plugin::Spec> all = mcp.specs.startup;
  all.insert(all.end(), mcp.specs.background.begin(), mcp.specs.background.end());
  std::set<std::string> seen;
  for (const plugin::Spec& s : all) {
    if (!seen.insert(s.Name).second) continue;
    if (mcp.host->has(s.Name)) {
      if (auto tools = mcp.host->ToolsFor(ctx, s.Name)) {
        for (const tool::ToolPtr& t : *tools) registry->Add(t);
        continue;
      }
    }
    // Cached tools show at once and start the server on their first call;
    // a server without them starts now behind its connect tool.
    const std::optional<plugin::CachedSchema> cached = plugin::LoadCachedSchemaForSpec(s);
    const bool hasCache = cached && !cached->Tools.empty();
    if (!cached && mcp.notices) {
      if (std::string warning = plugin::SchemaCacheFileWarning(s.Name); !warning.empty()) {
        mcp.notices->Emit(mcpNotice(event::Level::kWarn, std::move(warning)));
      }
    }
    for (const tool::ToolPtr& t : plugin::LazyToolset(cached, mcp.host, registry, life, !hasCache, s)) {
      registry->Add(t);
    }
    if (hasCache) continue;
    // A start quicker than the line above swapped before the connect tool
    // was added: the live tools take its place now.
    if (auto tools = mcp.host->has(s.Name) ? mcp.host->ToolsFor(ctx, s.Name) : Fail(Error::New("absent"))) {
      (void)registry->RemovePrefix("mcp__" + plugin::normalizeName(s.Name) + "__");
      for (const tool::ToolPtr& t : *tools) registry->Add(t);
    }
  }
}

}  // namespace qm::boot
