// The fact store's upkeep: the folder index files, revisions and restore,
// the archive and its recovery, migration, and the equivalence of facts
// across the two scopes.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "memory/fact.h"
#include "memory/memory.h"
#include "memory/save.h"
#include "memory/store_internal.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::memory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::IsOk;
using qm::testing::ReadFile;
using qm::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Time utc(std::string_view rfc3339) { return *text::ParseRFC3339(rfc3339); }

class StoreTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    store_.Dir = (fs::canonical(dir()) / "project").string();
    store_.GlobalDir = (fs::canonical(dir()) / "global").string();
  }
  Memory fact(std::string name, std::string body, std::string scope = "") {
    Memory m;
    m.Name = std::move(name);
    m.Description = "about " + m.Name;
    m.Body = std::move(body);
    m.Scope = std::move(scope);
    return m;
  }
  SaveResult save(Memory m, const SaveOptions& o = {}) {
    auto r = SaveWithOptions(store_, std::move(m), o);
    EXPECT_THAT(r, IsOk());
    return r ? *r : SaveResult{};
  }
  std::string index(const std::string& folder) { return ReadFile(fs::path(folder) / "MEMORY.md"); }

  FakeClock clock_{utc("2025-03-01T10:15:00.123Z")};
  ScopedDefaultClock scoped_{clock_};
  Store store_;
};

TEST_F(StoreTest, FolderIndexFollowsEveryWrite) {
  // Three saves from no file: a heading and lines parted by empty lines.
  for (const char* n : {"a", "b", "c"}) save(fact(n, "x"));
  EXPECT_EQ(index(store_.Dir),
            "# Memory\n\n- [a](a.md) — [project/project] about a\n\n- [b](b.md) — [project/project] about b\n\n"
            "- [c](c.md) — [project/project] about c\n");

  // Lines a person wrote stay; a stale line goes; an update rewrites its line in place.
  WriteFile(fs::path(store_.Dir) / "MEMORY.md",
            "# Our facts\nKeep this short.\n- [a](a.md) — old a\n- [gone](gone.md) — a fact no longer there\n"
            "- a person's bullet\n");
  Memory pinned = fact("a", "y");
  pinned.Title = "Alpha";
  pinned.Activation = "pinned";
  pinned.Description = "the  new\ndescription";
  save(pinned);
  EXPECT_EQ(index(store_.Dir),
            "# Our facts\nKeep this short.\n- [Alpha](a.md) — [project/project pinned] the new description\n"
            "- [gone](gone.md) — a fact no longer there\n- a person's bullet\n");
  ASSERT_THAT(Archive(store_, "gone"), IsOk());  // nothing to move, the stale line still goes
  EXPECT_THAT(index(store_.Dir), ::testing::Not(HasSubstr("gone")));

  // Archiving and moving to the other scope take the line with them.
  ASSERT_THAT(Archive(store_, "project/b.md"), IsOk());
  save(fact("c", "now global", "global"));
  EXPECT_EQ(index(store_.Dir),
            "# Our facts\nKeep this short.\n- [Alpha](a.md) — [project/project pinned] the new description\n"
            "- a person's bullet\n");
  EXPECT_EQ(index(store_.GlobalDir), "# Memory\n\n- [c](c.md) — [global/project] about c\n");
}

TEST_F(StoreTest, RevisionsAndRestore) {
  const SaveResult r1 = save(fact("foo", "one"));
  const std::string v1 = ReadFile(r1.Path);
  clock_.Advance(1s);
  save(fact("foo", "two"));
  EXPECT_EQ(ReadFile(fs::path(store_.Dir) / ".revisions" / r1.Fact.ID / "000000001.md"), v1);
  clock_.Advance(1s);
  const SaveResult r3 = save(fact("foo", "three"));
  ASSERT_EQ(r3.Fact.Revision, 3);
  const std::string v3 = ReadFile(r3.Path);

  std::vector<int64_t> revs;
  for (const Memory& m : Revisions(store_, "foo")) revs.push_back(m.Revision);
  EXPECT_THAT(revs, ElementsAre(2, 1));

  // The current revision comes back untouched.
  auto same = Restore(store_, "foo", 3);
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->Fact.Revision, 3);
  EXPECT_EQ(ReadFile(r3.Path), v3);

  clock_.Advance(1s);
  auto back = Restore(store_, r1.Fact.ID, 1);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->Fact.Revision, 4);
  EXPECT_EQ(back->Fact.ID, r1.Fact.ID);
  EXPECT_EQ(FindActive(store_, "foo")->Fact.Body, "one");
  EXPECT_EQ(ReadFile(fs::path(store_.Dir) / ".revisions" / r1.Fact.ID / "000000003.md"), v3);

  EXPECT_EQ(Restore(store_, "nosuch", 1).error().Message(), "memory \"nosuch\" not found");
  EXPECT_EQ(Restore(store_, "foo", 9).error().Message(),
            "memory \"" + r1.Fact.ID + "\" revision 9 not found");
}

