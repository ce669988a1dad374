/*
 * Exercises the workspace path rules and the confined file operations against real folders, files
 * and links in a temporary directory. The fixture builds a workspace next to an outside folder and
 * joins them with a link, so each test can ask for a path that looks local but leads out. The
 * Windows cases pass an explicit path style and work on strings alone, so they need no Windows
 * host. The swap test goes further: it changes the tree between an operation's check and its use
 * of the path, and runs the operations with and without kernel support for confinement.
 */
#include "checkpoint/paths.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace qm::checkpoint {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

// Each test gets ws/src/a.go, outside/secret.txt and ws/link, which points at outside. A path
// through the link is inside the workspace by its spelling and outside it by its target.
class PathsTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    ws_ = (dir() / "ws").string();
    WriteFile(dir() / "ws" / "src" / "a.go", "package a\n");
    WriteFile(dir() / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink(dir() / "outside", dir() / "ws" / "link");
  }
  std::string ws_;
};

TEST_F(PathsTest, LinksAndEscapesAreRefusedNamingThePaths) {
  struct Case {
    std::string path;
    std::string want;  // "" accepts
  } cases[] = {
      {"src/a.go", ""},
      {".", ""},
      {"new/dir/file.txt", ""},  // the walk stops at the first missing component
      {"link/secret.txt", "workspace path contains symbolic link: " + ws_ + "/link"},
      {"link", "workspace path contains symbolic link: " + ws_ + "/link"},
      {"../outside/secret.txt",
       "checkpoint path \"" + (dir() / "outside" / "secret.txt").string() + "\" escapes workspace \"" + ws_ + "\""},
  };
  for (const auto& c : cases) {
    auto r = safePath(ws_, c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(Is(r.error(), kSymlinkInPath), c.want.starts_with("workspace path contains symbolic link"));
  }
  // Nothing behind the link is read through a confined operation.
  auto read = secureReadFile(ws_, "link/secret.txt");
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), kSymlinkInPath));
  // Asking about the link itself is an error, not true or false, because validation refuses it
  // before existence is looked at.
  auto exists = securePathExists(ws_, "link");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(Is(exists.error(), kSymlinkInPath));
  EXPECT_FALSE(*securePathExists(ws_, "missing.txt"));
  EXPECT_TRUE(*securePathExists(ws_, "src/a.go"));
}

TEST_F(PathsTest, WindowsPathsNormaliseToOneKey) {
  using path::PathStyle;
  const std::string root = R"(C:\ws)";
  EXPECT_EQ(NormalizeRelPath(root, R"(src\a.go)", PathStyle::Windows), "src/a.go");
  EXPECT_EQ(NormalizeRelPath(root, R"(C:\ws\src\a.go)", PathStyle::Windows), "src/a.go");
  EXPECT_EQ(NormalizeRelPath(root, R"(c:\WS\src\a.go)", PathStyle::Windows), "src/a.go");
  // A path outside the root gets no root-relative key and keeps its backslashes, while a path
  // inside it comes out with forward slashes.
  EXPECT_EQ(NormalizeRelPath(root, R"(..\other\b.go)", PathStyle::Windows), R"(..\other\b.go)");
  EXPECT_EQ(NormalizeRelPath("", R"(src\.\a.go)", PathStyle::Windows), R"(src\a.go)");
  // The second and third paths lie inside the root but end in Windows device names, which stay
  // reserved in any folder and even with an extension, as in com1.txt.
  for (const char* bad : {R"(C:\other\x)", R"(C:\ws\NUL)", R"(C:\ws\sub\com1.txt)"}) {
    EXPECT_FALSE(workspaceRelative(root, bad, PathStyle::Windows)) << bad;
  }
  EXPECT_EQ(*workspaceRelative(root, root, PathStyle::Windows), ".");
  EXPECT_EQ(splitLocalPath(R"(a\b\c)", PathStyle::Windows), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitLocalPath(".", PathStyle::Windows).empty());
}

