// The built-in slash catalog and the rules that decide who owns a slash name.
#include "control/commands/slash.h"
#include "i18n/messages.h"
#include "text/strings.h"

namespace qm::control {
namespace {

constexpr std::string_view kQualifiedPrefix = "quillmot:";

// Trims before it drops the slash, so " /docs " becomes "docs". Only one slash is removed. The
// result is a view into name and must not outlive it.
std::string_view normalizeSlashName(std::string_view name) {
  std::string_view n = text::TrimSpace(name);
  if (n.starts_with("/")) n.remove_prefix(1);
  return n;
}

}  // namespace

// The rows are built on each call because the hints come from the active language. The descend
// flag is set where argItemsFor has a list for the command; a blank without the flag announces
// free text. completionNames finds the docs row by its label and expects the insert text to begin
// with that label.
std::vector<SlashItem> SubmitSlashCommands() {
  const auto& m = i18n::Active();
  auto row = [](std::string_view label, std::string_view insert, bool descend, std::string_view hint) {
    return SlashItem{std::string(label), std::string(insert), std::string(hint), descend, ""};
  };
  return {
      row("/compact", "/compact ", false, m.CmdCompact),
      row("/context", "/context", false, m.CmdContext),
      row("/new", "/new", false, m.CmdNew),
      row("/clear", "/clear", false, m.CmdClear),
      row("/rewind", "/rewind", false, m.CmdRewind),
      row("/tree", "/tree", false, m.CmdTree),
      row("/branch", "/branch ", false, m.CmdBranch),
      row("/switch", "/switch ", false, m.CmdSwitchBranch),
      row("/model", "/model ", true, m.CmdModel),
      row("/provider", "/provider ", true, m.CmdProvider),
      row("/effort", "/effort ", true, m.CmdEffort),
      row("/goal", "/goal ", true, m.CmdGoal),
      row("/memory", "/memory ", true, m.CmdMemory),
      row("/remember", "/remember ", false, m.CmdRemember),
      row("/skills", "/skills ", true, m.CmdSkill),
      row("/plugins", "/plugins ", true, m.CmdPlugins),
      row("/hooks", "/hooks ", true, m.CmdHooks),
      row("/mcp", "/mcp ", true, m.CmdMcp),
      row("/docs", "/docs ", false, m.CmdDocs),
      row("/migrate", "/migrate", false, m.CmdMigrate),
      row("/reload-cmd", "/reload-cmd", false, m.CmdReloadCmd),
  };
}

// Returns 2 for a custom command, 1 for a skill and 0 when neither owns the name, so that the
// built-in may have it. Commands are checked first and win over a skill of the same name. Hidden
// commands count as owners too.
int ResolveSlashCommandOwner(std::string_view name, const std::vector<command::Command>& commands,
                             const std::vector<skill::Skill>& skills) {
  std::string_view n = normalizeSlashName(name);
  if (n.empty()) return 0;
  for (const auto& c : commands)
    if (c.Name == n) return 2;
  if (skill::ResolveSlashSkill(skills, n)) return 1;
  return 0;
}

// Looks for a name that no command or skill owns. For "docs" it tries "quillmot:docs", then
// "quillmot:builtin:docs", then "quillmot:builtin:docs:2", ":3" and so on. The result has no
// leading slash; callers add it.
std::string QualifiedBuiltinSlashName(std::string_view name, const std::vector<command::Command>& commands,
                                      const std::vector<skill::Skill>& skills) {
  std::string n(normalizeSlashName(name));
  std::string first = std::string(kQualifiedPrefix) + n;
  if (ResolveSlashCommandOwner(first, commands, skills) == 0) return first;
  std::string second = std::string(kQualifiedPrefix) + "builtin:" + n;
  if (ResolveSlashCommandOwner(second, commands, skills) == 0) return second;
  // Each candidate is owned by a distinct command or skill, so this ends.
  for (size_t i = 2;; ++i) {
    std::string candidate = second + ":" + std::to_string(i);
    if (ResolveSlashCommandOwner(candidate, commands, skills) == 0) return candidate;
  }
}

// Keeps the short name while it is free and qualifies it only when a command or skill has claimed
// it. Menus built from this therefore change with the loaded commands and skills.
std::string ResolvedBuiltinSlashName(std::string_view name, const std::vector<command::Command>& commands,
                                     const std::vector<skill::Skill>& skills) {
  std::string_view n = normalizeSlashName(name);
  if (ResolveSlashCommandOwner(n, commands, skills) == 0) return std::string(n);
  return QualifiedBuiltinSlashName(n, commands, skills);
}

bool IsBuiltinDocsSlash(std::string_view name, const std::vector<command::Command>& commands,
                        const std::vector<skill::Skill>& skills) {
  std::string_view n = normalizeSlashName(name);
  // The bare name means the built-in only while nobody else owns it.
  if (n == "docs") return ResolveSlashCommandOwner("docs", commands, skills) == 0;
  // The qualified form is accepted even when the bare one is free, so both spellings then reach
  // the built-in. The comparison uses the name as computed for the present commands and skills,
  // not a fixed string.
  return n == QualifiedBuiltinSlashName("docs", commands, skills);
}

}  // namespace qm::control
