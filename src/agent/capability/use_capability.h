// use_capability: one tool with a fixed schema through which the model
// lists the capability catalog, inspects an entry, calls a capability by
// its stable id (registry tools, skills) or declines one the turn's routing
// asked it to prefer. Inside the tool pipeline it executes nothing itself:
// ResolveCall names the real target, or carries the finished result and a
// commit step. One front end exists per agent, each with its own ledger and
// audit; the front ends of one runtime share its MCP capability runtime,
// which starts configured MCP servers on first use.
//
//   auto t = NewUseCapabilityTool({.Registry = reg, .Ledger = l, .Audit = a, .Catalog = fn, .Specs = specs});
//   registry->Add(t);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capability/mcp_runtime.h"
#include "agent/subagent/registries.h"
#include "base/context.h"
#include "base/error.h"
#include "capability/audit.h"
#include "capability/catalog.h"
#include "capability/ledger.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace qm::agent {

// How long an on-demand call waits for its server to come up.
inline constexpr Duration kMCPOnDemandWait = std::chrono::seconds(5);

struct UseCapabilityOptions {
  // The agent's registered tools; held weakly, since the registry holds the tool.
  std::weak_ptr<tool::Registry> Registry{};
  capability::LedgerPtr Ledger{};     // may be absent
  capability::AuditPtr Audit{};       // may be absent
  CatalogFunc Catalog{};              // absent: an empty catalog
  plugin::HostPtr Host{};             // may be absent
  std::vector<plugin::Spec> Specs{};  // the servers of a front end without a runtime
  MCPCapabilityRuntimePtr Runtime{};  // may be absent
  Context Life{};                     // background starts outlive the call under it
  mcpProxySharedStatePtr State{};     // absent: a fresh one
};

class UseCapabilityTool final : public tool::Tool,
                                public tool::CallResolver,
                                public tool::SequentialTool,
                                public subagent::SubagentCapabilityCopier,
                                public std::enable_shared_from_this<UseCapabilityTool> {
 public:
  explicit UseCapabilityTool(UseCapabilityOptions o);

  std::string Name() const override { return "use_capability"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  Result<tool::ResolvedCall> ResolveCall(const Context& ctx, std::string_view args) override;
  bool Sequential(const Context& ctx, std::string_view args) override;
  // A sub-agent's copy: its own ledger and audit, nothing in the parent's.
  tool::ToolPtr CopyForSubagent() const override;

  std::shared_ptr<UseCapabilityTool> CloneForAgent(capability::LedgerPtr ledger, capability::AuditPtr audit) const;
  // The live tool lists of servers connected through the proxy.
  std::map<std::string, std::vector<plugin::CachedTool>> ConnectedProxyTools() const;

  // The MCP paths of the proxy, also run by its on-demand tools.
  struct serverLock {
    std::function<void()> release;  // gives the dispatch read lock back; safe to call twice
    plugin::Spec spec;
  };
  Result<serverLock> lockAuthorizedRuntimeServer(const Context& ctx, const std::string& server) const;
  Result<std::vector<tool::ToolPtr>> ensureServerToolsForSpec(const Context& ctx, const std::string& server,
                                                              const plugin::Spec& spec) const;
  Result<std::vector<tool::ToolPtr>> serverToolsForSpec(const Context& ctx, const std::string& server,
                                                        const plugin::Spec& spec) const;
  Result<std::string> listServerToolsForSpec(const Context& ctx, const std::string& server,
                                             const plugin::Spec& spec) const;
  Result<std::vector<tool::ToolPtr>> serverTools(const Context& ctx, const std::string& server) const;
  Result<std::string> listServerTools(const Context& ctx, const std::string& server) const;
  std::optional<plugin::Spec> specFor(const std::string& server) const;
  std::vector<mcpRuntimeServer> configuredServers() const;
  void recordMCPUnavailable(const std::string& id, const Error& err) const;
  const MCPCapabilityRuntimePtr& Runtime() const { return o_.Runtime; }
  const capability::LedgerPtr& Ledger() const { return o_.Ledger; }
  const capability::AuditPtr& Audit() const { return o_.Audit; }

 private:
  struct args {
    std::string action;     // as given
    std::string id;         // trimmed
    std::string arguments;  // raw
    std::string reason;
  };
  capability::Catalog currentCatalog() const;
  Result<std::string> listCapabilities() const;
  std::string listServers() const;
  Result<std::string> inspect(std::string_view id) const;
  Result<tool::ResolvedCall> resolveCall(const Context& ctx, const tool::ResolvedCall& base, const args& a) const;
  Result<tool::ResolvedCall> resolveRegistryTool(tool::ResolvedCall base, std::string_view name, std::string_view id,
                                                 std::string_view arguments) const;
  Result<tool::ResolvedCall> resolveSkillCall(tool::ResolvedCall base, std::string_view skill, std::string_view id,
                                              std::string_view arguments) const;
  tool::ResolvedCall resolveUnavailable(tool::ResolvedCall base, std::string_view target, std::string_view ledger_id,
                                        std::string_view reason) const;
  Error recordCallFailure(const Error& err, const tool::ResolvedCall& r) const;
  Result<tool::ResolvedCall> resolveMCPTool(tool::ResolvedCall base, const std::string& server, const std::string& raw,
                                            std::string_view id, std::string_view arguments) const;
  Result<tool::ResolvedCall> resolveServerConnect(const Context& ctx, const std::string& server,
                                                  tool::ResolvedCall base) const;

  UseCapabilityOptions o_;
};

using UseCapabilityToolPtr = std::shared_ptr<UseCapabilityTool>;

UseCapabilityToolPtr NewUseCapabilityTool(UseCapabilityOptions o);

// The first tool whose raw MCP name is raw or whose name is model_name.
tool::ToolPtr findMCPTool(const std::vector<tool::ToolPtr>& tools, std::string_view raw, std::string_view model_name);

// "mcp-server:" and a non-blank name.
bool parseMCPServerCapabilityID(std::string_view id, std::string& server);
// "mcp-tool:<server>/<tool>".
Error parseMCPCapabilityID(std::string_view id, std::string& server, std::string& tool);

}  // namespace qm::agent
