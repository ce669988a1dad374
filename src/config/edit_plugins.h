// Validation of MCP server entries before they are stored.
#pragma once

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// The first problem of an entry: a blank name, negative time-outs, a blank
// tool name or negative per-tool time-out, a stdio entry without a command, a
// remote entry without a URL, or an unknown type.
Result<> validatePlugin(const PluginEntry& entry);

}  // namespace qm::config
