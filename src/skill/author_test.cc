/*
 * Exercises creating, updating and deleting skills on disk, then calls the path containment check
 * directly. Each test builds a real file tree under the fixture's directory, runs a store against
 * it, and compares both exact error texts and the files left behind, so a reworded message fails
 * here just as changed behaviour does. Some files are added after the store is built and are still
 * expected to be found, so the store has to look at the disk when it is called.
 */
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_env.h"
#include "skill/store.h"
#include "skill/fixtures_test.h"
#include "testing/temp_dir.h"

namespace qm::skill {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;
using testfix::namesOf;
using testfix::skillFile;
using ::testing::HasSubstr;

// Binary mode keeps carriage returns on platforms that translate line ends, which the comparison
// of CRLF content relies on. A file that cannot be opened yields an empty string rather than an
// error, so it shows up as a mismatch against the expected text.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


class AuthorTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
  }
  // With project false, ProjectRoot stays unset, which is how a test gets a store without a
  // project scope. Stderr points at the fixture's own stream, so a store made from these options
  // must not be used after the fixture is gone.
  Options opts(bool project = true) {
    Options o;
    if (project) o.ProjectRoot = ws_.string();
    o.Stderr = &warnings_;
    return o;
  }
  fs::path projectSkills() const { return ws_ / ".quillmot" / "skills"; }
  fs::path globalSkills() const { return quillmotHome() / "skills"; }
  fs::path ws_;
  std::ostringstream warnings_;
};

TEST_F(AuthorTest, CreatingWritesTheTemplateOrRefuses) {
  auto noWorkspace = New(opts(false));
  auto refused = noWorkspace->Create("Demo", "project");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "project scope requires a workspace — run from a project directory, or use global scope");
  auto made = noWorkspace->Create("Demo", "global");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, (globalSkills() / "Demo" / "SKILL.md").string());
  EXPECT_EQ(readAll(*made),
            "---\nname: Demo\ndescription: One-liner — what does this skill do?\n---\n\n# Demo\n\nReplace this body "
            "with the playbook the model should follow when this skill is invoked.\n\nTips:\n- Reference tools by "
            "name (bash, edit_file, grep, read_file, ...)\n- Add `runAs: subagent` to frontmatter to spawn an "
            "isolated subagent loop\n- Add `allowed-tools: read_file, grep` to scope a subagent's tools\n");
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms(0644));
  // The template reads back as the skill it names.
  EXPECT_EQ(noWorkspace->Read("Demo")->Description, "One-liner — what does this skill do?");

  auto store = New(opts());
  WriteFile(globalSkills() / "demo.md", skillFile("flat"));
  WriteFile(projectSkills() / "mine" / "SKILL.md", skillFile("project's own"));
  struct Case {
    std::string_view name, scope;
    std::string err;
  };
  // The first case shows that a flat demo.md blocks a folder skill of the same name, although
  // demo/SKILL.md itself is free. The last two break the name rule: dots are permitted, but the
  // space and the slash are not.
  for (const Case& c : {
           Case{"demo", "global", "skill \"demo\" already exists at " + (globalSkills() / "demo.md").string()},
           Case{"Demo", "global",
                "skill \"Demo\" already exists at " + (globalSkills() / "Demo" / "SKILL.md").string()},
           Case{"bad name", "project", "invalid skill name \"bad name\" — use letters, digits, '_', '-', '.'"},
           Case{"../up", "global", "invalid skill name \"../up\" — use letters, digits, '_', '-', '.'"},
       }) {
    auto r = store->CreateWithContent(c.name, c.scope, "x");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_FALSE(fs::exists(projectSkills() / "bad name"));
  EXPECT_FALSE(fs::exists(dir() / "up"));

  // Another root's skill of the name does not stop creation; precedence decides.
  auto shadowed = store->CreateWithContent("mine", "global", "---\ndescription: global\n---\n");
  ASSERT_TRUE(shadowed);
  EXPECT_EQ(readAll(*shadowed), "---\ndescription: global\n---\n");
  // The global file was written, yet the lookup still answers with the project's copy.
  EXPECT_EQ(store->Read("mine")->Scope, "project");
}

