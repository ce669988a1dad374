// Workspaces as scopes of the capability switches, as the settings routes
// list and inspect them.
#include "control/services/scopes.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/activation.h"
#include "config/test_env.h"
#include "json/writer.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// A fatal assertion in this helper returns from the helper alone, so the calling test goes on
// after a failed command. The directory is put in single quotes for the shell and must hold none
// itself.
void scopeGit(const fs::path& dir, const std::string& args) {
  // Name, mail and first branch are given with the command, so the commit works without a git
  // configuration of the user and the branch is "main", as the scope test expects.
  const std::string cmd = "git -C '" + dir.string() +
                          "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + args +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(ScopeLabels, TailsAndLabelsReadThePathTextWithEitherSeparator) {
  struct Case {
    std::string path;
    int n;
    std::string want;
  };
  // Worked through: the first path has the elements C:, work, a and app, and its last two joined
  // by a slash give "a/app". Backslashes turn into slashes even when the whole path comes back, as
  // in "C:/x/app".
  for (const Case& c : std::vector<Case>{
           {R"(C:\work\a\app)", 2, "a/app"},
           {R"(C:\x\app)", 2, "x/app"},
           {R"(C:\x\app)", 3, "C:/x/app"},
           {"/srv/b/app/", 2, "b/app"},
           {"/srv/b/app/", 3, "/srv/b/app/"},  // no more elements than asked: the whole path, untrimmed
           {R"(mixed/dir\app)", 1, "app"},
       }) {
    EXPECT_EQ(tailSegments(c.path, c.n), c.want) << c.path << " " << c.n;
  }

  auto labelled = [](std::vector<std::string> roots) {
    std::vector<CapabilityScope> scopes;
    for (const std::string& r : roots) {
      CapabilityScope s;
      s.Root = r;
      s.Name = "app";
      scopes.push_back(s);
    }
    // A root whose name occurs once; its label stays empty, since the name alone tells it apart.
    CapabilityScope other;
    other.Root = "/elsewhere/tool";
    other.Name = "tool";
    scopes.push_back(other);
    labelScopes(scopes);
    std::vector<std::string> out;
    for (const CapabilityScope& s : scopes) out.push_back(s.Label);
    return out;
  };
  EXPECT_EQ(labelled({R"(C:\work\a\app)", R"(D:\b\app)"}), (std::vector<std::string>{"a/app", "b/app", ""}));
  // Two elements do not tell these apart and three are each whole path.
  EXPECT_EQ(labelled({R"(C:\x\app)", R"(D:\x\app)"}), (std::vector<std::string>{"C:/x/app", "D:/x/app", ""}));
  // The tail grows until the labels differ: "x/app" and "r/x/app" are the same for both roots, and
  // the fourth element, q against s, settles it.
  EXPECT_EQ(labelled({"/p/q/r/x/app", "/p/s/r/x/app"}), (std::vector<std::string>{"q/r/x/app", "s/r/x/app", ""}));
}

class ScopesTest : public config::testenv::ConfigEnvTest {};

TEST_F(ScopesTest, TheCurrentWorkspaceComesFirstOnceAndOneRepositoryIsOneScope) {
  const fs::path repo = dir() / "one" / "app";
  const fs::path other = dir() / "two" / "app";
  fs::create_directories(repo);
  fs::create_directories(other);
  scopeGit(repo, "init");
  // A linked worktree checks out a commit, so the repository needs one before the next step; an
  // empty one is enough.
  scopeGit(repo, "commit --allow-empty -m x");
  scopeGit(repo, "worktree add ../app-wt");
  // A project switch stored for the repository counts for each of its trees.
  config::PluginEntry e;
  e.Name = "docs";
  e.Source.value = "user_config";
  ASSERT_TRUE(config::DefaultActivationStore().SetServerEnabled(repo.string(), "project", e, false));

  // Four roots go in and two scopes come out: the blank one is dropped, and the worktree and its
  // repository fold into one. The current workspace is listed last here and still has to come
  // first.
  auto scopes = DescribeScopes({other.string(), "  ", (dir() / "one" / "app-wt").string(), repo.string()},
                               repo.string());
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[0].Root, repo.string());
  EXPECT_TRUE(scopes[0].Current);
  EXPECT_TRUE(scopes[0].Repo);
  EXPECT_EQ(scopes[0].Trees, 2);
  EXPECT_EQ(scopes[0].Branch, "main");
  // The one switch stored above. It counts for the folded scope, while the other workspace keeps
  // 0.
  EXPECT_EQ(scopes[0].Overrides, 1);
  EXPECT_TRUE(scopes[0].Key.starts_with("repo:")) << scopes[0].Key;
  EXPECT_EQ(scopes[0].Label, "one/app");
  EXPECT_EQ(scopes[1].Root, other.string());
  EXPECT_FALSE(scopes[1].Current);
  EXPECT_FALSE(scopes[1].Repo);
  EXPECT_EQ(scopes[1].Overrides, 0);
  EXPECT_TRUE(scopes[1].Key.starts_with("path:")) << scopes[1].Key;
  EXPECT_EQ(scopes[1].Label, "two/app");

  // An entry that is neither current nor in a repository goes out without a current or branch
  // member. The path is pasted in unescaped, which holds while the temporary folder's path needs
  // no JSON escapes.
  EXPECT_EQ(CapabilityScopeJSON(scopes[1]),
            R"({"root":")" + other.string() + R"(","name":"app","label":"two/app","key":")" + scopes[1].Key +
                R"(","repo":false,"trees":1,"overrides":0})");
}

