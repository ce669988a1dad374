/*
 * Drives the manager against real files in a temporary workspace and reads the outcome back
 * through the reloaded set, the queued notes, the last recall or a command's reply. The notes are
 * drained between steps because taking them empties the queue, so each comparison sees just what
 * came after the previous one. Steps within a test build on the state left by earlier ones, so
 * their order matters, above all for revision numbers. One test adds threads to check that no note
 * is lost or repeated.
 */
#include "control/services/memory_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "memory/save.h"
#include "memory/tools.h"
#include "platform/env.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using qm::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MemoryManagerTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    // Expected paths are compared as strings, so links in the temporary folder's own path are
    // resolved first.
    ws_ = fs::canonical(dir()) / "ws";
    state_ = fs::canonical(dir()) / "state";
    fs::create_directories(ws_ / ".git");
    manager_ = std::make_shared<MemoryManager>(memory::Load({.CWD = ws_.string(), .UserDir = state_.string()}),
                                               nullptr, true);
  }
  // Scope and type stay unset; the write test finds such a fact under project/. The two spaces in
  // the description are there to be folded into one in the queued note.
  memory::Memory fact(std::string name, std::string body) {
    memory::Memory m;
    m.Name = std::move(name);
    m.Description = "about  " + m.Name;
    m.Body = std::move(body);
    return m;
  }

  // A member, so that it is in force before SetUp loads the set and stays so until the test is
  // over.
  platform::ScopedEnv env_{{{"QUILLMOT_EXPERIMENT_NO_MEMORY", std::nullopt}}};
  fs::path ws_, state_;
  std::shared_ptr<MemoryManager> manager_;
};

TEST_F(MemoryManagerTest, ClaimsAreOneUseAndLastOneTurn) {
  const std::string low = R"({"description":"Build with make","body":"Run make.","type":"project"})";
  // Two authorisations of the same bytes give a count of two, so two claims succeed below and the
  // third fails.
  EXPECT_TRUE(manager_->AuthorizeAutoRemember(low));
  EXPECT_TRUE(manager_->AuthorizeAutoRemember(low));
  EXPECT_FALSE(manager_->ClaimAutoMemoryWrite(low + " "));  // any other byte is another call
  EXPECT_TRUE(manager_->ClaimAutoMemoryWrite(low));
  EXPECT_TRUE(manager_->ClaimAutoMemoryWrite(low));
  EXPECT_FALSE(manager_->ClaimAutoMemoryWrite(low));

  // A call without a type asks the user, and takes the claims of its bytes away.
  const std::string untyped = R"({"description":"Build with make","body":"Run make."})";
  EXPECT_FALSE(manager_->AuthorizeAutoRemember(untyped));
  // Asking the assessment directly shows that the refusal came from the missing type and not from
  // some other rule.
  EXPECT_EQ(memory::AssessRememberWrite(manager_->Memory()->MemoryStore, untyped).Reason,
            "only explicitly classified project/reference facts are low-risk");

  EXPECT_TRUE(manager_->AuthorizeAutoRemember(low));
  manager_->ClearAutoRemember();  // the end of the turn
  EXPECT_FALSE(manager_->ClaimAutoMemoryWrite(low));

  // A third identical call judged otherwise (here: the fact now exists) revokes both grants.
  EXPECT_TRUE(manager_->AuthorizeAutoRemember(low));
  EXPECT_TRUE(manager_->AuthorizeAutoRemember(low));
  // The name matches the description "Build with make" in lower case with hyphens. That is enough
  // for the same call to be refused, although the body differs.
  ASSERT_THAT(manager_->SaveMemory(fact("build-with-make", "x")), IsOk());
  EXPECT_FALSE(manager_->AuthorizeAutoRemember(low));
  EXPECT_FALSE(manager_->ClaimAutoMemoryWrite(low));
}

