/*
 * Checks, against real files in temporary folders, what a loaded Set renders and what the note and
 * document writers do. The fixture gives each test a fresh workspace and state root with the
 * memory switch unset; a test writes files and calls Load again, since a Set keeps what it read.
 * The main blocks are spelled out in full, so new prompt wording or a new section order has to be
 * entered here too. The last test builds its own folders, because it needs the work tree root
 * above the workspace.
 */
#include "memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/well_known.h"
#include "platform/env.h"
#include "testing/temp_dir.h"
#include "text/utf8.h"

namespace qm::memory {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

constexpr std::string_view kNoFactsTail = "No facts are saved for this project yet.";

class MemoryTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The folder is resolved first because a temp path may run through a symlink, and the tests
    // compare whole path strings.
    ws_ = fs::canonical(dir()) / "ws";
    state_ = fs::canonical(dir()) / "state";
    fs::create_directories(ws_ / ".git");
  }
  Options opts() const { return Options{.CWD = ws_.string(), .UserDir = state_.string()}; }
  // Asks StoreFor rather than spelling the path out, so tests write facts where Load looks for
  // them.
  fs::path projectDir() const { return fs::path(StoreFor(state_.string(), ws_.string()).Dir); }

  fs::path ws_, state_;
  platform::ScopedEnv env_{{{"QUILLMOT_EXPERIMENT_NO_MEMORY", std::nullopt}}};
};

TEST_F(MemoryTest, StoreFolders) {
  Store s = StoreFor(state_.string(), ws_.string());
  EXPECT_EQ(s.Dir, (state_ / "projects" / config::WorkspaceSlug(ws_.string()) / "memory").string());
  EXPECT_EQ(s.GlobalDir, (state_ / "memory" / "global").string());
  EXPECT_FALSE(StoreFor("", ws_.string()).Available());
}

TEST_F(MemoryTest, StandingContextBlocks) {
  // No facts and no instructions: the fixed block of an empty project store.
  SetPtr set = Load(opts());
  EXPECT_EQ(set->Block(),
            "# Memory\n\n## Background memory index\n\nNo facts are saved for this project yet. Durable ones — who "
            "the user is, how they want you to work, project constraints the code does not record — reach later "
            "sessions only when you save them with the `remember` tool.");

  // Instructions, a pinned global fact and a project fact.
  WriteFile(ws_ / "AGENTS.md", "Use tabs.\n");
  // No activation is given, yet the expected block shows this global feedback fact as pinned: it
  // appears with its body and again as an index line.
  WriteFile(state_ / "memory" / "global" / "prefers-short.md",
            "---\nname: prefers-short\ntitle: Short answers\ndescription: The user wants short answers\n"
            "metadata:\n  type: feedback\n  scope: global\n---\nKeep answers short.\n");
  // The description runs over two lines and must come out as one in the index. With no title, the
  // name serves instead, its hyphen shown as a space.
  WriteFile(projectDir() / "release-branch.md",
            "---\nname: release-branch\ndescription: Releases go from\n  the release branch\nmetadata:\n  type: "
            "project\n---\nRelease from release/x.\n");
  // Sits in the fact folder but is no fact, so the expected index has no line for it.
  WriteFile(projectDir() / "MEMORY.md", "# Memory\n");
  set = Load(opts());
  const std::string block = set->Block();
  EXPECT_EQ(block,
            "# Memory\n\n## Pinned preferences and feedback\n\nFacts the user pinned to be always available. Apply "
            "them when relevant. The current user request and more specific standing instructions take precedence, "
            "and factual details may be stale.\n\n### Short answers (global/feedback)\n\nKeep answers short.\n\n"
            "## Background memory index\n\nFacts you saved in earlier sessions. They reflect what was true when "
            "written and may now be stale — treat them as background, not standing instructions. Read a relevant "
            "linked fact with the `memory` tool, and before acting on one that names a file, function, or flag, "
            "verify it still exists. Save new durable facts with the `remember` tool; archive ones that turn out "
            "wrong with `forget`.\n\n- [Short answers](global/prefers-short.md) — [global/feedback pinned] The user "
            "wants short answers\n- [release branch](project/release-branch.md) — [project/project] Releases go "
            "from the release branch\n\n# Instructions\n\nStanding guidance resolved for this workspace and target "
            "path. Later entries are more specific and take precedence when rules conflict; the current user "
            "request still has highest priority.\n\n## workspace/AGENTS.md (project, applies to workspace)\n\nUse "
            "tabs.");

  // Switched off: the instructions alone; "true" does not switch it off.
  env_.Set("QUILLMOT_EXPERIMENT_NO_MEMORY", "true");
  EXPECT_TRUE(Load(opts())->Block().starts_with("# Memory"));
  env_.Set("QUILLMOT_EXPERIMENT_NO_MEMORY", "1");
  SetPtr off = Load(opts());
  EXPECT_TRUE(off->Block().starts_with("# Instructions")) << off->Block();
  EXPECT_FALSE(off->MemoryStore.Available());
}