TEST_F(ScopesTest, AProjectShowsItsServersAndSkillsAsItsFilesAndSwitchesSay) {
  const fs::path ws = dir() / "proj";
  // The file turns the skill lint off and keeps the server from starting by itself; the stored
  // switches further down turn the server on and the skill fmt off. So each skill is off for a
  // different reason.
  WriteFile(ws / "quillmot.toml", "[skills]\ndisabled_skills = [\"lint\"]\n\n[[plugins]]\nname = \"local-db\"\ncommand = \"db\"\n"
                                  "auto_start = false\n");
  WriteFile(ws / ".quillmot" / "skills" / "lint" / "SKILL.md", "---\ndescription: Lints\n---\nLint it.\n");
  WriteFile(ws / ".quillmot" / "skills" / "fmt" / "SKILL.md", "---\ndescription: Formats\n---\nFormat it.\n");
  config::PluginEntry db;
  db.Name = "local-db";
  db.Source.value = "project_config";
  const config::ActivationStore store = config::DefaultActivationStore();
  ASSERT_TRUE(store.SetServerEnabled(ws.string(), "project", db, true));
  ASSERT_TRUE(store.SetSkillEnabled("fmt", ws.string(), "project", false));

  ProjectInspection p = InspectProject(ws.string());
  EXPECT_EQ(p.Scope.Root, ws.string());
  EXPECT_FALSE(p.Scope.Current);
  // One server switch and one skill switch. The skill disabled in the file is not counted as an
  // override.
  EXPECT_EQ(p.Scope.Overrides, 2);
  ASSERT_EQ(p.Servers.size(), 1u);
  EXPECT_EQ(p.Servers[0].Entry.Name, "local-db");
  EXPECT_TRUE(p.Servers[0].Enabled) << "the project switch beats auto_start = false";
  EXPECT_TRUE(p.Servers[0].LocalOverride);
  EXPECT_FALSE(p.Servers[0].Stale);
  std::map<std::string, ProjectSkill> skills;
  for (const ProjectSkill& s : p.Skills) skills[s.Skill.Name] = s;
  // Checked before the lookups below, because operator[] would add a blank entry for a missing
  // skill and the expectations would then read that.
  ASSERT_TRUE(skills.contains("lint") && skills.contains("fmt"));
  EXPECT_FALSE(skills["lint"].Enabled);
  EXPECT_FALSE(skills["lint"].HasOverride);
  // Off through the file's list and without a stored switch, so the scope reported is "global"
  // although the file lies in the project.
  EXPECT_EQ(skills["lint"].SwitchScope, "global");
  EXPECT_FALSE(skills["fmt"].Enabled);
  EXPECT_TRUE(skills["fmt"].HasOverride);
  EXPECT_EQ(skills["fmt"].SwitchScope, "project");

  // A workspace configuration that links out of the workspace counts as one
  // that does not parse: what it names never appears (its server), while the
  // workspace's own skill folder is still read.
  const fs::path bad = dir() / "bad";
  fs::create_directories(bad);
  WriteFile(dir() / "outside.toml", "[[plugins]]\nname = \"x\"\ncommand = \"x\"\n");
  fs::create_symlink(dir() / "outside.toml", bad / "quillmot.toml");
  WriteFile(bad / ".quillmot" / "skills" / "lint" / "SKILL.md", "---\ndescription: Lints\n---\nx\n");
  // The inspection still gives a scope with root and key, so a refused configuration does not make
  // the project itself vanish.
  ProjectInspection none = InspectProject(bad.string());
  EXPECT_EQ(none.Scope.Root, bad.string());
  EXPECT_FALSE(none.Scope.Key.empty());
  EXPECT_TRUE(none.Servers.empty());
  EXPECT_TRUE(std::any_of(none.Skills.begin(), none.Skills.end(),
                          [](const ProjectSkill& s) { return s.Skill.Name == "lint"; }));
}

}  // namespace
}  // namespace qm::control
