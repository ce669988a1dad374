// Inspection: every root and every skill candidate with how precedence
// resolved its name.
#include <algorithm>

#include "config/config.h"
#include "skill/builtin.h"
#include "skill/store.h"

namespace qm::skill {
namespace {

// Sort order within one name: the winner first, then disabled candidates, then shadowed ones.
int statusRank(const std::string& status) {
  if (status == "winner") return 0;
  if (status == "disabled") return 1;
  return 2;
}

}  // namespace

// The first enabled candidate of a name takes it, so callers must pass candidates in order of
// precedence. The disabled test comes first: a disabled skill never enters winners and cannot
// shadow another.
std::vector<Candidate> classifyCandidate(bool disabled, std::map<std::string, std::string>& winners,
                                         const Skill& s) {
  Candidate c{s.Name, s.Description, s.Scope, s.Path, "", "", s.RunAs};
  if (disabled) {
    c.Status = "disabled";
  } else if (auto it = winners.find(s.Name); it != winners.end()) {
    c.Status = "shadowed";
    c.WinnerPath = it->second;
  } else {
    c.Status = "winner";
    winners.emplace(s.Name, s.Path);
  }
  return {std::move(c)};
}

Inspection Store::Inspect() const {
  Inspection out;
  // With discovery off, not even the roots are reported.
  if (disableDiscovery_) return out;
  const auto all = roots();
  for (const auto& r : all) out.Roots.push_back(r.root);
  std::map<std::string, std::string> winners;
  auto classify = [&](const Skill& s) {
    for (Candidate& c : classifyCandidate(disabled_.contains(config::SkillNameKey(s.Name)), winners, s))
      out.Candidates.push_back(std::move(c));
  };
  // The scan is handed a discarding writer; the store's stays untouched for
  // anyone listing meanwhile.
  for (const auto& r : all) {
    if (r.root.Status != "ok") continue;
    for (const Skill& s : discoverRoot(r, DiscardWriter())) classify(s);
  }
  // Built-ins are classified last, so a file of the same name in any readable root wins over them.
  if (!disableBuiltins_)
    for (const Skill& s : builtinSkills()) classify(s);
  // The sort must be stable: candidates equal in name and status keep their order of precedence.
  std::stable_sort(out.Candidates.begin(), out.Candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return statusRank(a.Status) < statusRank(b.Status);
  });
  return out;
}

}  // namespace qm::skill
