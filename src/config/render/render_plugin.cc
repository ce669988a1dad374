// The MCP servers at the end of the file, as [[plugins]] entries or the
// commented examples, and the policy keys of one entry.
#include <fmt/format.h>

#include "config/render/render_internal.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// Writes the MCP servers as [[plugins]] entries, keeping those that belong to the requested scope,
// or commented samples when none does. Each entry starts with its name, adds the fields that are
// set, and takes its policy keys from renderPluginPolicy. The keys must stay directly under their
// own header, since TOML ties them to the latest entry.
bool anyToolTimeout(const std::map<std::string, int64_t>& m) {
  for (const auto& [tool, seconds] : m) {
    if (!text::TrimSpace(tool).empty() && seconds > 0) return true;
  }
  return false;
}

}  // namespace

void renderPluginPolicy(std::string& out, const PluginEntry& p) {
  if (const std::string_view c = text::TrimSpace(p.Concurrency); !c.empty()) {
    out += "concurrency = " + tomlQuote(c) + "\n";
  }
  // Tests whether the flag is present, not its value, so an explicit false is written and differs
  // from unset.
  if (p.AutoStart) out += fmt::format("auto_start = {}\n", tomlBool(*p.AutoStart));
}

void renderPluginEntries(std::string& out, const std::vector<PluginEntry>& plugins, std::string_view scope) {
  out += "# External MCP servers. type: \"stdio\" (default, a subprocess) | \"http\" | \"sse\".\n";
  out += "# ${VAR} / ${VAR:-default} are expanded from the environment in command/args/env/url/headers.\n";
  bool any = false;
  for (const PluginEntry& p : plugins) {
    // Skipped before any is set, so a list holding only the other scope's servers still ends in
    // the samples.
    if (!pluginInScope(p, scope)) continue;
    any = true;
    out += "\n[[plugins]]\n";
    out += "name    = " + tomlQuote(p.Name) + "\n";
    if (!p.Type.empty()) out += "type    = " + tomlQuote(p.Type) + "\n";
    if (!p.Command.empty()) out += "command = " + tomlQuote(p.Command) + "\n";
    if (!p.Args.empty()) out += "args    = " + renderStringArray(p.Args) + "\n";
    if (!p.URL.empty()) out += "url     = " + tomlQuote(p.URL) + "\n";
    if (!p.Headers.empty()) out += "headers = " + renderStringMap(p.Headers) + "\n";
    if (!p.Env.empty()) out += "env     = " + renderStringMap(p.Env) + "\n";
    // Zero or less means no override, so neither the note nor the key is written.
    if (p.StartupTimeoutSeconds > 0) {
      out += "# Per-server MCP initialize + tools/list timeout; 0 keeps the global/default cap.\n";
      out += fmt::format("startup_timeout_seconds = {}\n", p.StartupTimeoutSeconds);
    }
    if (p.CallTimeoutSeconds > 0) {
      out += "# Per-server MCP call timeout; 0 keeps the global/default cap.\n";
      out += fmt::format("call_timeout_seconds = {}\n", p.CallTimeoutSeconds);
    }
    // One usable pair is enough to write the map: { a = 0, b = 60 } passes, while { a = 0 } or a
    // blank tool name alone does not.
    if (anyToolTimeout(p.ToolTimeoutSeconds)) {
      out += "# Raw MCP tool names with per-tool call timeouts.\n";
      out += "tool_timeout_seconds = " + renderIntMap(p.ToolTimeoutSeconds) + "\n";
    }
    renderPluginPolicy(out, p);
    // Loaded without a line of its own: kept while set.
    if (!p.Tier.empty()) out += "tier = " + tomlQuote(p.Tier) + "\n";
  }
  // The samples are for a file with no server of its own; beside real entries they would be noise.
  if (any) return;
  out += "# [[plugins]]\n";
  out += "# name    = \"example\"\n";
  out += "# command = \"quillmot-plugin-example\"\n";
  out += "# startup_timeout_seconds = 60    # optional initialize + tools/list cap\n";
  out += "# call_timeout_seconds = 600       # optional per-server MCP call timeout\n";
  out += "# tool_timeout_seconds = { \"generate_video\" = 1800 }   # raw MCP tool names\n";
  out += "# [[plugins]]                                  # a remote server over Streamable HTTP\n";
  out += "# name    = \"stripe\"\n";
  out += "# type    = \"http\"\n";
  out += "# url     = \"https://mcp.stripe.com\"\n";
  out += "# headers = { Authorization = \"Bearer ${STRIPE_KEY}\" }\n";
}

}  // namespace qm::config
