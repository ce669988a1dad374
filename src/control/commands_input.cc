// Commands that become the text of a turn: custom commands from command
// files, skills by their slash name and the prompts of MCP servers; and the
// loaded command list itself.
#include "config/well_known.h"
#include "control/controller.h"
#include "text/strings.h"

namespace qm::control {
namespace {

// The first word without one leading "/", and the other words.
std::pair<std::string, std::vector<std::string>> commandWords(std::string_view input) {
  // Blank input and a lone "/" both give an empty name, which each caller below takes as no
  // command.
  auto fields = text::Fields(input);
  if (fields.empty()) return {};
  std::string_view name = fields[0];
  if (name.starts_with("/")) name.remove_prefix(1);
  return {std::string(name), std::vector<std::string>(fields.begin() + 1, fields.end())};
}

}  // namespace

// Swaps in a whole new list. Readers that loaded the old one keep it alive through their shared
// pointer, and a stored list is const.
void Controller::SetCustomCommands(std::vector<command::Command> commands) {
  customCommands_.store(std::make_shared<const std::vector<command::Command>>(std::move(commands)));
}

// The pointer is null until the first store, which reads as an empty list. The caller gets its own
// copy.
std::vector<command::Command> Controller::customCommandList() const {
  auto list = customCommands_.load();
  return list ? *list : std::vector<command::Command>{};
}

std::vector<skill::Skill> Controller::slashSkillList() const {
  return services_.Skills->Slash();
}

// The match is exact, the first of equal names wins, and hidden commands run too. The bool tells a
// missing command from one that renders to empty text.
std::pair<std::string, bool> Controller::CustomCommand(std::string_view input) const {
  auto [name, args] = commandWords(input);
  if (name.empty()) return {"", false};
  auto list = customCommands_.load();
  if (!list) return {"", false};
  for (const auto& c : *list)
    if (c.Name == name) return {c.Render(args), true};
  return {"", false};
}

// Arguments are joined with single blanks, so "/lint src  now" passes on "src now".
std::optional<skillInvocation> Controller::resolveSkillInvocation(std::string_view input) const {
  auto [name, args] = commandWords(input);
  if (name.empty()) return std::nullopt;
  auto s = skill::ResolveSlashSkill(slashSkillList(), name);
  if (!s) return std::nullopt;
  return skillInvocation{text::Join(args, " "), std::move(*s)};
}

std::string Controller::renderSkill(std::string_view args, const skill::Skill& s) const {
  return services_.Skills->Render(args, s);
}

std::pair<std::string, bool> Controller::RunSkill(std::string_view input) const {
  auto inv = resolveSkillInvocation(input);
  if (!inv) return {"", false};
  return {renderSkill(inv->args, inv->skill), true};
}

// The bool says whether the prompt exists. An unknown name or a missing host gives false and no
// error; a prompt that fails gives true with its error.
mcpPromptResult Controller::MCPPrompt(const Context& ctx, std::string_view input) const {
  auto [name, args] = commandWords(input);
  if (name.empty()) return {};
  auto host = services_.MCP->Host();
  if (!host) return {};
  for (const auto& p : host->Prompts) {
    if (p.Name != name) continue;
    std::map<std::string, std::string> values;
    // Words are matched to arguments by position and the shorter list ends the loop: of pr, focus
    // and tone, the input "42" sets only pr. Surplus words are dropped.
    for (size_t i = 0; i < p.Args.size() && i < args.size(); ++i) values[p.Args[i].Name] = args[i];
    if (!p.Get) return {"", true, Error::New("mcp prompt " + p.Name + ": no client serves it")};
    auto text = p.Get(ctx, p.Raw, values);
    if (!text) return {"", true, text.error()};
    return {std::move(*text), true, Error()};
  }
  return {};
}

}  // namespace qm::control