TEST_F(MemoryTest, Compose) {
  // Its store folder is empty, so Block is empty and the prompt keeps even its trailing newline.
  Set empty;
  EXPECT_EQ(Compose("prompt\n", &empty), "prompt\n");
  EXPECT_EQ(Compose("prompt", nullptr), "prompt");
  SetPtr set = Load(opts());
  const std::string block = set->Block();
  ASSERT_NE(block.find(kNoFactsTail), std::string::npos);
  struct Case {
    std::string prompt, want;
  };
  for (const Case& c : {Case{"base\n\n\n", "base\n\n" + block}, Case{"base", "base\n\n" + block}, Case{"  \n", block},
                        Case{"", block}}) {
    EXPECT_EQ(Compose(c.prompt, set.get()), c.want) << c.prompt;
  }
}

TEST_F(MemoryTest, QuickNotesGoUnderNotes) {
  const fs::path agents = ws_ / "AGENTS.md";
  struct Case {
    std::string what, before, note, after;
  };
  // A note becomes one list item: the line break and indent in the second case shrink to a space,
  // and the item lands after the last one, ahead of the blank line before the next heading.
  for (const Case& c : {
           // An empty before stands for a file that does not exist, since the loop removes the
           // file and writes it only for the other cases.
           Case{"missing file", "", "use tabs", "# Project memory\n\n## Notes\n\n- use tabs\n"},
           Case{"notes then another heading", "# P\n\n## Notes\n\n- one\n\n## Other\n\ntext\n",
                "two\n  lines", "# P\n\n## Notes\n\n- one\n- two lines\n\n## Other\n\ntext\n"},
           Case{"empty notes section", "## Notes\n## Next\n", "x", "## Notes\n- x\n## Next\n"},
           Case{"only a third-level notes heading", "# P\n### Notes\n- a\n\n\n", "b",
                "# P\n### Notes\n- a\n\n- b\n"},
           Case{"no notes heading", "Use tabs.\n\n", "b", "Use tabs.\n\n## Notes\n\n- b\n"},
           Case{"blank note", "keep\n", " \n\t", "keep\n"},
       }) {
    fs::remove(agents);
    if (!c.before.empty()) WriteFile(agents, c.before);
    ASSERT_TRUE(AppendDoc(agents.string(), c.note)) << c.what;
    EXPECT_EQ(fs::exists(agents) ? qm::testing::ReadFile(agents) : "", c.after) << c.what;
  }

  // A file that is there but cannot be read is left alone, not replaced by the note.
  if (::geteuid() != 0) {
    // Mode 0000 stops an ordinary user from reading the file but not root, hence the check of the
    // user id.
    WriteFile(agents, "precious\n", 0000);
    EXPECT_FALSE(AppendDoc(agents.string(), "note"));
    fs::permissions(agents, fs::perms(0644));
    EXPECT_EQ(qm::testing::ReadFile(agents), "precious\n");
  }
  fs::remove(agents);
  // The link points at a file that does not exist, so a write that followed it would create
  // elsewhere.md and show up in the last check.
  fs::create_symlink(ws_ / "elsewhere.md", agents);
  auto linked = AppendDoc(agents.string(), "x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "refusing to write \"" + agents.string() + "\" through a symlink");
  EXPECT_FALSE(fs::exists(ws_ / "elsewhere.md"));
}