TEST_F(AuthorTest, AFailedWriteLeavesNothingBlockingTheName) {
  auto store = New(opts());
  // A file-size limit makes the write fail part way.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process, so it has to be ignored before the limit is
  // lowered; the oversized write then fails with EFBIG, which the store can report.
  auto prevSignal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // Lowering the soft limit alone leaves the hard limit in place, which lets an unprivileged
  // process raise it again. Of the 4096 bytes asked for, at most 16 fit in a file.
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto failed = store->CreateWithContent("big", "project", std::string(4096, 'x'));
  // Limit and signal handler are process-wide, so both go back before the result is asserted on: a
  // failing ASSERT returns from the test at once and would leave later tests with the 16-byte
  // limit.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prevSignal);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(projectSkills() / "big" / "SKILL.md"));
  auto retried = store->CreateWithContent("big", "project", std::string(4096, 'x'));
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(fs::file_size(*retried), 4096u);
}

TEST_F(AuthorTest, UpdatingStaysInItsScopeAndKeepsTheFileMode) {
  WriteFile(projectSkills() / "demo" / "SKILL.md", skillFile("project"));
  WriteFile(globalSkills() / "demo" / "SKILL.md", skillFile("global"));
  // Mode 0600 differs from the 0644 a created skill gets, so the later check can tell a kept mode
  // from a default one.
  WriteFile(globalSkills() / "solo.md", skillFile("solo"), 0600);
  // A link to a folder elsewhere in the workspace is discovered, but not edited through.
  const fs::path outside = ws_ / "vendor";
  WriteFile(outside / "linked" / "SKILL.md", skillFile("through a link"));
  fs::create_directory_symlink(outside / "linked", projectSkills() / "linked");
  // One out of the workspace is not even discovered: its file is never read.
  WriteFile(dir() / "away" / "SKILL.md", skillFile("from outside"));
  fs::create_directory_symlink(dir() / "away", projectSkills() / "away");
  auto store = New(opts());
  EXPECT_FALSE(store->Read("away"));

  struct Case {
    std::string_view name, scope;
    std::string err;
  };
  // Scope builtin is refused whatever the name, which is why the unknown nosuch is called built in
  // there but not found in global. demo exists in both roots and resolves to project, so an edit
  // aimed at global is refused although a global file is present.
  for (const Case& c : {
           Case{"nosuch", "builtin", "skill \"nosuch\" is built in and cannot be edited"},
           Case{"init", "builtin", "skill \"init\" is built in and cannot be edited"},
           Case{"nosuch", "global", "skill \"nosuch\" not found"},
           Case{"demo", "global",
                "skill \"demo\" resolves at scope \"project\", not \"global\" — refusing to edit a different "
                "scope's file"},
           Case{"init", "global", "skill \"init\" resolves at scope \"builtin\", not \"global\" — refusing to edit "
                                  "a different scope's file"},
           Case{"linked", "project",
                "skill \"linked\" cannot be edited: path uses symbolic link " +
                    (projectSkills() / "linked").string()},
       }) {
    auto r = store->UpdateContent(c.name, c.scope, "new");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_EQ(readAll(outside / "linked" / "SKILL.md"), skillFile("through a link"));

  // CRLF line ends and a missing final newline would expose any tidying of the content on its way
  // to disk.
  const std::string content = "---\r\ndescription: changed\r\n---\r\nno trailing newline";
  ASSERT_TRUE(store->UpdateContent("solo", "global", content));
  EXPECT_EQ(readAll(globalSkills() / "solo.md"), content);
  EXPECT_EQ(fs::status(globalSkills() / "solo.md").permissions() & fs::perms::all, fs::perms(0600));
  // The same store must report the new description, so an answer kept from before the update would
  // fail here.
  EXPECT_EQ(store->Read("solo")->Description, "changed");
}

TEST_F(AuthorTest, DeletingRemovesTheSkillAndNothingElse) {
  const fs::path folder = projectSkills() / "demo";
  WriteFile(folder / "SKILL.md", skillFile("folder skill"));
  WriteFile(folder / "references" / "notes.md", "ref");
  WriteFile(folder / "scripts" / "run.sh", "echo");
  WriteFile(projectSkills() / "flat.md", skillFile("flat"));
  WriteFile(projectSkills() / "flat-sibling.txt", "stays");
  // A SKILL.md lying in a root is one skill among the root's others.
  const fs::path agents = ws_ / ".agents" / "skills";
  WriteFile(agents / "SKILL.md", skillFile("root file"));
  WriteFile(agents / "other.md", skillFile("another skill of that root"));
  WriteFile(agents / "keep" / "SKILL.md", skillFile("and one more"));
  const fs::path outside = ws_ / "vendor";
  WriteFile(outside / "far" / "SKILL.md", skillFile("linked in"));
  // The link sits one level above the skill's own folder, since far is reached as
  // linked/far/SKILL.md. Checking the last folder alone would miss it, so the expected refusal
  // names agents/linked.
  fs::create_directory_symlink(outside, agents / "linked");
  auto store = New(opts());
  ASSERT_EQ(store->Read("far")->Scope, "project");

  struct Case {
    std::string_view name, scope;
    std::string err;
  };
  for (const Case& c : {
           Case{"nosuch", "builtin", "skill \"nosuch\" is built in and cannot be deleted"},
           Case{"demo", "global",
                "skill \"demo\" resolves at scope \"project\", not \"global\" — refusing to delete a different "
                "scope's file"},
           Case{"review", "builtin", "skill \"review\" is built in and cannot be deleted"},
           Case{"review", "project", "skill \"review\" resolves at scope \"builtin\", not \"project\" — refusing "
                                     "to delete a different scope's file"},
           Case{"far", "project",
                "skill \"far\" cannot be deleted: path uses symbolic link " + (agents / "linked").string()},
       }) {
    auto r = store->Delete(c.name, c.scope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_TRUE(fs::exists(outside / "far" / "SKILL.md"));

  ASSERT_TRUE(store->Delete("demo", "project"));
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_TRUE(store->Delete("flat", "project"));
  EXPECT_FALSE(fs::exists(projectSkills() / "flat.md"));
  EXPECT_TRUE(fs::exists(projectSkills() / "flat-sibling.txt"));
  // The skill is named after the file's stem, as with flat.md. Removing the parent folder, as is
  // right for demo/SKILL.md, would take other.md and keep with it here.
  ASSERT_TRUE(store->Delete("SKILL", "project"));
  EXPECT_FALSE(fs::exists(agents / "SKILL.md"));
  EXPECT_TRUE(fs::exists(agents / "other.md"));
  EXPECT_TRUE(store->Read("other"));
  EXPECT_TRUE(store->Read("keep"));
}

TEST_F(AuthorTest, ContainmentNamesTheRootItChecked) {
  auto store = New(opts());
  WriteFile(dir() / "elsewhere" / "x.md", "x");
  auto outsideAll = store->validateMutablePath((dir() / "elsewhere" / "x.md").string(), "project");
  ASSERT_FALSE(outsideAll);
  EXPECT_EQ(outsideAll.error().Message(), "path is outside configured project skill roots");
  WriteFile(projectSkills() / "ok.md", "x");
  EXPECT_TRUE(store->validateMutablePath((projectSkills() / "ok.md").string(), "project"));
  // The file that passed for project fails for custom, because a path is checked against the roots
  // of the scope asked for.
  EXPECT_THAT(store->validateMutablePath((projectSkills() / "ok.md").string(), "custom").error().Message(),
              HasSubstr("outside configured custom skill roots"));
  EXPECT_EQ(store->globalSkillsRoot(), globalSkills().string());
}

}  // namespace
}  // namespace qm::skill
