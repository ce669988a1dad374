/*
 * Turns the outcome of connecting an MCP server, a tool count or an error, into one record and
 * writes that record as JSON with its keys in a fixed order.
 */
#include "mcpdiag/install_result.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "text/quote.h"
#include "text/strings.h"

namespace qm::mcpdiag {

nlohmann::ordered_json MCPInstallResult::ToJSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["state"] = State;
  j["toolCount"] = ToolCount;
  j["action"] = Action;
  j["message"] = Message;
  return j;
}

MCPInstallResult ReadyInstallResult(std::string_view name, int64_t tool_count) {
  std::string trimmed = text::Trimmed(name);
  // Built before the return, because the braces there move the trimmed name away first.
  std::string message = fmt::format("{} is available with {} tools", text::Q(trimmed), tool_count);
  return MCPInstallResult{std::move(trimmed), "ready", tool_count, "none", std::move(message)};
}

MCPInstallResult InstallResultForError(std::string_view name, const Error& err) {
  if (!err) return ReadyInstallResult(name, 0);
  const std::string& message = err.Message();
  std::string lowered = text::ToLower(message);
  // Matches parts of words in lower case, so "401 Unauthorized" counts as auth.
  bool auth = lowered.find("auth") != std::string::npos || lowered.find("forbidden") != std::string::npos;
  return MCPInstallResult{text::Trimmed(name), auth ? "action_required" : "issue", 0, auth ? "authenticate" : "retry",
                          message};
}

}  // namespace qm::mcpdiag
