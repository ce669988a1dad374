/*
 * Turns skill records into the names users type and the text the model receives. SlashName defines
 * the typed form, and both lookup and listing compare by it, so a change there alters what
 * resolves and what is shown.
 */
#include "skill/skill.h"

#include <algorithm>
#include <set>

#include "text/strings.h"

namespace qm::skill {
namespace {

bool nameByte(char c, bool first) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

}  // namespace

std::string Skill::SlashName() const {
  std::string prefix = text::Trimmed(SlashPrefix);
  if (prefix.empty()) prefix = text::Trimmed(Plugin);
  return prefix.empty() ? Name : prefix + ":" + Name;
}

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (!nameByte(name[i], i == 0)) return false;
  return true;
}

std::optional<Skill> ResolveSlashSkill(const std::vector<Skill>& skills, std::string_view name) {
  std::string_view n = text::TrimSpace(name);
  if (n.starts_with("/")) n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  for (const auto& s : skills)
    if (s.SlashName() == n) return s;
  // A name with a colon must match exactly above; only a bare name goes on to the looser search.
  if (n.find(':') != std::string_view::npos || !IsValidName(n)) return std::nullopt;
  std::vector<const Skill*> matches;
  std::set<std::string> plugins;
  for (const auto& s : skills) {
    if (s.Name != n) continue;
    matches.push_back(&s);
    if (!s.Plugin.empty()) plugins.insert(s.Plugin);
  }
  if (matches.empty()) return std::nullopt;
  // If plugins a and b both offer lint and no plugin-free one comes first, "lint" resolves to
  // nothing, while "a:lint" still works when no slash prefix is set. Where several matches are
  // accepted, the first in the list wins.
  if (matches.front()->Plugin.empty() || plugins.size() <= 1) return *matches.front();
  return std::nullopt;
}

std::vector<Skill> VisibleSlashSkills(const std::vector<Skill>& skills) {
  std::vector<Skill> out;
  std::set<std::string> seen;
  for (const auto& s : skills) {
    std::string slash = s.SlashName();
    // Runs before sorting, so among equal slash names the caller's order decides which skill is
    // kept.
    if (slash.empty() || !seen.insert(slash).second) continue;
    out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Skill& a, const Skill& b) { return a.SlashName() < b.SlashName(); });
  return out;
}

std::string Render(std::string_view args, const Skill& s) {
  std::string out = "# Skill: " + s.Name;
  if (!s.Description.empty()) out += "\n> " + s.Description;
  out += "\n(scope: " + s.Scope + " · " + s.Path + ")\n\n";
  out += s.Body;
  if (!args.empty()) out += "\n\nArguments: " + std::string(args);
  return out;
}

}  // namespace qm::skill