TEST_F(StoreTest, ArchiveNamesListsAndRecovers) {
  const SaveResult foo = save(fact("foo", "first"));
  // A snapshot of a later revision than the archived one (another process, say).
  Memory later = foo.Fact;
  later.Revision = 5;
  WriteFile(fs::path(store_.Dir) / ".revisions" / foo.Fact.ID / "000000005.md", Render("foo", later));
  auto a1 = Archive(store_, "foo");
  ASSERT_THAT(a1, IsOk());
  EXPECT_EQ(*a1, (fs::path(store_.Dir) / ".archive" / "20250301-101500.123-foo.md").string());
  save(fact("foo", "second"));
  auto a2 = Archive(store_, "foo");
  ASSERT_THAT(a2, IsOk());
  EXPECT_EQ(fs::path(*a2).filename(), "20250301-101500.123-foo-1.md");
  // A file without the time prefix is listed with its modification time.
  WriteFile(fs::path(store_.GlobalDir) / ".archive" / "old.md", "---\nname: old\n---\nold body\n");
  fs::last_write_time(fs::path(store_.GlobalDir) / ".archive" / "old.md",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));

  const std::vector<ArchivedMemory> listed = ListArchived(store_);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].Fact.Name, "foo");
  EXPECT_EQ(listed[0].ArchivedAt, utc("2025-03-01T10:15:00.123Z"));
  EXPECT_EQ(listed[2].Fact.Name, "old");
  EXPECT_EQ(listed[2].Fact.Scope, "global");

  // Recovery goes above every revision known for the id.
  clock_.Advance(1s);
  save(fact("bar", "unrelated"));
  const std::string relative =
      (fs::path(store_.Dir) / ".archive" / ".." / ".archive" / fs::path(*a1).filename()).string();
  save(fact("foo", "third"));
  auto busy = RestoreArchived(store_, relative);
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Message(), HasSubstr("memory name \"foo\" is already active as id"));
  ASSERT_THAT(Archive(store_, "foo"), IsOk());
  auto back = RestoreArchived(store_, relative);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->Fact.ID, foo.Fact.ID);
  EXPECT_EQ(back->Fact.Revision, 6);
  EXPECT_EQ(back->Fact.Body, "first");
  EXPECT_FALSE(fs::exists(*a1));
  EXPECT_THAT(index(store_.Dir), HasSubstr("- [foo](foo.md) — [project/project] about foo"));

  for (const std::string& p : {*a1, (fs::path(dir()) / "elsewhere.md").string(), store_.Dir + "/.archive"}) {
    auto r = RestoreArchived(store_, p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), "archived memory not found") << p;
  }
}

TEST_F(StoreTest, ArchiveRepairsOwnerWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through any mode";
  save(fact("first", "x"));
  ASSERT_THAT(Archive(store_, "first"), IsOk());  // the archive folder is there already
  save(fact("locked", "x"));
  ASSERT_EQ(::chmod(store_.Dir.c_str(), 0555), 0);
  auto r = Archive(store_, "locked");
  ::chmod(store_.Dir.c_str(), 0755);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(fs::exists(*r));
  EXPECT_FALSE(FindActive(store_, "locked"));
}

TEST_F(StoreTest, MigrationGivesIdsOnce) {
  WriteFile(fs::path(store_.Dir) / "legacy.md", "Plain text from an old program.\n");
  WriteFile(fs::path(store_.GlobalDir) / "likes.md",
            "---\nname: Likes Tea\ntype: user\n---\nThe user likes tea.\n");
  save(fact("current", "x"));
  auto first = MigrateV2(store_);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Migrated, 2);
  auto legacy = LoadFact(store_.Dir + "/legacy.md");
  ASSERT_TRUE(legacy);
  EXPECT_THAT(legacy->ID, ::testing::StartsWith("legacy-"));
  EXPECT_EQ(legacy->Revision, 1);
  EXPECT_EQ(legacy->Scope, "project");
  EXPECT_EQ(LoadFact(store_.GlobalDir + "/likes.md")->Name, "likes-tea");
  EXPECT_THAT(index(store_.Dir), HasSubstr("(legacy.md)"));
  EXPECT_EQ(MigrateV2(store_)->Migrated, 0);

  WriteFile(fs::path(dir()) / "file", "");
  Store broken;
  broken.Dir = (fs::path(dir()) / "file").string();
  EXPECT_EQ(MigrateV2(broken).error().Message(),
            "memory store path \"" + broken.Dir + "\" is not a directory");
}

