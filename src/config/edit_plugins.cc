/*
 * Checks one server entry and returns at the first problem, in a fixed order: name, time-outs,
 * then what the transport needs. The name comes first because the later messages quote it.
 */
#include "config/edit_plugins.h"

#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {

Result<> validatePlugin(const PluginEntry& e) {
  if (text::TrimSpace(e.Name).empty()) return Failf("plugin: name is required");
  const auto name = text::Q(e.Name);
  if (e.StartupTimeoutSeconds < 0) return Failf("plugin {}: startup_timeout_seconds must be >= 0", name);
  if (e.CallTimeoutSeconds < 0) return Failf("plugin {}: call_timeout_seconds must be >= 0", name);
  for (const auto& [tool, seconds] : e.ToolTimeoutSeconds) {
    if (text::TrimSpace(tool).empty())
      return Failf("plugin {}: tool_timeout_seconds contains an empty tool name", name);
    if (seconds < 0) return Failf("plugin {}: tool_timeout_seconds[{}] must be >= 0", name, text::Q(tool));
  }
  // Blanks and case are ignored, so " STDIO " passes as stdio, and a blank type means stdio too.
  // The entry itself is not changed.
  const std::string type = text::ToLower(text::TrimSpace(e.Type));
  if (type.empty() || type == "stdio") {
    if (text::TrimSpace(e.Command).empty()) return Failf("plugin {}: command is required for a stdio server", name);
    return Ok();
  }
  if (type == "http" || type == "sse" || type == "streamable-http") {
    // The message shows the type as written, so "Streamable-HTTP" keeps its capitals.
    if (text::TrimSpace(e.URL).empty()) return Failf("plugin {}: url is required for a {} server", name, e.Type);
    return Ok();
  }
  return Failf("plugin {}: unknown type {} (want stdio|http|sse)", name, text::Q(e.Type));
}

}  // namespace qm::config
