// The record the user interface shows after a newly added MCP server was
// connected: ready with its tool count, or the action the user should take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::mcpdiag {

struct MCPInstallResult {
  std::string Name;
  std::string State;  // "ready", "action_required", "issue"
  int64_t ToolCount = 0;
  std::string Action;  // "none", "authenticate", "retry"
  std::string Message;

  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const MCPInstallResult&, const MCPInstallResult&) = default;
};

MCPInstallResult ReadyInstallResult(std::string_view name, int64_t tool_count);
// An error whose text mentions auth or forbidden asks the user to
// authenticate; any other asks for a retry; no error is ready with 0 tools.
MCPInstallResult InstallResultForError(std::string_view name, const Error& err);

}  // namespace qm::mcpdiag
