// The catalog's side of composer completions: the name list and the
// per-request snapshot of what the argument and reference lists draw on.
#include <set>

#include "config/catalog/catalog_capability.h"
#include "config/model_selection.h"
#include "config/storage.h"
#include "control/commands/command_catalog.h"
#include "fileref/fileref.h"
#include "pluginpkg/describe.h"

namespace qm::control {
namespace {

// Converts the search hits to the type that RefSearchFunc returns, which keeps the completion code
// free of fileref.
std::vector<RefSearchResult> workspaceRefSearch(std::string_view root, std::string_view query, int limit) {
  std::vector<RefSearchResult> out;
  for (auto& r : fileref::Search(root, query, limit)) out.push_back({std::move(r.Path), r.IsDir});
  return out;
}

}  // namespace

// Builds the menu from built-ins, commands, skills and server prompts, in that order.
// FuzzySlashNames keeps this order within its groups, so it decides what the user sees first.
std::vector<SlashItem> CommandCatalog::completionNames(const std::vector<command::Command>& commands,
                                                       const std::vector<skill::Skill>& skills) const {
  std::string docsLabel = "/" + ResolvedBuiltinSlashName("docs", commands, skills);
  std::vector<SlashItem> out;
  for (auto item : SubmitSlashCommands()) {
    if (item.Label == "/docs") {
      // Replaces only the name and keeps what follows it. If "docs" is claimed by a command,
      // "/docs " becomes "/quillmot:docs ", still with its blank.
      item.Insert = docsLabel + item.Insert.substr(std::string_view("/docs").size());
      item.Label = docsLabel;
    }
    item.Kind = "builtin";
    out.push_back(std::move(item));
  }
  auto withPlugin = [](std::string_view plugin, std::string_view description) {
    if (plugin.empty()) return std::string(description);
    std::string hint = "plugin " + std::string(plugin);
    if (!description.empty()) hint += " · " + std::string(description);
    return hint;
  };
  // Shared by commands, skills and prompts, so the first source to use a name keeps it and later
  // rows with that name are skipped.
  std::set<std::string> taken;
  for (const auto& c : commands) {
    // The hidden test comes first, so a hidden command does not reserve its name in the set.
    if (c.Hidden || !taken.insert(c.Name).second) continue;
    std::string label = "/" + c.Name;
    out.push_back({label, label + " ", withPlugin(c.Plugin, c.Description), false, "command"});
  }
  // Because of that, the set alone would let a skill called "docs" appear beside a hidden "docs"
  // command. The owner check counts hidden commands, and the command would win, so the skill is
  // left out.
  bool docsCommand = ResolveSlashCommandOwner("docs", commands, skills) == 2;
  for (const auto& s : skills) {
    std::string name = s.SlashName();
    if (name.empty() || taken.contains(name) || (name == "docs" && docsCommand)) continue;
    taken.insert(name);
    std::string label = "/" + name;
    out.push_back(
        {label, label + " ", withPlugin(s.Plugin, s.Description), false, s.RunAs == "subagent" ? "subagent" : "skill"});
  }
  // Without a host there are no prompts to add, and the other rows are still returned.
  if (auto host = services_.MCP->Host()) {
    for (const auto& p : host->Prompts) {
      if (!taken.insert(p.Name).second) continue;
      std::string label = "/" + p.Name;
      out.push_back({label, label + " ", p.Description, false, "prompt"});
    }
  }
  return out;
}

// Lists "provider/model" for the providers that are configured. A configuration that fails to load
// gives an empty list, so completion goes on without model rows.
std::vector<std::string> CommandCatalog::configuredModelRefs() const {
  auto cfg = loadWorkspaceConfig();
  std::vector<std::string> out;
  if (!cfg) return out;
  for (const auto& p : cfg->Providers) {
    if (!config::Configured(&p)) continue;
    for (const auto& model : config::ChatModelList(p)) out.push_back(p.Name + "/" + model);
  }
  return out;
}

std::vector<std::string> CommandCatalog::configuredProviderNames() const {
  auto cfg = loadWorkspaceConfig();
  std::vector<std::string> out;
  if (!cfg) return out;
  for (const auto& p : cfg->Providers)
    if (config::Configured(&p)) out.push_back(p.Name);
  return out;
}

std::vector<std::string> CommandCatalog::installedPluginNames() const {
  auto names = pluginpkg::InstalledNames(config::storageRootDir("home"));
  return names ? *names : std::vector<std::string>{};
}

// Collects everything Complete needs into one value, so completing a line makes no calls back into
// the catalog. It should be built per request, since the names, servers and memory entries are
// those of this moment.
control::CompletionData CommandCatalog::CompletionData() const {
  auto commands = Commands();
  auto skills = slashSkillList();
  control::CompletionData d;
  // Copied rather than moved, because completionNames still needs the list below.
  d.Skills = skills;
  d.DisabledSkills = services_.Skills->Disabled();
  d.ConfiguredMCP = ConfiguredMCPNames();
  d.DisconnectedMCP = DisconnectedMCPNames();
  d.ModelRefs = configuredModelRefs();
  d.CurrentModel = modelRef_;
  d.ProviderNames = configuredProviderNames();
  d.PluginNames = installedPluginNames();
  d.Names = completionNames(commands, skills);
  d.WorkspaceRoot = workspaceRoot_;
  d.ConfigRoot = workspaceRoot_;
  // "acme/large" gives "acme". Without a slash find returns npos, and substr then takes the whole
  // reference.
  d.CurrentProvider = modelRef_.substr(0, modelRef_.find('/'));
  std::tie(d.MemoryRefs, d.MemoryArchives) = services_.Memory->CompletionData();
  // With no host both lists stay empty, so refItems recognizes no server prefix and reads such
  // tokens as paths.
  if (auto host = services_.MCP->Host()) {
    d.ServerNames = host->ServerNames;
    d.Resources = host->Resources;
  }
  d.Search = workspaceRefSearch;
  // References may name absolute folders and folders outside the workspace; resolveRefDir refuses
  // those only when this is set.
  d.Scoped = false;
  return d;
}

}  // namespace qm::control
