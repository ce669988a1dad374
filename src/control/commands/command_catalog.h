// The slash commands that are input rather than built-ins: custom commands
// from command files, skills by their slash name and the prompts of MCP
// servers, each rendered into the text of a turn; the management commands
// that answer with one notice (lists and switches of models, providers,
// skills, hooks, MCP servers, plugin packages); and the composer's
// completion data. What it needs of the session goes through its narrow view.
//
//   CommandCatalog cat(std::make_unique<myView>(), {.Services = s, .WorkspaceRoot = root});
//   cat.SetCustomCommands(loaded);
//   auto [text, ok] = cat.CustomCommand("/deploy prod");
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "command/command.h"
#include "config/config.h"
#include "control/commands/commands.h"
#include "control/services/services.h"
#include "control/commands/slash.h"
#include "event/sink.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace qm::hook {
class Runner;
}

namespace qm::control {

// What the catalog needs of the session it belongs to.
class commandCatalogSession {
 public:
  virtual ~commandCatalogSession() = default;
  virtual void notice(std::string text) const = 0;
  virtual event::SinkPtr sink() const = 0;
  // True while a turn runs or is being started or finished.
  virtual bool turnRunning() const = 0;
  // Connects a configured MCP server of the workspace (asking first when it
  // is not approved); the number of its tools.
  virtual Result<int> connectConfiguredMCP(std::string_view name) = 0;
  // Asks again whether the workspace's own hooks may run; 0 when there was nothing to ask.
  virtual Result<int> askHooksTrust() = 0;
  // Renders a skill for the slash_command tool; holds the session weakly,
  // the plain rendering once the session is gone.
  virtual std::function<std::string(std::string_view, const skill::Skill&)> skillRenderer() const = 0;
};

// What the catalog was assembled with.
struct CommandCatalogParts {
  ControllerServices Services;
  std::shared_ptr<tool::Registry> Tools{};  // the slash_command tool goes here on reload; may be absent
  std::shared_ptr<hook::Runner> Hooks{};    // may be absent
  std::string Label{};
  std::string ModelRef{};
  std::string WorkspaceRoot{};
  std::vector<command::Command> Commands{};  // the slash commands loaded at assembly
};

class CommandCatalog {
 public:
  CommandCatalog(std::unique_ptr<commandCatalogSession> session, CommandCatalogParts parts);

  // ---- Custom commands (commands_input.cc) ----
  // The loaded custom commands, hidden aliases included.
  void SetCustomCommands(std::vector<command::Command> commands);
  std::vector<command::Command> Commands() const;
  // The loaded list itself: a reload stores a new one, so its identity tells
  // whether the list may have changed.
  std::shared_ptr<const std::vector<command::Command>> LoadedCommands() const { return customCommands_.load(); }
  // Loads the custom commands of the workspace's command folders and gives
  // the slash_command tool the new list; keeps what loaded even when it
  // reports an error.
  Error ReloadCommands(const Context& ctx);
  // The rendered text of the custom command the input names, and whether one did.
  std::pair<std::string, bool> CustomCommand(std::string_view input) const;

  // ---- Skills and MCP prompts as commands ----
  std::vector<skill::Skill> slashSkillList() const;
  std::optional<skillInvocation> resolveSkillInvocation(std::string_view input) const;
  // The enabled skill a slash input ("/name") invokes.
  std::optional<skill::Skill> resolveSkill(std::string_view input) const;
  std::string renderSkill(std::string_view args, const skill::Skill& s) const;
  // renderSkill while owner lives, the plain rendering once it is gone.
  std::function<std::string(std::string_view, const skill::Skill&)> skillRendererWhileAlive(
      std::weak_ptr<void> owner) const;
  // Whether name is a built-in documentation command no custom command or skill shadows.
  bool isBuiltinDocsSlash(std::string_view name) const;
  std::pair<std::string, bool> RunSkill(std::string_view input) const;
  mcpPromptResult MCPPrompt(const Context& ctx, std::string_view input) const;

  // ---- Management commands (notice_management.cc) ----
  // True when the line was a management command (its notice emitted).
  bool managementNotice(std::string_view input);
  std::string modelListText() const;
  std::string providerListText() const;
  std::string providerSwitchText(std::string_view name) const;
  std::string skillListText() const;
  std::string hookListText() const;
  std::string mcpListText() const;
  // The configured servers of the workspace and those the host has not connected.
  std::vector<std::string> ConfiguredMCPNames() const;
  std::vector<std::string> DisconnectedMCPNames() const;

  // ---- Composer completions (slash_names.cc) ----
  control::CompletionData CompletionData() const;
  std::vector<SlashItem> completionNames(const std::vector<command::Command>& commands,
                                         const std::vector<skill::Skill>& skills) const;
  std::vector<std::string> configuredModelRefs() const;
  std::vector<std::string> configuredProviderNames() const;
  std::vector<std::string> installedPluginNames() const;

  // The configuration of the workspace root (not the process's folder).
  Result<config::Config> loadWorkspaceConfig() const;
  // The services and the user hooks given at construction.
  const ControllerServices& services() const { return services_; }
  const std::shared_ptr<hook::Runner>& hooks() const { return hooks_; }

 private:
  const std::unique_ptr<commandCatalogSession> session_;
  const ControllerServices services_;
  const std::shared_ptr<tool::Registry> tools_;
  const std::shared_ptr<hook::Runner> hooks_;
  const std::string label_;
  const std::string modelRef_;
  const std::string workspaceRoot_;
  std::atomic<std::shared_ptr<const std::vector<command::Command>>> customCommands_;
};

}  // namespace qm::control
