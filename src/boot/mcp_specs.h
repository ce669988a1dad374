// The MCP servers of a runtime: the enabled configured servers and the
// caller's extra servers as launch records, split into those started with
// the runtime and those started in the background, and the MCP host the
// runtime owns.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "event/sink.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "pluginspec/pluginspec.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace qm::boot {

// An eager server slow this many start-ups in a row, each at least the
// budget, starts in the background this session.
inline constexpr Duration kMCPStartupBudget = std::chrono::seconds(5);
inline constexpr int kMCPSlowStartRun = 3;

struct mcpSpecs {
  std::vector<plugin::Spec> startup;     // eager, not demoted, then the extra servers
  std::vector<plugin::Spec> background;  // background tier, then the demoted
  std::vector<plugin::Spec> extra;       // the extra servers with their defaults
  std::set<std::string> enabledNames;
  std::vector<std::string> notices;  // one per demoted server and per user server kept over a workspace one
};

// The start-up advice of a server: (demote, notice). Tests replace it.
using startupAdvice = std::function<std::pair<bool, std::string>(std::string_view name)>;

// The eager entries and the others, each in input order.
std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> partitionByTier(
    const std::vector<config::PluginEntry>& entries);

mcpSpecs resolveMCPSpecs(const config::Config& cfg, std::string_view root, const std::vector<plugin::Spec>& extra,
                         std::ostream* stderr_writer, const pluginspec::Options& launch,
                         const startupAdvice& advice = {});

// The launch options of a runtime's MCP servers.
pluginspec::Options mcpLaunchOptions(const config::Config& cfg, std::string_view root,
                                     std::vector<std::string> write_roots, std::vector<std::string> forbid_read,
                                     bool network);

// The MCP tools a skill may call: the registry's bindings of the skill's
// package, then, for the package's servers the registry has none of, the
// tools of their current schema cache.
std::vector<tool::MCPBinding> skillMCPBindings(const tool::Registry& registry, const std::vector<plugin::Spec>& specs,
                                               const std::map<std::string, std::vector<plugin::CachedTool>>& cached,
                                               const std::set<std::string>& current, const skill::Skill& sk);

// The runtime's host: the shared one, else a new one the runtime closes.
struct mcpAssembly {
  plugin::HostPtr host;
  bool ownHost = false;
  mcpSpecs specs;
  pluginspec::Options launch;
  event::SinkPtr notices;  // where the build's notices go; may be absent
  // Closes the host when the runtime made it.
  void Release() const;
};

// The "mcp" step of a build: takes or makes the host, resolves the specs,
// starts the caller's extra servers and tells the sink about the servers
// that failed to start or were demoted.
mcpAssembly assembleMCP(const Context& ctx, const config::Config& cfg, std::string_view root, plugin::HostPtr shared,
                        event::SinkPtr status, event::SinkPtr notices, const std::vector<plugin::Spec>& extra,
                        std::ostream* stderr_writer, pluginspec::Options launch);

// The MCP tools of the runtime's registry: the live tools of the connected
// servers, a connect tool for every other server, which starts at once in
// the background unless the user has yet to trust it.
void registerMCPTools(const Context& ctx, const mcpAssembly& mcp, const std::shared_ptr<tool::Registry>& registry);

}  // namespace qm::boot
