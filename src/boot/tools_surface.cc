// The runtime's own tools of the second half of the tool surface: custom
// commands and the slash tool over them, and the install tool's hooks.
#include <iostream>

#include "boot/tools.h"
#include "command/slash_tool.h"
#include "config/well_known.h"
#include "control/controller.h"
#include "installsource/installsource.h"
#include "log/log.h"
#include "productdocs/productdocs.h"
#include "text/strings.h"

namespace qm::boot {

std::vector<command::Command> loadCustomCommands(std::string_view root, std::ostream& errw) {
  std::vector<command::Root> roots;
  for (const auto& r : config::CommandRootsForRoot(root)) roots.push_back({r.Path, r.Plugin});
  auto [commands, err] = command::LoadRoots(roots);
  if (err) errw << "warning: custom commands: " << err.Message() << "\n";
  return std::move(commands);
}

tool::ToolPtr newSlashCommandTool(const skill::StorePtr& store, bool implicit,
                                  const std::vector<command::Command>& commands) {
  std::vector<command::SlashEntry> entries;
  if (implicit && store) {
    for (const skill::Skill& s : store->SlashList()) {
      entries.push_back({s.SlashName(), s.Description, "", [store, s](const std::vector<std::string>& args) {
                           return store->Render(text::Join(args, " "), store->Prepare(s));
                         }});
    }
  }
  for (const command::Command& c : commands)
    if (!c.Hidden) entries.push_back(command::EntryForCommand(c));
  return command::NewSlashCommandTool(entries);
}

void addInstallSourceTool(const Context& ctx, const std::shared_ptr<tool::Registry>& registry,
                          const plugin::HostPtr& host, std::string_view root, std::shared_ptr<netclient::Client> http,
                          std::ostream* errw, const pluginspec::Options& launch) {
  installsource::ToolOptions o;
  o.Root = std::string(root);
  o.HTTPClient = std::move(http);
  o.RequireApprovedPlan = true;
  const std::string workspace(root);
  // The hooks live in a tool the registry holds: they must not keep it alive.
  std::weak_ptr<tool::Registry> weak = registry;
  o.ConnectMCP = [ctx, weak, host, workspace, errw,
                  launch](const config::PluginEntry& entry) -> Result<installsource::MCPConnectResult> {
    plugin::Spec spec = pluginspec::FromEntry(workspace, entry, launch);
    if (errw) spec.Stderr = errw;
    // The host asks for the stored launch approval itself, never interactively.
    auto tools = host->EnsureConnected(ctx, spec);
    if (!tools) {
      if (launch.LaunchManager) (void)launch.LaunchManager->Revoke(spec.Name);
      return Fail(tools.error());
    }
    // Tools of an earlier connection of the same server go; the new ones join.
    if (auto r = weak.lock()) {
      (void)r->RemovePrefix("mcp__" + plugin::normalizeName(spec.Name) + "__");
      for (const tool::ToolPtr& t : *tools) r->Add(t);
    }
    installsource::MCPConnectResult out;
    out.Disconnect = [weak, host, name = spec.Name, manager = launch.LaunchManager] {
      auto [prefix, known] = host->Remove(name);
      auto r = weak.lock();
      if (known && !prefix.empty() && r) (void)r->RemovePrefix(prefix);
      if (manager) (void)manager->Revoke(name);
    };
    return out;
  };
  o.OnDisconnect = [weak, host](std::string_view name) {
    auto [prefix, known] = host->Remove(name);
    if (!known) return false;
    if (auto r = weak.lock(); r && !prefix.empty()) (void)r->RemovePrefix(prefix);
    return true;
  };
  registry->Add(installsource::NewTool(std::move(o)));
}

void wireDocsServices(control::Controller& controller) {
  control::CommandServices services = controller.commandServices();
  services.commandOverview = [](std::string_view language, std::string_view word) {
    return productdocs::CommandOverviewFor(language, word);
  };
  controller.SetCommandServices(std::move(services));
}

}  // namespace qm::boot
