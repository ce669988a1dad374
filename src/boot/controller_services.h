// The controller's services that the runtime itself provides: what
// reference resolution needs of MCP, the memory set and the file tools.
#pragma once

#include <memory>
#include <vector>

#include "control/controller.h"
#include "control/services/services.h"
#include "memory/memory.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "tool/registry.h"
#include "tool_builtin/paths.h"

namespace qm::boot {

// The MCP host behind a controller's "/mcp" services, when the runtime
// assembly made them.
plugin::HostPtr mcpHostOf(const control::Controller& controller);

// References: the host's server names, the memory set the system prompt
// holds, folder instructions, and outside folders as the file tools' read
// roots. Reading a server's resource waits for MCP resources.
std::shared_ptr<control::ReferenceServices> newReferenceServices(plugin::HostPtr host, memory::SetPtr memory,
                                                                 tool::builtin::PathResolverPtr paths);

}  // namespace qm::boot