TEST_F(PathsTest, NewFilesNeverReplaceAndRenamesStayInside) {
  const fs::path existing = dir() / "ws" / "src" / "a.go";
  EXPECT_FALSE(writeNewFile(existing.string(), "clobbered", 0644));
  EXPECT_FALSE(secureWriteNew(ws_, "src/a.go", "clobbered", 0644));
  EXPECT_EQ(ReadFile(existing), "package a\n");

  // The folder deep does not exist yet, so this also covers the creation of parent folders.
  ASSERT_TRUE(secureWriteNew(ws_, "deep/new.txt", "fresh", 0640));
  EXPECT_EQ(ReadFile(dir() / "ws" / "deep" / "new.txt"), "fresh");
  EXPECT_EQ(qm::testing::FileMode(dir() / "ws" / "deep" / "new.txt"), 0640u);
  ASSERT_TRUE(secureChmod(ws_, "deep/new.txt", 0600));
  EXPECT_EQ(qm::testing::FileMode(dir() / "ws" / "deep" / "new.txt"), 0600u);

  auto out = secureRename(ws_, "deep/new.txt", "../outside/new.txt");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("escapes workspace"), std::string::npos);
  // A refused rename must leave its source where it was; the next rename depends on it.
  EXPECT_TRUE(fs::exists(dir() / "ws" / "deep" / "new.txt"));
  ASSERT_TRUE(secureRename(ws_, "deep/new.txt", "src/moved.txt"));
  EXPECT_EQ(ReadFile(dir() / "ws" / "src" / "moved.txt"), "fresh");
  ASSERT_TRUE(secureRemove(ws_, "src/moved.txt"));
  EXPECT_FALSE(fs::exists(dir() / "ws" / "src" / "moved.txt"));
}

// A folder swapped for a link after the check is not followed: neither the
// read nor the write nor the removal reaches the folder outside.
TEST_F(PathsTest, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  WriteFile(dir() / "ws" / "victim" / "secret.txt", "inside");
  const fs::path victim = dir() / "ws" / "victim";
  auto swap = [&](const std::string&) {
    std::error_code ec;
    // The hook may run more than once within one operation; a second swap would move the link
    // instead of the folder.
    if (fs::is_symlink(victim, ec)) return;
    fs::rename(victim, dir() / "ws" / "victim.moved");
    fs::create_directory_symlink(dir() / "outside", victim);
  };
  auto reset = [&] {
    // fs::remove deletes the link itself and not the folder it points to, so outside survives for
    // the next round.
    fs::remove(victim);
    fs::rename(dir() / "ws" / "victim.moved", victim);
  };
  const bool had = platform::ConfinedRootKernelSupport();
  // Both ways of confining a path are tested. Where the kernel lacks support, the two rounds run
  // the same fallback.
  for (const bool kernel : {had, false}) {
    platform::SetConfinedRootKernelSupportForTest(kernel);
    {
      ScopedBetweenCheckAndUse hook(swap);
      EXPECT_FALSE(secureReadFile(ws_, "victim/secret.txt")) << kernel;
    }
    reset();
    {
      ScopedBetweenCheckAndUse hook(swap);
      EXPECT_FALSE(secureWriteNew(ws_, "victim/planted.txt", "x", 0644)) << kernel;
    }
    reset();
    {
      ScopedBetweenCheckAndUse hook(swap);
      EXPECT_FALSE(secureRemove(ws_, "victim/secret.txt")) << kernel;
    }
    reset();
  }
  // The setting is global to the process, so it is put back for later tests. The checks in the
  // loop are EXPECT, not ASSERT, so a failure there still reaches this line.
  platform::SetConfinedRootKernelSupportForTest(had);
  EXPECT_FALSE(fs::exists(dir() / "outside" / "planted.txt"));
  EXPECT_EQ(ReadFile(dir() / "outside" / "secret.txt"), "secret");
}

TEST_F(PathsTest, JSONFilesNameTheFileOnADecodeError) {
  WriteFile(dir() / "bad.json", "{nope");
  nlohmann::json j;
  // Only the base name is expected in the message, although the full path is passed in.
  auto r = readJSONFile((dir() / "bad.json").string(), j);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("decode bad.json: ")) << r.error().Message();
}

}  // namespace
}  // namespace qm::checkpoint
