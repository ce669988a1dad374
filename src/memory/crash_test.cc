// A process saving, restoring and archiving facts, killed at any point,
// leaves every fact whole at an old or a new revision with all its earlier
// revisions kept, and a folder index that reindexing puts right.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "memory/fact.h"
#include "memory/save.h"
#include "memory/store_internal.h"
#include "platform/env.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "testing/temp_dir.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::memory {
namespace {

namespace fs = std::filesystem;

// Both folders hang off one root, so a child process given the same root opens the same store as
// its parent.
Store storeAt(const fs::path& root) {
  Store s;
  s.Dir = (root / "project").string();
  s.GlobalDir = (root / "global").string();
  return s;
}

Memory named(std::string name, std::string body, std::string scope = "") {
  Memory m;
  m.Name = std::move(name);
  m.Description = "about " + m.Name;
  m.Body = std::move(body);
  m.Scope = std::move(scope);
  return m;
}

// Does its work only when started in this role; in an ordinary run of the test binary it is
// skipped, since its loop has no end.
TEST(MemoryCrashChild, Writer) {
  if (testing::ChildRole() != "memory-writer") GTEST_SKIP() << "runs only as a crash-test child";
  const Store store = storeAt(platform::Getenv("QM_MEMORY_ROOT"));
  testing::ChildReport("start");
  // Runs until the process is killed. Results are dropped because the parent judges only what is
  // on disk. Bodies start with the fact's name, which the parent's check relies on, and beta
  // changes scope on each pass.
  for (int i = 0;; ++i) {
    (void)SaveWithOptions(store, named("alpha", "alpha " + std::to_string(i)));
    (void)SaveWithOptions(store, named("beta", "beta " + std::to_string(i), i % 2 ? "global" : "project"));
    // On passes 2, 5, 8 and so on, alpha is restored from its first revision between ordinary
    // saves.
    if (i % 3 == 2) (void)Restore(store, "alpha", 1);
    // On passes 3, 7, 11 and so on, beta is archived right after a save in the global scope, and
    // the first archived entry is then brought back.
    if (i % 4 == 3) {
      (void)Archive(store, "beta");
      std::vector<ArchivedMemory> archived = ListArchived(store);
      if (!archived.empty()) (void)RestoreArchived(store, archived.front().Path);
    }
  }
}

// Two processes on one store: each saves its own facts and one shared fact.
TEST(MemoryCrashChild, Sharer) {
  if (testing::ChildRole() != "memory-sharer") GTEST_SKIP() << "runs only as a crash-test child";
  const Store store = storeAt(platform::Getenv("QM_MEMORY_ROOT"));
  const std::string who = platform::Getenv("QM_MEMORY_WHO");
  for (int i = 0; i < 25; ++i) {
    // A failed save fails this test, and the parent sees that as a non-zero exit code.
    ASSERT_TRUE(SaveWithOptions(store, named(who + "-" + std::to_string(i), who + "-" + std::to_string(i) + " x")));
    ASSERT_TRUE(SaveWithOptions(store, named("shared", "shared " + who)));
  }
}

TEST(MemoryCrashTest, TwoProcessesTakeTurns) {
  // The children run this same binary, and a child must not start children of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir tmp;
  const Store store = storeAt(tmp.Path());
  std::vector<testing::ChildProcess> children;
  for (const char* who : {"left", "right"}) {
    children.push_back(testing::ChildProcess::SpawnSelf(
        "MemoryCrashChild.Sharer", "memory-sharer", {{"QM_MEMORY_ROOT", tmp.Path().string()}, {"QM_MEMORY_WHO", who}}));
  }
  // Waiting starts only after both are spawned, so their saves can overlap.
  for (auto& c : children) ASSERT_EQ(c.Wait(), 0);
  // Two processes save the shared fact 25 times each, so a lost save would leave the revision
  // below 50.
  EXPECT_EQ(FindActive(store, "shared")->Fact.Revision, 50);
  // The current revision is not among the earlier ones: 50 less 1.
  EXPECT_EQ(Revisions(store, "shared").size(), 49u);
  const std::string idx = testing::ReadFile(fs::path(store.Dir) / "MEMORY.md");
  size_t lines = 0;
  for (std::string_view l : text::Split(idx, "\n")) lines += l.starts_with("- [") ? 1 : 0;
  // Two times 25 facts of their own plus the shared one.
  EXPECT_EQ(lines, 51u) << idx;
}

TEST(MemoryCrashTest, KilledWriterLosesNoRevision) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::MemoryTempDir mem;
  // All 16 rounds use this store, so each later round starts from whatever the last kill left
  // behind.
  const Store store = storeAt(mem.Path());
  std::mt19937 rng(testing::CrashSeed());
  int killed = 0;
  for (int round = 0; round < 16; ++round) {
    // Between 2 and 60 milliseconds, so kills land at different points of the writer's loop. The
    // seed goes into the failure messages so that the same delays can be drawn again.
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 60000)(rng));
    testing::CrashOutcome out = testing::RunCrashRound("MemoryCrashChild.Writer", "memory-writer",
                                                       {{"QM_MEMORY_ROOT", mem.Path().string()}}, 0, delay);
    killed += out.killed ? 1 : 0;
    const std::string seed = "round " + std::to_string(round) + " seed " + std::to_string(testing::CrashSeed());
    for (const std::string& dir : {store.Dir, store.GlobalDir}) {
      for (const std::string& name : factFiles(dir)) {
        const std::string path = dir + "/" + name;
        auto m = LoadFact(path);
        ASSERT_TRUE(m) << seed << " " << path;
        // Whole: the file carries its own id and revision, and its body.
        const std::string text = testing::ReadFile(path);
        ASSERT_NE(text.find("\nid: mem-"), std::string::npos) << seed << "\n" << text;
        ASSERT_NE(text.find("\nrevision: "), std::string::npos) << seed << "\n" << text;
        // Dropping the three characters of ".md" gives the fact's name, so the body in "alpha.md"
        // must begin with "alpha ".
        ASSERT_TRUE(m->Body.starts_with(name.substr(0, name.size() - 3) + " ")) << seed << "\n" << text;
        // Each revision below the current one needs its snapshot; revision 7 is looked for as
        // "000000007.md".
        for (int64_t r = 1; r < m->Revision; ++r) {
          const fs::path snap = fs::path(dir) / ".revisions" / m->ID / text::Sprintf("%09d.md", r);
          bool found = fs::exists(snap);
          // Beta moves between the two scopes, so an earlier snapshot may lie under the other
          // folder.
          for (const std::string& other : {store.Dir, store.GlobalDir}) {
            found = found || fs::exists(fs::path(other) / ".revisions" / m->ID / text::Sprintf("%09d.md", r));
          }
          ASSERT_TRUE(found) << seed << ": " << m->Name << " revision " << r << " of " << m->Revision;
        }
        // A kill can leave the index behind the fact files, so each fact is indexed again before
        // the lines are counted.
        ASSERT_TRUE(reindexIn(dir, m->Name, *m));
      }
      // After reindexing, one index line per fact.
      for (const std::string& name : factFiles(dir)) {
        const std::string stem = name.substr(0, name.size() - 3);
        const std::string idx = testing::ReadFile(fs::path(dir) / "MEMORY.md");
        size_t lines = 0;
        // Matching the link target up to its closing bracket counts lines for this file alone. The
        // condition adds 0 or 1.
        for (std::string_view l : text::Split(idx, "\n")) lines += l.starts_with("- [") && l.find("](" + stem + ".md)") != std::string_view::npos;
        // Exactly one: a missing line and a duplicate both fail.
        ASSERT_EQ(lines, 1u) << seed << " " << stem << "\n" << idx;
      }
    }
  }
  // Guards against a run that proves nothing because the writer was seldom killed: at least 11 of
  // the 16 rounds must end in a kill.
  EXPECT_GT(killed, 10);
}

}  // namespace
}  // namespace qm::memory
