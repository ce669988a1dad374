// Servers registered without holding up a runtime's start: until the server
// is connected, the registry holds one connect tool for it; the server
// starts in the background (at once or on the first call), and once it is
// connected its live tools take the connect tool's place.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace qm::plugin {

// The placeholder tools of a server; the caller adds them to the registry.
// With start_now the server starts at once. A server whose launch is not
// authorised is never started: its tool reports the refusal.
std::vector<tool::ToolPtr> LazyToolset(const HostPtr& host, const std::shared_ptr<tool::Registry>& registry,
                                       const Context& ctx, bool start_now, const Spec& spec);

// "MCP server %q is still initializing after %s; ..." once budget passes
// before ready is raised; the error of ctx or life when they end first.
class readySignal;
Error waitForLazyStartup(const Context& ctx, const Context& life, const std::shared_ptr<readySignal>& ready,
                         Duration budget, const std::string& server, Duration limit);

}  // namespace qm::plugin