TEST_F(MemoryManagerTest, WritesReloadTheSetAndQueueOneNoteEach) {
  // Holding the old pointer keeps that set alive, so the new one cannot reuse its address and make
  // the comparison below fail by chance.
  const memory::SetPtr before = manager_->Memory();
  auto path = manager_->SaveMemory(fact("tabs", "Use tabs.\n"));
  ASSERT_THAT(path, IsOk());
  EXPECT_NE(manager_->Memory(), before);
  EXPECT_THAT(manager_->Memory()->Index, HasSubstr("(project/tabs.md)"));

  auto restored = manager_->RestoreMemory("tabs", 1);  // already current: nothing written
  ASSERT_THAT(restored, IsOk());
  EXPECT_EQ(restored->Revision, 1);

  // Blank text still succeeds: the target path comes back and the note is queued unchanged, but
  // AGENTS.md is not created.
  auto quick = manager_->QuickAdd("project", "  \n ");
  ASSERT_THAT(quick, IsOk());
  EXPECT_EQ(*quick, (ws_ / "AGENTS.md").string());
  EXPECT_FALSE(fs::exists(ws_ / "AGENTS.md"));
  ASSERT_THAT(manager_->ForgetMemory("tabs"), IsOk());
  EXPECT_EQ(manager_->Memory()->Index, "");

  // Four calls give four notes in call order, the restore that wrote nothing included. The body's
  // final newline is trimmed and the description's double space is folded.
  EXPECT_THAT(manager_->TakePendingUpdates(),
              ElementsAre("Saved memory \"tabs\": about tabs\nUse tabs.", "Restored memory \"tabs\" as revision 1: "
                                                                           "about tabs\nUse tabs.",
                          "  \n ",
                          "Forgot memory \"tabs\" — disregard its loaded guidance and background-index entry for "
                          "the rest of this session."));
  EXPECT_TRUE(manager_->TakePendingUpdates().empty());

  // Failures change nothing and say nothing.
  EXPECT_EQ(manager_->ForgetMemory("tabs").Message(), "memory \"tabs\" not found");
  // The fact is archived by now, and a restore by name does not find it there.
  EXPECT_FALSE(manager_->RestoreMemory("tabs", 1));
  // A path that is not one of the instruction files is refused, while AGENTS.md is accepted next
  // although it does not exist yet.
  EXPECT_FALSE(manager_->SaveDoc((ws_ / "notes.md").string(), "x"));
  auto docs = manager_->SaveDoc((ws_ / "AGENTS.md").string(), "Rules.\n");
  ASSERT_THAT(docs, IsOk());
  EXPECT_THAT(manager_->TakePendingUpdates(),
              ElementsAre("Memory file " + (ws_ / "AGENTS.md").string() + " was just edited. Its current contents:\n"
                                                                            "Rules."));
  // The reload after the edit has picked up the new file.
  ASSERT_EQ(manager_->Memory()->Docs.size(), 1u);
}

TEST_F(MemoryManagerTest, WithoutASet) {
  MemoryManager none(nullptr, nullptr, true);
  // Success without a write; RememberProjectNote below has its own check and fails for the same
  // missing set.
  EXPECT_THAT(none.QuickAdd("project", "x"), IsOk());
  EXPECT_EQ(none.RestoreMemory("x", 1).error().Message(), "memory unavailable");
  EXPECT_EQ(none.RestoreArchivedMemory("/x").error().Message(), "memory unavailable");
  EXPECT_EQ(none.RememberProjectNote("x").error().Message(), "project memory is unavailable");
  none.QueueMemory("kept for the next turn");
  EXPECT_THAT(none.TakePendingUpdates(), ElementsAre("kept for the next turn"));

  // Here a set exists, but without a user folder the "user" scope has no file to append to, which
  // is an error and not a silent success.
  memory::Options noUserDir;
  noUserDir.CWD = ws_.string();
  MemoryManager noUser(memory::Load(noUserDir), nullptr, true);
  EXPECT_EQ(noUser.QuickAdd("user", "x").error().Message(), "no target file for memory scope \"user\"");
}

TEST_F(MemoryManagerTest, NotesQueuedWhileDrainingArriveOnceInOrder) {
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  // Until it is joined, this thread alone touches seen, so the vector needs no lock.
  std::jthread drainer([&] {
    while (!done.load()) {
      for (std::string& n : manager_->TakePendingUpdates()) seen.push_back(std::move(n));
    }
  });
  std::vector<std::jthread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) manager_->QueueMemory(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  // Destroying a jthread joins it, so all the notes are queued before the flag is set.
  writers.clear();
  done = true;
  drainer.join();
  // Collects what was queued after the drainer's final pass. Three writers with 20 notes each make
  // the 60 expected below.
  for (std::string& n : manager_->TakePendingUpdates()) seen.push_back(std::move(n));
  ASSERT_EQ(seen.size(), 60u);
  std::map<std::string, int> last;
  for (const std::string& n : seen) {
    const std::string who = n.substr(0, n.find(':'));
    const int i = std::stoi(n.substr(n.find(':') + 1));
    // Writers may interleave freely, but each one's numbers must start at 0 and rise by one; a
    // lost, repeated or swapped note breaks the sequence.
    EXPECT_EQ(i, last.contains(who) ? last[who] + 1 : 0) << n;
    last[who] = i;
  }
}

}  // namespace
}  // namespace qm::control

