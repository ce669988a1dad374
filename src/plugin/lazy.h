// Servers registered without holding up a runtime's start: until the server
// is connected, the registry holds its cached tools (which start it on the
// first call and then forward to the live tools) or, without a cache entry,
// one connect tool; the server starts in the background (at once or on the
// first call), and once it is connected its live tools take the connect
// tool's place.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "plugin/host.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace qm::plugin {

// The placeholder tools of a server; the caller adds them to the registry.
// With start_now the server starts at once. A server whose launch is not
// authorised is never started: its tools report the refusal.
std::vector<tool::ToolPtr> LazyToolset(const std::optional<CachedSchema>& cached, const HostPtr& host, const std::shared_ptr<tool::Registry>& registry,
                                       const Context& ctx, bool start_now, const Spec& spec);

// Whether the tool is a placeholder or live tool of a server started from
// exactly this record (a changed configuration no longer matches).
bool MCPToolMatchesSpec(const tool::ToolPtr& t, const Spec& spec);

// "MCP server %q is still initializing after %s; ..." once budget passes
// before ready is raised; the error of ctx or life when they end first.
class readySignal;
Error waitForLazyStartup(const Context& ctx, const Context& life, const std::shared_ptr<readySignal>& ready,
                         Duration budget, const std::string& server, Duration limit);

}  // namespace qm::plugin
