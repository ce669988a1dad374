// The skill store: the skill folders of a workspace, the user and the
// configuration, scanned afresh on every listing so an edited file is seen at
// once. Precedence runs project, custom, global, then the built-in skills;
// the first skill of a name wins and disabled names are gone everywhere. The
// store also writes skills: new ones into the product's own folders, edits
// and deletions only where discovery found them and only inside the roots of
// the scope the caller names.
//
//   auto store = skill::New({.ProjectRoot = root, .DisabledSkills = {"lint"}});
//   for (const auto& s : store->List()) ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skill/prepare.h"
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

// One skill file or built-in as inspection sees it. Status is "winner",
// "shadowed" (WinnerPath names the file that won its name) or "disabled".
struct Candidate {
  std::string Name;
  std::string Description;
  std::string Scope;
  std::string Path;
  std::string Status;
  std::string WinnerPath;
  std::string RunAs;
};

struct Inspection {
  std::vector<Root> Roots;
  std::vector<Candidate> Candidates;  // by name, then winner, disabled, shadowed
};

// Skill files past this size are skipped with a warning.
inline constexpr uintmax_t kMaxSkillFileBytes = 1 << 20;

// The record a skill file's text gives; nullopt when a required marker is
// missing. Warnings (no description) go to warn.
std::optional<Skill> ParseSkillText(std::string_view raw, const std::string& path, const std::string& default_name,
                                    const std::string& scope, bool require_marker, std::ostream& warn);

// A skill set that can tell whether its slash list may have changed since a
// stamp it gave (Store::SlashStamp); a page keeps its answer by it.
class SlashStamped {
 public:
  virtual ~SlashStamped() = default;
  // Empty when it cannot tell.
  virtual std::string SlashStamp() const = 0;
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
  // Differs whenever SlashList's names or front matter may differ: the roots,
  // and the identity, size and time of every folder and skill file a scan
  // could read (the files a body pulls in are not covered). Empty while one
  // of them changed too recently for its time to tell the next change.
  std::string SlashStamp() const;
  std::optional<Skill> Read(std::string_view name) const;
  std::optional<Skill> ReadSlash(std::string_view slash) const;
  bool HasProjectScope() const { return !projectRoot_.empty(); }
  // Every root, every skill found and the built-ins, with how precedence
  // resolved each name. Quiet: parse warnings are dropped.
  Inspection Inspect() const;

  // Authoring. scope "project" writes below <project>/.quillmot/skills, any
  // other scope below the global folder; the new file's path.
  Result<std::string> Create(std::string_view name, std::string_view scope) const;
  Result<std::string> CreateWithContent(std::string_view name, std::string_view scope,
                                        std::string_view content) const;
  Result<> UpdateContent(std::string_view name, std::string_view scope, std::string_view content) const;
  Result<> Delete(std::string_view name, std::string_view scope) const;
  std::string globalSkillsRoot() const;
  // The path lies inside a root of the scope, through no symbolic link below it.
  Result<> validateMutablePath(const std::string& path, std::string_view scope) const;

  // The runtime's facts, given once by the assembly before the store is
  // shared with the tools: the MCP tools of a skill's plugin and the check
  // of required capabilities. Null takes one away.
  void ConfigureToolBindings(std::shared_ptr<const ToolBindings> bindings) const;
  void ConfigureInvocationPolicy(std::shared_ptr<const InvocationPolicy> policy) const;
  // The skill ready to run: a plugin skill bound to its package's MCP tools
  // (once); any other skill unchanged.
  Skill Prepare(const Skill& s) const;
  // An error wrapping ErrInvocationUnavailable when a required capability
  // is not ready.
  Result<> ValidateInvocation(const Skill& s) const;
  std::string Render(std::string_view args, const Skill& s) const { return skill::Render(args, Prepare(s)); }

  int maxDepth() const { return maxDepth_; }
  const std::set<std::string>& disabled() const { return disabled_; }

 private:
  struct discoveryRoot {
    Root root;
    bool requireFlatMarker = false;
    std::vector<std::string> plugins;
    bool forceSubagent = false;
  };
  struct slashStamper;
  std::vector<discoveryRoot> roots() const;
  std::vector<Skill> discoverRoot(const discoveryRoot& r, std::ostream& warn) const;
  void scanDir(const std::string& dir, const discoveryRoot& r, int depth, std::set<std::string>& visited,
               std::vector<Skill>& out, std::ostream& warn) const;
  std::optional<Skill> parseSkillFile(const std::string& path, const std::string& default_name,
                                      const std::string& scope, bool require_marker, std::ostream& warn) const;
  std::optional<Skill> parseSkill(const std::string& path, const std::string& default_name, const std::string& scope,
                                  bool require_marker, std::ostream& warn) const;
  // The enabled skill of that name in the scope asked, with a file of its own.
  Result<Skill> mutableSkill(std::string_view name, std::string_view scope, std::string_view verb) const;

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
  // Parsed files by path, checked against the file's size and modification
  // time on every scan; a file changed in the last seconds is always read.
  struct parseCache;
  std::shared_ptr<parseCache> cache_;
  struct runtimeFacts;
  std::shared_ptr<runtimeFacts> facts_;
};

using StorePtr = std::shared_ptr<const Store>;

// Never fails: missing folders only show in Roots.
StorePtr New(Options opts);

// 0 gives 3; below 1 gives 1; above 5 gives 5.
int ClampMaxDepth(int64_t depth);

// A writer that drops everything, for stores whose warnings nobody reads.
std::ostream& DiscardWriter();

// The one candidate a skill gives; winners records the first enabled skill
// of each name.
std::vector<Candidate> classifyCandidate(bool disabled, std::map<std::string, std::string>& winners,
                                         const Skill& s);

// One index line: "- name[ tag] — description", clipped to 130 characters.
std::string indexLine(const Skill& s);
// The header, then the non-manual skills' lines in a fenced block; empty
// when no line is left. The list is capped at 4000 characters.
std::string indexBlockWithHeader(std::string_view header, const std::vector<Skill>& skills);

}  // namespace qm::skill
