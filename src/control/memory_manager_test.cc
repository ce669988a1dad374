/*
 * Exercises a MemoryManager against real memory files in a temporary workspace and user directory.
 * Two pieces of state run through the checks: grants that AuthorizeAutoRemember records and
 * ClaimAutoMemoryWrite spends one at a time, and notes that writes and QueueMemory add and
 * TakePendingUpdates drains. Within a test the calls build on one another, so moving one changes
 * what the later expectations see. The last two tests cover a manager without a set or a user
 * directory, and draining while other threads queue.
 */
#include "control/memory_manager.h"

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
    // canonical needs a path that exists, so it is applied to dir() before "ws" is appended.
    // Resolving links here lets the tests compare paths as plain strings.
    ws_ = fs::canonical(dir()) / "ws";
    state_ = fs::canonical(dir()) / "state";
    fs::create_directories(ws_ / ".git");
    manager_ = std::make_shared<MemoryManager>(memory::Load({.CWD = ws_.string(), .UserDir = state_.string()}));
  }
  memory::Memory fact(std::string name, std::string body) {
    memory::Memory m;
    m.Name = std::move(name);
    // The two spaces are deliberate: the notes expected below show "about tabs" with one, so
    // whitespace in a description must be collapsed.
    m.Description = "about  " + m.Name;
    m.Body = std::move(body);
    return m;
  }

  // A member, so it is in force before SetUp loads the memory set, and it is destroyed after
  // manager_, which is declared below it.
  platform::ScopedEnv env_{{{"QUILLMOT_EXPERIMENT_NO_MEMORY", std::nullopt}}};
  fs::path ws_, state_;
  std::shared_ptr<MemoryManager> manager_;
};

TEST_F(MemoryManagerTest, ClaimsAreOneUseAndLastOneTurn) {
  const std::string low = R"({"description":"Build with make","body":"Run make.","type":"project"})";
  EXPECT_TRUE(manager_->AuthorizeAutoRemember(low));
  EXPECT_TRUE(manager_->AuthorizeAutoRemember(low));
  EXPECT_FALSE(manager_->ClaimAutoMemoryWrite(low + " "));  // any other byte is another call
  // Grants are counted, not just flagged: two identical authorizations pay for two claims, and the
  // third finds none left.
  EXPECT_TRUE(manager_->ClaimAutoMemoryWrite(low));
  EXPECT_TRUE(manager_->ClaimAutoMemoryWrite(low));
  EXPECT_FALSE(manager_->ClaimAutoMemoryWrite(low));

  // A call without a type asks the user, and takes the claims of its bytes away.
  const std::string untyped = R"({"description":"Build with make","body":"Run make."})";
  EXPECT_FALSE(manager_->AuthorizeAutoRemember(untyped));
  // Assesses the same bytes directly, to pin down which rule turned the call away.
  EXPECT_EQ(memory::AssessRememberWrite(manager_->Memory()->MemoryStore, untyped).Reason,
            "only explicitly classified project/reference facts are low-risk");

  EXPECT_TRUE(manager_->AuthorizeAutoRemember(low));
  manager_->ClearAutoRemember();  // the end of the turn
  EXPECT_FALSE(manager_->ClaimAutoMemoryWrite(low));

  // A third identical call judged otherwise (here: the fact now exists) revokes both grants.
  EXPECT_TRUE(manager_->AuthorizeAutoRemember(low));
  EXPECT_TRUE(manager_->AuthorizeAutoRemember(low));
  // The saved name is the one that the description "Build with make" leads to, so the next
  // assessment of low meets an existing fact.
  ASSERT_THAT(manager_->SaveMemory(fact("build-with-make", "x")), IsOk());
  EXPECT_FALSE(manager_->AuthorizeAutoRemember(low));
  EXPECT_FALSE(manager_->ClaimAutoMemoryWrite(low));
}