TEST_F(StoreTest, PinnedBudget) {
  store_.PinnedBudgetChars = 10;
  Memory a = fact("a", "12345", "global");
  a.Type = "user";  // global user facts are pinned by default
  save(a);
  Memory b = fact("b", "  1234—  ");  // an em dash counts once; the trim drops the blanks
  b.Activation = "pinned";
  save(b);
  Memory over = fact("c", "x");
  over.Activation = "pinned";
  auto r = SaveWithOptions(store_, over);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("pinning this fact would put pinned guidance at 11 chars, over the 10 budget"));
  EXPECT_FALSE(fs::exists(fs::path(store_.Dir) / "c.md"));
  // Rewriting a pinned fact counts it once; a budget of 0 checks nothing.
  b.Body = "54321";
  save(b);
  store_.PinnedBudgetChars = 0;
  save(over);
}

TEST_F(StoreTest, ProjectFactsOverrideEquivalentGlobalOnes) {
  Memory g = fact("style", "tabs", "global");
  g.Type = "feedback";
  g.SubjectKey = "user.indent";
  save(g);
  Memory other = fact("tone", "short", "global");
  other.Type = "feedback";
  save(other);
  Memory p = fact("indent", "spaces", "project");
  p.SubjectKey = "User.Indent";
  save(p);

  std::vector<std::string> pinned;
  for (const Memory& m : pinnedGuidanceForProject(store_)) pinned.push_back(m.Name);
  EXPECT_THAT(pinned, ElementsAre("tone"));
  const std::vector<Override> o = FindOverrides(ListAll(store_));
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].Key, "subject:user.indent");
  EXPECT_EQ(IndexAt(ListAll(store_), clock_.Now()),
            "- [indent](project/indent.md) — [project/project] about indent\n"
            "- [style](global/style.md) — [global/feedback pinned] about style (overridden by project/indent.md)\n"
            "- [tone](global/tone.md) — [global/feedback pinned] about tone\n");
}

TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        Memory m;
        m.Name = "f" + std::to_string(t) + "-" + std::to_string(i);
        m.Description = "d";
        m.Body = "b";
        ASSERT_THAT(SaveWithOptions(store_, m), IsOk());
        m.Name = "shared";
        ASSERT_THAT(SaveWithOptions(store_, m), IsOk());
      }
    });
  }
  writers.clear();
  EXPECT_EQ(FindActive(store_, "shared")->Fact.Revision, 40);
  int lines = 0;
  const std::string idx = index(store_.Dir);
  for (std::string_view l : text::Split(idx, "\n")) lines += l.starts_with("- [") ? 1 : 0;
  EXPECT_EQ(lines, 41);
  EXPECT_EQ(Revisions(store_, "shared").size(), 39u);
}

TEST(StoreForTest, WindowsWorkspaceSlug) {
  const Store s = StoreFor("/state", "C:\\Work\\App", path::PathStyle::Windows);
  EXPECT_EQ(s.Dir, "/state/projects/c--work-app/memory");
  EXPECT_EQ(s.GlobalDir, "/state/memory/global");
  const Store longOne = StoreFor("/state", "C:\\" + std::string(300, 'x'), path::PathStyle::Windows);
  EXPECT_EQ(fs::path(longOne.Dir).parent_path().filename().string().size(), 255u);
}

}  // namespace
}  // namespace qm::memory

namespace qm::memory {
namespace {

// The hand-made index line match against the pattern it stands for, over
// written cases and every mix of a set of pieces.
TEST(IndexLineTest, TheHandMatchAgreesWithThePattern) {
  std::vector<std::string> lines = {
      "- [use tabs](use-tabs.md) — [project/project] Use tabs",
      "  \t- [a](b.md)   — x",
      "- [a](b.md) —x",
      "- [a](b.md) — ",
      "- [](b.md) — x",
      "- [a]](c.md) — x",
      "- [a](b) — x",
      "- [a](.md) — x",
      "- [a](x.md)(y.md) — z",
      "- [a](b.md) - x",
      "-  [a](b.md) — x",
      "* [a](b.md) — x",
      "- [x](y.md) and [p](q.md) — z",
      "- [t](one](two.md) — z",
      "# Memory",
      "",
      "- [ä](ö.md) — ü",
  };
  const char* pieces[] = {"- ", "[", "a", "](", "b.md", ")", " ", "—", "\t", "x", ".md", "(", "]"};
  for (const char* a : pieces)
    for (const char* b : pieces)
      for (const char* c : pieces)
        for (const char* d : pieces) lines.push_back(std::string("- [t") + a + b + c + d);
  for (const char* a : pieces)
    for (const char* b : pieces)
      for (const char* c : pieces) lines.push_back(std::string("- [t](k") + a + b + c + " — z");
  for (const std::string& line : lines) EXPECT_EQ(indexLineKey(line), indexLineKeyByPattern(line)) << line;
  EXPECT_EQ(indexLineKey("- [use tabs](use-tabs.md) — [project/project] Use tabs"), "use-tabs");
}

}  // namespace
}  // namespace qm::memory