namespace qm::control {
namespace {

TEST_F(MemoryManagerTest, RecallIsKeptAndSkippedRecallsAreRecorded) {
  ASSERT_THAT(manager_->SaveMemory(fact("release-branch", "Cut releases from release/2.x.")), IsOk());
  manager_->TakePendingUpdates();
  // The padding shows that the query is kept trimmed.
  const std::string block = manager_->Recall("  which release branch  ");
  EXPECT_TRUE(block.starts_with("<memory-recall>\n")) << block;
  memory::RecallResult last = manager_->LastMemoryRecall();
  EXPECT_EQ(last.Query, "which release branch");
  ASSERT_EQ(last.Hits.size(), 1u);
  EXPECT_EQ(last.Hits[0].Memory.Name, "release-branch");
  // The expected text is 57 characters long, so the comparison stops just before the budget's
  // value.
  EXPECT_EQ(MemoryCommandText(manager_.get(), "recall").substr(0, 57),
            "last memory recall\n  query=which release branch\n  budget=");

  // A skipped recall takes the place of the one above, hits and all.
  manager_->RecordSuppressedRecall("x", "memory update already supplies the new fact");
  last = manager_->LastMemoryRecall();
  EXPECT_TRUE(last.Hits.empty());
  EXPECT_EQ(last.Suppressed, "memory update already supplies the new fact");

  // With the retrieval module off nothing is recalled.
  MemoryManager off(manager_->Memory(), nullptr, false);
  // The same set gave a hit above, so the empty answer comes from the switch alone.
  EXPECT_EQ(off.Recall("which release branch"), "");
}

TEST_F(MemoryManagerTest, TheMemoryCommandsArgumentsAndTheirUsageTexts) {
  ASSERT_THAT(manager_->SaveMemory(fact("two words", "Body.")), IsOk());
  const std::string usage =
      "usage: /memory [recall|subjects|pin <id-or-name>|unpin <id-or-name>|verify <id-or-name>|revisions "
      "<id-or-name>|restore <id-or-name> <revision>|archived|recover <archive-path>|instructions]";
  // The cases run in order on one fact, and its revision moves with them: saved as 1, pinned 2,
  // unpinned 3, verified 4, restored 5. The repeated pin changes nothing. Inserting or moving a
  // case that writes shifts the numbers expected later. The fact saved as "two words" is addressed
  // as two-words.
  struct Case {
    std::string input, want;
  } cases[] = {
      {"restore x 0", "usage: /memory restore <id-or-name> <revision>"},
      {"restore x", "usage: /memory restore <id-or-name> <revision>"},
      {"restore x two", "usage: /memory restore <id-or-name> <revision>"},
      {"PIN", "usage: /memory pin <id-or-name>"},
      {"recover", "usage: /memory recover <archive-path>"},
      {"recall now", "usage: /memory recall"},
      {"archived x", "usage: /memory archived"},
      {"forget x", "unknown /memory subcommand forget\n" + usage},
      {"pin nosuch", "memory \"nosuch\" not found"},
      {"pin \"two-words\"", "two-words is now pinned (takes effect in the stable prefix at the next session)"},
      {"/memory PIN 'two-words'", "two-words is already pinned"},
      {"unpin two-words", "two-words is now relevant (takes effect in the stable prefix at the next session)"},
      {"verify two-words", "two-words verified; freshness clock renewed (revision 3 -> 4)"},
      {"restore two-words 1", ""},
      {"subjects", "no subject keys in use\nassign one with remember's subject_key to track single-valued facts (e.g. "
                   "project.package_manager)"},
      {"archived", "archived memories: none"},
      {"instructions", "instructions: none"},
  };
  for (const Case& c : cases) {
    const std::string got = MemoryCommandText(manager_.get(), c.input);
    // The reply contains a generated ID, so only its beginning and end can be compared.
    if (c.input == "restore two-words 1") {
      EXPECT_TRUE(got.starts_with("restored two-words as revision=5 id=mem-")) << got;
      EXPECT_TRUE(got.ends_with(" scope=project")) << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.input;
  }
  const std::string missing = MemoryCommandText(manager_.get(), "restore two-words 99");
  EXPECT_TRUE(missing.starts_with("memory restore: memory \"mem-")) << missing;
  EXPECT_TRUE(missing.ends_with("\" revision 99 not found")) << missing;
  // The command text must also cope with no memory services at all.
  EXPECT_EQ(MemoryCommandText(nullptr, "list"),
            "memory: none — add with “/remember <note>” or run /init to generate AGENTS.md");
  const std::string revisions = MemoryCommandText(manager_.get(), "revisions two-words");
  EXPECT_NE(revisions.find("\n  revision=5 active updated="), std::string::npos) << revisions;
  EXPECT_NE(revisions.find("\n  revision=4 history updated="), std::string::npos) << revisions;
  auto [refs, archives] = MemoryCompletionData(manager_->Memory().get());
  // One fact gives two completions, its ID and its name. The archive list is empty because
  // restoring a revision archives nothing.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_TRUE(refs[0].starts_with("mem-"));
  EXPECT_EQ(refs[1], "two-words");
  EXPECT_TRUE(archives.empty());
}

}  // namespace
}  // namespace qm::control
