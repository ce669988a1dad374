/*
 * Moves real files in a temporary folder and checks the returned text, the content, the permission
 * bits and what is left at the source. Two cases that are hard to produce on demand, a destination
 * that appears at the last moment and a rename across devices, come from replacing the rename
 * function for a limited scope. Where /dev/shm is writable and on another device, a real move
 * between file systems is tried too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/oserror.h"
#include "platform/rename.h"
#include "testing/temp_dir.h"
#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

class MoveFileTest : public qm::testing::TempDirTest {
 protected:
  // The forbidden folder lies inside the writable root, so a refusal for it comes from the read
  // rule, not from write confinement.
  void SetUp() override {
    w_ = (dir() / "w").string();
    fs::create_directories(w_ + "/secret");
    WriterBinding b;
    b.confine.roots = realRoots({w_});
    b.workDir = w_;
    b.forbidRoots = realRoots({w_ + "/secret"});
    tool_ = MoveFileTool(b);
  }
  // Returns errors as text with a prefix, so one table can cover successes and refusals.
  std::string Move(const std::string& from, const std::string& to) {
    auto r = tool_.Execute(Context(), nlohmann::json{{"source_path", from}, {"destination_path", to}}.dump());
    return r ? *r : "ERR: " + r.error().Message();
  }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string w_;
  MoveFileTool tool_;
};

TEST_F(MoveFileTest, MovesAndRefusals) {
  // 0640 shows that the mode moves with the file. Neither deep nor deep/er exists yet, so the move
  // has to make both.
  WriteFile(w_ + "/a.txt", "A", 0640);
  EXPECT_EQ(Move("a.txt", "deep/er/b.txt"), "moved " + w_ + "/a.txt to " + w_ + "/deep/er/b.txt");
  EXPECT_EQ(ReadFile(w_ + "/deep/er/b.txt"), "A");
  EXPECT_EQ(Mode(w_ + "/deep/er/b.txt"), 0640u);
  EXPECT_EQ(Mode(w_ + "/deep"), 0755u);
  EXPECT_FALSE(fs::exists(w_ + "/a.txt"));

  WriteFile(w_ + "/c.txt", "C");
  WriteFile(w_ + "/d.txt", "D");
  fs::create_directories(w_ + "/folder");
  // The rows for ./c.txt and ./nope.txt differ in whether the file exists: the missing one must
  // fail on stat and not be called unchanged.
  struct Case {
    std::string from, to, want;
  } cases[] = {
      {"c.txt", "d.txt", "ERR: destination " + w_ + "/d.txt already exists"},
      {"c.txt", "folder", "ERR: destination " + w_ + "/folder already exists"},
      {"folder", "f2", "ERR: " + w_ + "/folder is a directory; move_file only moves files"},
      {"c.txt", "./c.txt", w_ + "/c.txt is already at " + w_ + "/c.txt; no changes made"},
      {"nope.txt", "./nope.txt", "ERR: stat " + w_ + "/nope.txt: stat " + w_ + "/nope.txt: no such file or directory"},
      {"secret/k", "k", "ERR: stat " + w_ + "/secret/k: stat " + w_ + "/secret/k: file does not exist"},
      {"", "x", "ERR: source_path is required"},
      {"c.txt", "", "ERR: destination_path is required"},
  };
  // The file does exist, so the missing-file error in its row can come only from the forbidden
  // folder.
  WriteFile(w_ + "/secret/k", "K");
  for (const auto& c : cases) EXPECT_EQ(Move(c.from, c.to), c.want) << c.from << " -> " << c.to;
  // None of the refusals may have touched the sources.
  EXPECT_EQ(ReadFile(w_ + "/c.txt"), "C");
  EXPECT_EQ(ReadFile(w_ + "/secret/k"), "K");
  const std::string outside = Move("c.txt", (dir() / "outside.txt").string());
  EXPECT_TRUE(outside.starts_with("ERR: ")) << outside;
  EXPECT_FALSE(fs::exists(dir() / "outside.txt"));
}

TEST_F(MoveFileTest, DestinationCreatedInBetweenIsNeverReplaced) {
  WriteFile(w_ + "/s.txt", "S");
  // Runs after Execute has seen no destination and creates one just before the real rename, which
  // then has to refuse.
  platform::ScopedRenameNoReplace racer([&](const std::string& from, const std::string& to) {
    WriteFile(to, "theirs");
    return platform::SystemRenameNoReplace(from, to);
  });
  EXPECT_EQ(Move("s.txt", "t.txt"), "ERR: destination " + w_ + "/t.txt already exists");
  EXPECT_EQ(ReadFile(w_ + "/t.txt"), "theirs");
  EXPECT_EQ(ReadFile(w_ + "/s.txt"), "S");
}

TEST_F(MoveFileTest, AnotherLinkOfTheSameFile) {
  WriteFile(w_ + "/one", "1");
  // Two names for one inode, the case where a plain rename would report success and leave both.
  ASSERT_EQ(::link((w_ + "/one").c_str(), (w_ + "/two").c_str()), 0);
  EXPECT_EQ(Move("one", "two"), "moved " + w_ + "/one to " + w_ + "/two");
  EXPECT_FALSE(fs::exists(w_ + "/one"));
  EXPECT_EQ(ReadFile(w_ + "/two"), "1");
  // The temporary name used on the way must not remain.
  for (const auto& e : fs::directory_iterator(w_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quillmot-move-"));
}

TEST_F(MoveFileTest, AcrossDevicesByCopy) {
  WriteFile(w_ + "/x.sh", "#!/bin/sh\n", 0751);
  {
    // Fails with EXDEV as a rename between volumes does, which sends the move through copy and
    // delete on a single disk. The override ends with this block, so the move further down uses
    // the system's own rename.
    platform::ScopedRenameNoReplace exdev([](const std::string& from, const std::string& to) -> Result<> {
      return Fail(platform::NewOSError("rename", from + " " + to, EXDEV));
    });
    EXPECT_EQ(Move("x.sh", "y/x.sh"), "moved " + w_ + "/x.sh to " + w_ + "/y/x.sh");
  }
  EXPECT_EQ(ReadFile(w_ + "/y/x.sh"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(w_ + "/y/x.sh"), 0751u);
  EXPECT_FALSE(fs::exists(w_ + "/x.sh"));

  // A real second file system, when there is one at hand.
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(w_.c_str(), &a) != 0 || a.st_dev == b.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system";
  }
  char tmpl[] = "/dev/shm/qm-move-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path shm = tmpl;
  // A destructor does the cleanup, so the folder also goes away when an assertion returns early.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{shm};
  WriterBinding wb;
  // Both places must be writable roots, or confinement would refuse the destination before any
  // rename.
  wb.confine.roots = realRoots({w_, shm.string()});
  wb.workDir = w_;
  MoveFileTool wide(wb);
  // Larger than the 65536-byte copy buffer, so the copy needs more than one read, for example
  // 65536 and then 34464 bytes.
  WriteFile(w_ + "/z.bin", std::string(100000, 'z'), 0600);
  auto r = wide.Execute(
      Context(), nlohmann::json{{"source_path", "z.bin"}, {"destination_path", (shm / "z.bin").string()}}.dump());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(shm / "z.bin"), std::string(100000, 'z'));
  EXPECT_EQ(Mode((shm / "z.bin").string()), 0600u);
  EXPECT_FALSE(fs::exists(w_ + "/z.bin"));
}

}  // namespace
}  // namespace qm::tool::builtin
