/*
 * Edits the skill path lists of a Config, comparing entries by CanonicalSkillPath so that
 * different spellings of one folder match.
 */
#include "config/skill_path_edit.h"

#include <algorithm>

#include "config/edit_skills.h"
#include "text/strings.h"

namespace qm::config {

Result<> AddSkillPath(Config& cfg, std::string_view raw) {
  const std::string path = text::Trimmed(raw);
  if (path.empty()) return Fail(Error::New("skill path: empty path"));
  const std::string key = CanonicalSkillPath(path);
  auto& excluded = cfg.Skills.ExcludedPaths;
  // Exclusions are dropped before the duplicate check, so adding a path that is already listed
  // still un-excludes it.
  excluded.erase(std::remove_if(excluded.begin(), excluded.end(),
                                [&](const std::string& p) { return CanonicalSkillPath(p) == key; }),
                 excluded.end());
  for (const std::string& p : cfg.Skills.Paths)
    if (CanonicalSkillPath(p) == key) return Ok();
  // The trimmed spelling is stored, not the key.
  cfg.Skills.Paths.push_back(path);
  return Ok();
}

Result<bool> RemoveSkillPath(Config& cfg, std::string_view raw) {
  const std::string path = text::Trimmed(raw);
  if (path.empty()) return Fail(Error::New("skill path: empty path"));
  const std::string key = CanonicalSkillPath(path);
  auto& paths = cfg.Skills.Paths;
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    if (CanonicalSkillPath(*it) == key) {
      // Erasing invalidates the iterator, so the loop must end here.
      paths.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace qm::config
