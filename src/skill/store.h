// The skill store: the skill folders of a workspace, the user and the
// configuration, scanned afresh on every listing so an edited file is seen at
// once. Precedence runs project, custom, global; the first skill of a name
// wins and disabled names are gone everywhere.
//
//   auto store = skill::New({.ProjectRoot = root, .DisabledSkills = {"lint"}});
//   for (const auto& s : store->List()) ...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace qm::skill {

struct Options {
  std::string HomeDir;          // empty: the user's home folder
  std::string QuillmotHomeDir;  // empty: <HomeDir>/.quillmot when HomeDir is given, else the "home" root
  std::string ProjectRoot;      // empty: no project scope
  std::vector<std::string> CustomPaths;
  std::map<std::string, std::vector<std::string>> PluginPaths;       // folder -> owning packages
  std::map<std::string, std::vector<std::string>> PluginAgentPaths;  // agent folder -> owning packages
  std::vector<std::string> ExcludedPaths;
  std::vector<std::string> DisabledSkills;
  int64_t MaxDepth = 0;  // 0: 3; clamped to 1..5
  bool DisableBuiltins = false;
  bool DisableDiscovery = false;
  std::ostream* Stderr = nullptr;  // parse warnings; the process's standard error when null
};

// "ok", "missing", "not-directory" or "unreadable".
struct Root {
  std::string Dir;
  std::string Scope;
  int Priority = 0;
  std::string Status;
};

class Store {
 public:
  explicit Store(Options opts);

  std::vector<Root> Roots() const;
  // The enabled skills: one winner per name, sorted by name.
  std::vector<Skill> List() const;
  // Every skill found, shadowed ones included, before precedence.
  std::vector<Skill> Discovered() const;
  // One skill per slash name, sorted by slash name.
  std::vector<Skill> SlashList() const;
  std::optional<Skill> Read(std::string_view name) const;
  std::optional<Skill> ReadSlash(std::string_view slash) const;
  bool HasProjectScope() const { return !projectRoot_.empty(); }
  // The skill ready to run; unchanged while no tool bindings are configured.
  Skill Prepare(const Skill& s) const { return s; }
  std::string Render(std::string_view args, const Skill& s) const { return skill::Render(args, s); }

  int maxDepth() const { return maxDepth_; }
  const std::set<std::string>& disabled() const { return disabled_; }

 private:
  struct discoveryRoot {
    Root root;
    bool requireFlatMarker = false;
    std::vector<std::string> plugins;
    bool forceSubagent = false;
  };
  std::vector<discoveryRoot> roots() const;
  std::vector<Skill> discoverRoot(const discoveryRoot& r) const;
  void scanDir(const std::string& dir, const discoveryRoot& r, int depth, std::set<std::string>& visited,
               std::vector<Skill>& out) const;
  std::optional<Skill> parseSkill(const std::string& path, const std::string& default_name, const std::string& scope,
                                  bool require_marker) const;

  std::string homeDir_;
  std::string quillmotHomeDir_;
  std::string projectRoot_;
  std::vector<std::string> customPaths_;
  std::map<std::string, std::vector<std::string>> pluginPaths_;
  std::map<std::string, std::vector<std::string>> pluginAgentPaths_;
  std::set<std::string> excludedPaths_;
  std::set<std::string> disabled_;
  int maxDepth_ = 3;
  bool disableBuiltins_ = false;
  bool disableDiscovery_ = false;
  std::ostream* stderr_ = nullptr;
};

using StorePtr = std::shared_ptr<const Store>;

// Never fails: missing folders only show in Roots.
StorePtr New(Options opts);

// 0 gives 3; below 1 gives 1; above 5 gives 5.
int ClampMaxDepth(int64_t depth);

// A writer that drops everything, for stores whose warnings nobody reads.
std::ostream& DiscardWriter();

// One index line: "- name[ tag] — description", clipped to 130 characters.
std::string indexLine(const Skill& s);
// The header, then the non-manual skills' lines in a fenced block; empty
// when no line is left. The list is capped at 4000 characters.
std::string indexBlockWithHeader(std::string_view header, const std::vector<Skill>& skills);

}  // namespace qm::skill
