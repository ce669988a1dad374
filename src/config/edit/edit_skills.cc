/*
 * Edits the skill folders, their exclusions and the disabled skill names of a Config in memory. A
 * path argument is trimmed, refused if blank, and turned into a key by CanonicalSkillPath; stored
 * entries are turned into keys the same way for each comparison, while the lists keep the spelling
 * as written. Listed and excluded folders are separate lists, and only adding a folder may change
 * both. Overloads without a style forward with the host's.
 */
#include "config/edit/edit_skills.h"

#include <algorithm>

#include "path/path.h"
#include "platform/host.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::config {

namespace {

// Runs before the lists are touched, so a blank path changes nothing.
Result<std::string> skillPathArg(std::string_view raw) {
  std::string p = text::Trimmed(raw);
  if (p.empty()) return std::unexpected(Error::New("skill path: empty path"));
  return p;
}

// The key must have been made under the same style, or equal folders will not match.
bool hasSkillKey(const std::vector<std::string>& list, const std::string& key, path::PathStyle style) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return CanonicalSkillPath(e, style) == key; });
}

}  // namespace

// Takes a finished key, not a path. It erases every match, since several spellings of one folder
// may be stored, and keeps the order of the rest.
void removeExcludedSkillPath(Config& config, std::string_view key, path::PathStyle style) {
  auto& list = config.Skills.ExcludedPaths;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::string& e) { return CanonicalSkillPath(e, style) == key; }),
             list.end());
}

Result<> AddSkillPath(Config& config, std::string_view path) {
  return AddSkillPath(config, path, platform::HostPathStyle());
}

Result<> AddSkillPath(Config& config, std::string_view raw, path::PathStyle style) {
  QM_ASSIGN_OR_RETURN(std::string p, skillPathArg(raw));
  const std::string key = CanonicalSkillPath(p, style);
  // Done even if the folder is already listed, so adding it again also lifts its exclusion.
  removeExcludedSkillPath(config, key, style);
  if (!hasSkillKey(config.Skills.Paths, key, style)) config.Skills.Paths.push_back(std::move(p));
  return {};
}

Result<bool> RemoveSkillPath(Config& config, std::string_view path) {
  return RemoveSkillPath(config, path, platform::HostPathStyle());
}

Result<bool> RemoveSkillPath(Config& config, std::string_view raw, path::PathStyle style) {
  QM_ASSIGN_OR_RETURN(std::string p, skillPathArg(raw));
  const std::string key = CanonicalSkillPath(p, style);
  auto& list = config.Skills.Paths;
  // Only the first match goes: with "~/a" and "~/a/" listed, the second stays until another call.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const std::string& e) { return CanonicalSkillPath(e, style) == key; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

Result<> ExcludeSkillPath(Config& config, std::string_view path) {
  return ExcludeSkillPath(config, path, platform::HostPathStyle());
}

Result<> ExcludeSkillPath(Config& config, std::string_view raw, path::PathStyle style) {
  QM_ASSIGN_OR_RETURN(std::string p, skillPathArg(raw));
  const std::string key = CanonicalSkillPath(p, style);
  // The listed folders are not consulted, so a folder can be excluded without being listed.
  if (!hasSkillKey(config.Skills.ExcludedPaths, key, style)) config.Skills.ExcludedPaths.push_back(std::move(p));
  return {};
}

Result<> RestoreSkillPath(Config& config, std::string_view path) {
  return RestoreSkillPath(config, path, platform::HostPathStyle());
}

Result<> RestoreSkillPath(Config& config, std::string_view raw, path::PathStyle style) {
  QM_ASSIGN_OR_RETURN(std::string p, skillPathArg(raw));
  // Finding no exclusion to remove still counts as success.
  removeExcludedSkillPath(config, CanonicalSkillPath(p, style), style);
  return {};
}

Result<> SetSkillPathEnabled(Config& config, std::string_view path, bool enabled) {
  return SetSkillPathEnabled(config, path, enabled, platform::HostPathStyle());
}

Result<> SetSkillPathEnabled(Config& config, std::string_view raw, bool enabled, path::PathStyle style) {
  QM_ASSIGN_OR_RETURN(std::string p, skillPathArg(raw));
  if (!enabled) return ExcludeSkillPath(config, p, style);
  // Enabling only lifts the exclusion; unlike AddSkillPath, it does not list the folder.
  removeExcludedSkillPath(config, CanonicalSkillPath(p, style), style);
  return {};
}

Result<> SetSkillEnabled(Config& config, std::string_view raw, bool enabled) {
  const std::string name = text::Trimmed(raw);
  // An empty key is the sign of an invalid name.
  const std::string key = SkillNameKey(name);
  if (key.empty()) {
    return std::unexpected(text::GoErrorf(
        "skill name %q: use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric", name));
  }
  // This is a cleaned copy, written back below even when neither branch applies. Disabling
  // "Review" with " ", "lint" and "LINT" stored gives "lint", "Review".
  std::vector<std::string> list = config.DisabledSkillNames();
  auto it = std::find_if(list.begin(), list.end(), [&](const std::string& n) { return SkillNameKey(n) == key; });
  if (enabled && it != list.end()) {
    list.erase(it);
  } else if (!enabled && it == list.end()) {
    list.push_back(name);
  }
  config.Skills.DisabledSkills = std::move(list);
  return {};
}

// The stored flag has the opposite sense, hence the negation.
void SetSkillImplicitInvocation(Config& config, bool enabled) { config.Skills.DisableImplicitInvocation = !enabled; }

}  // namespace qm::config