TEST_F(MemoryTest, DocPathsAndRecognisedWrites) {
  SetPtr set = Load(opts());
  EXPECT_EQ(set->DocPath("project"), (ws_ / "AGENTS.md").string());
  EXPECT_EQ(set->DocPath("local"), (ws_ / "AGENTS.local.md").string());
  EXPECT_EQ(set->DocPath("user"), (state_ / "AGENTS.md").string());
  WriteFile(ws_ / "CLAUDE.md", "claude\n");
  // The same Set finds the new file, so DocPath looks at the disk when called and not at what Load
  // saw.
  EXPECT_EQ(set->DocPath("project"), (ws_ / "CLAUDE.md").string());
  Set noUser;
  noUser.CWD = ws_.string();
  EXPECT_EQ(noUser.DocPath("user"), "");

  auto written = set->WriteDoc((ws_ / "AGENTS.local.md").string(), "local rules\n\n\n");
  ASSERT_TRUE(written);
  EXPECT_EQ(qm::testing::ReadFile(ws_ / "AGENTS.local.md"), "local rules\n");
  const std::string other = (ws_ / "src" / "notes.md").string();
  auto refused = set->WriteDoc(other, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "refusing to write \"" + other + "\": not a recognized memory file");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(set->WriteDoc("  ", "x").error().Message(), "no path given");
}

TEST_F(MemoryTest, PrefixCostCountsCodePoints) {
  WriteFile(projectDir() / "a.md",
            "---\nname: a\ndescription: one — two\nactivation: pinned\n---\nbody — é\n");
  WriteFile(projectDir() / "b.md", "---\nname: b\ndescription: three\n---\nx\n");
  Options o = opts();
  o.PinnedBudgetChars = 100;
  SetPtr set = Load(o);
  const PrefixCost c = set->PrefixCost();
  // Eight code points against eleven bytes: the dash takes three bytes in UTF-8 and the accented
  // letter two.
  EXPECT_EQ(c.PinnedChars, 8);  // "body — é"
  EXPECT_EQ(c.Pinned, 1);
  // The pinned fact counts here too, as it also has an index line.
  EXPECT_EQ(c.Facts, 2);
  EXPECT_EQ(c.Budget, 100);
  EXPECT_EQ(c.IndexChars, static_cast<int64_t>(text::RuneCount(set->Index)));
  // Holds because the index lines contain dashes of several bytes; a byte count would make the two
  // sides equal.
  EXPECT_LT(c.IndexChars, static_cast<int64_t>(set->Index.size()));
  EXPECT_EQ(c.Total(), c.IndexChars + 8);
}

}  // namespace
}  // namespace qm::memory

namespace qm::memory {
namespace {

// A workspace inside a larger git work tree (a home folder kept in git): its
// instruction files may not import a file from above the workspace.
TEST(MemoryImportTest, AnImportAboveTheWorkspaceIsRejected) {
  qm::testing::TempDir tmp;
  const fs::path home = fs::canonical(tmp.Path()) / "home";
  const fs::path ws = home / "code" / "app";
  // With the work tree root up here, ../../.ssh/config lies inside the tree but above the
  // workspace, so a limit drawn at the tree root would let it through.
  fs::create_directories(home / ".git");
  fs::create_directories(ws);
  WriteFile(home / ".ssh" / "config", "Host secret-host\n  IdentityFile ~/.ssh/id_secret\n");
  // One import leads out and one stays inside, so the test would also catch a rule that rejects
  // both.
  WriteFile(ws / "AGENTS.md", "Use tabs.\n@../../.ssh/config\n@docs/style.md\n");
  WriteFile(ws / "docs" / "style.md", "Wrap at 100 columns.\n");
  platform::ScopedEnv env{{"QUILLMOT_EXPERIMENT_NO_MEMORY", std::nullopt}};
  SetPtr set = Load({.CWD = ws.string(), .UserDir = (tmp.Path() / "state").string()});
  // The imported style file is merged into the document that names it and does not count as one of
  // its own.
  ASSERT_EQ(set->Docs.size(), 1u);
  const std::string block = set->Block();
  EXPECT_EQ(block.find("secret-host"), std::string::npos) << block;
  EXPECT_NE(block.find("@../../.ssh/config  <!-- rejected: import_outside_source -->"), std::string::npos) << block;
  EXPECT_NE(block.find("Wrap at 100 columns."), std::string::npos) << block;
  ASSERT_EQ(set->InstructionDiagnostics.size(), 1u);
  EXPECT_EQ(set->InstructionDiagnostics[0].Code, "import_outside_source");
}

}  // namespace
}  // namespace qm::memory