TEST_F(MemoryManagerTest, WritesReloadTheSetAndQueueOneNoteEach) {
  // Held across the save, so the pointer comparison shows that a new set took its place.
  const memory::SetPtr before = manager_->Memory();
  auto path = manager_->SaveMemory(fact("tabs", "Use tabs.\n"));
  ASSERT_THAT(path, IsOk());
  EXPECT_NE(manager_->Memory(), before);
  // fact() sets no type, and the entry still lands under project/.
  EXPECT_THAT(manager_->Memory()->Index, HasSubstr("(project/tabs.md)"));

  auto restored = manager_->RestoreMemory("tabs", 1);  // already current: nothing written
  ASSERT_THAT(restored, IsOk());
  EXPECT_EQ(restored->Revision, 1);

  // A blank note reports the target path without creating the file, yet it is queued below exactly
  // as given.
  auto quick = manager_->QuickAdd("project", "  \n ");
  ASSERT_THAT(quick, IsOk());
  EXPECT_EQ(*quick, (ws_ / "AGENTS.md").string());
  EXPECT_FALSE(fs::exists(ws_ / "AGENTS.md"));
  ASSERT_THAT(manager_->ForgetMemory("tabs"), IsOk());
  EXPECT_EQ(manager_->Memory()->Index, "");

  // One note for each call, in call order. The restore that wrote nothing still has one, and the
  // newline that ended the body is gone.
  EXPECT_THAT(manager_->TakePendingUpdates(),
              ElementsAre("Saved memory \"tabs\": about tabs\nUse tabs.", "Restored memory \"tabs\" as revision 1: "
                                                                           "about tabs\nUse tabs.",
                          "  \n ",
                          "Forgot memory \"tabs\" — disregard its loaded guidance and background-index entry for "
                          "the rest of this session."));
  EXPECT_TRUE(manager_->TakePendingUpdates().empty());

  // Failures change nothing and say nothing.
  EXPECT_EQ(manager_->ForgetMemory("tabs").Message(), "memory \"tabs\" not found");
  EXPECT_FALSE(manager_->RestoreMemory("tabs", 1));
  EXPECT_FALSE(manager_->SaveDoc((ws_ / "notes.md").string(), "x"));
  auto docs = manager_->SaveDoc((ws_ / "AGENTS.md").string(), "Rules.\n");
  ASSERT_THAT(docs, IsOk());
  // A single element also proves that the three failed calls above queued nothing.
  EXPECT_THAT(manager_->TakePendingUpdates(),
              ElementsAre("Memory file " + (ws_ / "AGENTS.md").string() + " was just edited. Its current contents:\n"
                                                                            "Rules."));
  ASSERT_EQ(manager_->Memory()->Docs.size(), 1u);
}

TEST_F(MemoryManagerTest, WithoutASet) {
  MemoryManager none(nullptr);
  // Without a set QuickAdd succeeds, unlike the calls after it, but leaves no note: the drain
  // below finds only the queued text.
  EXPECT_THAT(none.QuickAdd("project", "x"), IsOk());
  EXPECT_EQ(none.RestoreMemory("x", 1).error().Message(), "memory unavailable");
  EXPECT_EQ(none.RestoreArchivedMemory("/x").error().Message(), "memory unavailable");
  EXPECT_EQ(none.RememberProjectNote("x").error().Message(), "project memory is unavailable");
  none.QueueMemory("kept for the next turn");
  EXPECT_THAT(none.TakePendingUpdates(), ElementsAre("kept for the next turn"));

  memory::Options noUserDir;
  noUserDir.CWD = ws_.string();
  MemoryManager noUser(memory::Load(noUserDir));
  EXPECT_EQ(noUser.QuickAdd("user", "x").error().Message(), "no target file for memory scope \"user\"");
}

TEST_F(MemoryManagerTest, NotesQueuedWhileDrainingArriveOnceInOrder) {
  std::atomic<bool> done{false};
  // Needs no lock: only the drainer touches it until the join, and only this thread afterwards.
  std::vector<std::string> seen;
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
  // Destroying a jthread joins it, so done is set only once all 60 notes are queued.
  writers.clear();
  done = true;
  drainer.join();
  // Picks up notes queued after the drainer's last pass.
  for (std::string& n : manager_->TakePendingUpdates()) seen.push_back(std::move(n));
  ASSERT_EQ(seen.size(), 60u);
  std::map<std::string, int> last;
  for (const std::string& n : seen) {
    const std::string who = n.substr(0, n.find(':'));
    const int i = std::stoi(n.substr(n.find(':') + 1));
    // Writers may interleave, but each one's numbers must run 0, 1, 2 and so on: after "2:6" the
    // next note from "2" has to be "2:7".
    EXPECT_EQ(i, last.contains(who) ? last[who] + 1 : 0) << n;
    last[who] = i;
  }
}

}  // namespace
}  // namespace qm::control
