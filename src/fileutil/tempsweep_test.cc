#include "fileutil/tempsweep.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::fileutil {
namespace {

namespace fs = std::filesystem;

class TempSweepTest : public qm::testing::TempDirTest {
 protected:
  // Sets an entry's own times (not a link's target's) two hours back.
  static void makeOld(const fs::path& p) {
    timeval old[2];
    ::gettimeofday(&old[0], nullptr);
    old[0].tv_sec -= 2 * 3600;
    old[1] = old[0];
    ASSERT_EQ(::lutimes(p.c_str(), old), 0) << p;
  }
  // Every entry under dir, as paths relative to it.
  std::set<std::string> left() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir()); it != fs::recursive_directory_iterator(); ++it) {
      out.insert(it->path().lexically_relative(dir()).string());
    }
    return out;
  }
};

// Only old entries of our own naming, of the kind the pattern names, go; a
// link is never followed nor taken for what it points at, and a holder
// keeps what it holds.
TEST_F(TempSweepTest, RemovesOnlyOldEntriesOfOurNamesAndNeverFollowsALink) {
  const TempName folderPattern{"jobs-", TempName::Chars::Hex, "", true};
  // What the links point at lies outside the swept folder.
  qm::testing::TempDir elsewhere;
  const fs::path outside = elsewhere.Path();
  fs::create_directories(outside / "nested");
  qm::testing::WriteFile(outside / ".atomic-9.tmp", "x");
  makeOld(outside / ".atomic-9.tmp");

  struct Entry {
    const char* name;
    enum { file, folder, linkToFolder, linkToFile } kind;
    bool old;
    bool swept;
  };
  const Entry entries[] = {
      {"sub/.atomic-1.tmp", Entry::file, true, true},
      {".atomic-2.tmp", Entry::file, true, true},
      {".atomic-3.tmp", Entry::file, false, false},      // too young
      {".atomic-x.tmp", Entry::file, true, false},       // not our name
      {".atomic-4.tmp", Entry::folder, true, false},     // a file's name on a folder
      {"jobs-ab", Entry::folder, true, true},
      {"jobs-cd", Entry::folder, true, false},           // held
      {"jobs-ef", Entry::file, true, false},             // a folder's name on a file
      {"jobs-01", Entry::linkToFolder, true, false},     // a link named like a folder of ours
      {".atomic-5.tmp", Entry::linkToFile, true, false},  // a link named like a file of ours
      {"away", Entry::linkToFolder, true, false},        // not recursed into
  };
  for (const Entry& e : entries) {
    const fs::path p = dir() / e.name;
    fs::create_directories(p.parent_path());
    switch (e.kind) {
      case Entry::file: qm::testing::WriteFile(p, "x"); break;
      case Entry::folder:
        fs::create_directories(p);
        qm::testing::WriteFile(p / "inside", "x");
        makeOld(p / "inside");
        break;
      case Entry::linkToFolder: fs::create_directory_symlink(outside, p); break;
      case Entry::linkToFile: fs::create_symlink(outside / ".atomic-9.tmp", p); break;
    }
    if (e.old) makeOld(p);
  }
  makeOld(dir() / "sub");

  const int removed = SweepStaleTemporaries(dir(), {kAtomicTemp, folderPattern}, std::chrono::hours(1), true,
                                            [](const fs::path& p) { return p.filename() == "jobs-cd"; });

  const std::set<std::string> kept = left();
  int swept = 0;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(kept.contains(e.name), !e.swept);
    swept += e.swept;
  }
  EXPECT_EQ(removed, swept);
  // What the links point at is untouched.
  EXPECT_TRUE(fs::exists(outside / ".atomic-9.tmp"));
  EXPECT_TRUE(fs::exists(outside / "nested"));
}

// Without recursion a folder's own entries stay, whatever their names.
TEST_F(TempSweepTest, WithoutRecursionOnlyTheFolderItselfIsSwept) {
  qm::testing::WriteFile(dir() / "sub" / ".atomic-1.tmp", "x");
  makeOld(dir() / "sub" / ".atomic-1.tmp");
  qm::testing::WriteFile(dir() / ".atomic-2.tmp", "x");
  makeOld(dir() / ".atomic-2.tmp");
  EXPECT_EQ(SweepStaleTemporaries(dir(), {kAtomicTemp}, std::chrono::hours(1), false), 1);
  EXPECT_EQ(left(), (std::set<std::string>{"sub", "sub/.atomic-1.tmp"}));
}

}  // namespace
}  // namespace qm::fileutil
