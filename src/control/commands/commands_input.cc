// Commands that become the text of a turn: custom commands from command
// files, skills by their slash name and the prompts of MCP servers; and the
// loaded command list itself with its reload.
#include "control/commands/command_catalog.h"

#include "command/slash_tool.h"
#include "config/well_known.h"
#include "control/commands/slash.h"
#include "text/strings.h"

namespace qm::control {
namespace {

// The first word without one leading "/", and the other words.
std::pair<std::string, std::vector<std::string>> commandWords(std::string_view input) {
  // The input is cut into words, so the spacing between arguments is gone: "/deploy prod   eu"
  // gives the name "deploy" and the arguments "prod" and "eu".
  auto fields = text::Fields(input);
  if (fields.empty()) return {};
  std::string_view name = fields[0];
  // One slash at most comes off and none is required, so "/deploy" and "deploy" give the same
  // name. A lone "/" gives an empty name, which the lookups below refuse before they search.
  if (name.starts_with("/")) name.remove_prefix(1);
  return {std::string(name), std::vector<std::string>(fields.begin() + 1, fields.end())};
}

}  // namespace

CommandCatalog::CommandCatalog(std::unique_ptr<commandCatalogSession> session, CommandCatalogParts parts)
    : session_(std::move(session)),
      services_(std::move(parts.Services)),
      tools_(std::move(parts.Tools)),
      hooks_(std::move(parts.Hooks)),
      label_(std::move(parts.Label)),
      modelRef_(std::move(parts.ModelRef)),
      workspaceRoot_(std::move(parts.WorkspaceRoot)) {
  // Going through the setter means a list is stored from construction on, an empty one when no
  // commands were loaded.
  SetCustomCommands(std::move(parts.Commands));
}

void CommandCatalog::SetCustomCommands(std::vector<command::Command> commands) {
  // The list is never changed in place. A reader that loaded the earlier pointer keeps a complete
  // list for as long as it holds it, while later readers get the new one.
  customCommands_.store(std::make_shared<const std::vector<command::Command>>(std::move(commands)));
}

std::vector<command::Command> CommandCatalog::Commands() const {
  auto list = customCommands_.load();
  return list ? *list : std::vector<command::Command>{};
}

std::vector<skill::Skill> CommandCatalog::slashSkillList() const { return services_.Skills->Slash(); }

std::pair<std::string, bool> CommandCatalog::CustomCommand(std::string_view input) const {
  auto [name, args] = commandWords(input);
  if (name.empty()) return {"", false};
  // Holding the pointer keeps this list alive during the loop even when a reload swaps in another.
  auto list = customCommands_.load();
  if (!list) return {"", false};
  // Names match exactly and the first match wins. Hidden commands are not skipped, so an alias
  // still runs when typed.
  for (const auto& c : *list)
    if (c.Name == name) return {c.Render(args), true};
  return {"", false};
}

std::optional<skillInvocation> CommandCatalog::resolveSkillInvocation(std::string_view input) const {
  auto [name, args] = commandWords(input);
  if (name.empty()) return std::nullopt;
  auto s = skill::ResolveSlashSkill(slashSkillList(), name);
  if (!s) return std::nullopt;
  // The arguments are joined again with single blanks, because a skill takes one string where a
  // custom command takes a list of words.
  return skillInvocation{text::Join(args, " "), std::move(*s)};
}

std::optional<skill::Skill> CommandCatalog::resolveSkill(std::string_view input) const {
  auto found = resolveSkillInvocation(input);
  if (!found) return std::nullopt;
  return std::move(found->skill);
}

std::string CommandCatalog::renderSkill(std::string_view args, const skill::Skill& s) const {
  return services_.Skills->Render(args, s);
}

std::function<std::string(std::string_view, const skill::Skill&)> CommandCatalog::skillRendererWhileAlive(
    std::weak_ptr<void> owner) const {
  return [owner = std::move(owner), this](std::string_view args, const skill::Skill& s) {
    // The lock is kept until the rendering returns. When it fails, this is not touched, since the
    // catalog may be gone together with its owner.
    auto hold = owner.lock();
    return hold ? renderSkill(args, s) : skill::Render(args, s);
  };
}

bool CommandCatalog::isBuiltinDocsSlash(std::string_view name) const {
  return IsBuiltinDocsSlash(name, Commands(), slashSkillList());
}

std::pair<std::string, bool> CommandCatalog::RunSkill(std::string_view input) const {
  auto inv = resolveSkillInvocation(input);
  if (!inv) return {"", false};
  return {renderSkill(inv->args, inv->skill), true};
}

mcpPromptResult CommandCatalog::MCPPrompt(const Context& ctx, std::string_view input) const {
  auto [name, args] = commandWords(input);
  if (name.empty()) return {};
  auto host = services_.MCP->Host();
  if (!host) return {};
  for (const auto& p : host->Prompts) {
    if (p.Name != name) continue;
    std::map<std::string, std::string> values;
    // Words fill the declared arguments by position, up to the shorter of the two lists. With
    // arguments a and b, "x y z" gives a=x and b=y, while "x" alone leaves b out of the map.
    for (size_t i = 0; i < p.Args.size() && i < args.size(); ++i) values[p.Args[i].Name] = args[i];
    if (!p.Get) return {"", true, Error::New("mcp prompt " + p.Name + ": no client serves it")};
    auto text = p.Get(ctx, p.Raw, values);
    if (!text) return {"", true, text.error()};
    return {std::move(*text), true, Error()};
  }
  return {};
}

Error CommandCatalog::ReloadCommands(const Context& ctx) {
  // A context that has already ended leaves both the stored list and the tool as they were.
  if (Error err = ctx.Err()) return err;
  std::vector<command::Root> roots;
  for (const auto& r : config::CommandRootsForRoot(workspaceRoot_)) roots.push_back({r.Path, r.Plugin});
  auto [commands, err] = command::LoadRoots(roots);
  std::vector<command::SlashEntry> entries;
  // A configuration that fails to load counts as the switch being on, so the skills are still
  // offered.
  auto cfg = loadWorkspaceConfig();
  // The skill set's switch: without implicit invocation the model gets the commands alone.
  if (!cfg || cfg->ImplicitSkillInvocationEnabled()) {
    // The entries stay in the registry after this call, so each captures the session's renderer
    // and its own copy of the skill instead of this.
    auto render = session_->skillRenderer();
    for (const auto& s : slashSkillList()) {
      entries.push_back({s.SlashName(), s.Description, "", [render, s](const std::vector<std::string>& args) {
                           return render(text::Join(args, " "), s);
                         }});
    }
  }
  for (const auto& c : commands)
    if (!c.Hidden) entries.push_back(command::EntryForCommand(c));
  if (tools_) tools_->Add(command::NewSlashCommandTool(entries));
  // This moves the commands away, so the loop that builds entries from them has to run first.
  SetCustomCommands(std::move(commands));
  return err;
}

}  // namespace qm::control
