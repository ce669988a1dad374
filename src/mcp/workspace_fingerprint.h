// The workspace fingerprint that MCP launch authorisation keys its grants
// by (and that older capability-activation rows still use).
#pragma once

#include <string>
#include <string_view>

namespace qm::mcp {

// The SHA-256 of the workspace path (trimmed, absolute, links resolved where
// possible, cleaned) as 64 lower-case hex digits; "" for a blank path.
std::string WorkspaceFingerprint(std::string_view workspace);

}  // namespace qm::mcp
