/*
 * Checks worktree creation against real git repositories built in a temporary folder, and the
 * name, stderr and path helpers against plain strings. The Worktrees fixture supplies the source
 * side: repo() runs git through git() and fills folders through write(), and the tests then pass
 * those folders to Inspect or Create together with the storage path set in SetUp. When git is not
 * available the fixture's tests are skipped, while the string tests still run.
 */
#include "worktree/worktree.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "gitcmd/gitcmd.h"
#include "testing/temp_dir.h"

namespace qm::worktree {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A failed ASSERT leaves only this helper, not the test that called it, and needs the void return
// type. The 60 second timeout bounds a git command that hangs.
void git(const fs::path& dir, const Args& args) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  auto cmd = gitcmd::CommandWithConfig(ctx, dir.string(), {}, args);
  std::string out;
  cmd->CombinedOutput = true;
  cmd->Stdout = [&](std::string_view b) { out.append(b); };
  Error err = cmd->Run();
  // Must come before the assertion, which returns early on failure and would skip it.
  cancel();
  ASSERT_TRUE(err.IsNil()) << out;
}

// Parent folders are made first because ofstream does not create them. Binary mode keeps "\n" as
// one byte on every system, and an existing file is replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class Worktrees : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    if (!gitcmd::Available()) GTEST_SKIP() << "git is not installed";
    // Only the path is set here; the folder itself is not created before Create receives it.
    storage = dir() / "storage";
  }
  // The name matters beyond the source folder, since Create reuses it as the worktree's top
  // folder. With commit false the repository has no HEAD commit.
  fs::path repo(const std::string& name, bool commit = true) {
    fs::path r = dir() / name;
    fs::create_directories(r);
    git(r, {"init", "-q"});
    // A local identity lets the commit below work on machines with no global git user.
    git(r, {"config", "user.email", "t@example.com"});
    git(r, {"config", "user.name", "t"});
    if (commit) {
      write(r / "app" / "web" / "index.txt", "hello\n");
      git(r, {"add", "."});
      git(r, {"commit", "-q", "-m", "one"});
    }
    return r;
  }
  fs::path storage;
};

TEST_F(Worktrees, FoldersThatCannotBeIsolated) {
  fs::path empty = repo("empty", false);
  EXPECT_EQ(Inspect(Background(), empty.string()).Reason,
            "the Git repository needs an initial commit before a worktree can be created");

  fs::path bare = dir() / "bare.git";
  fs::create_directories(bare);
  git(bare, {"init", "-q", "--bare"});
  EXPECT_EQ(Inspect(Background(), bare.string()).Reason,
            "bare Git repositories cannot be opened as Vedidadu workspaces");

  fs::path r = repo("proj");
  // The file is never added, so "fresh" exists on disk but not in HEAD, and a checkout of HEAD
  // would lack it.
  write(r / "fresh" / "new.txt", "x\n");
  RepoStatus st = Inspect(Background(), (r / "fresh").string());
  EXPECT_FALSE(st.Available);
  EXPECT_EQ(st.Reason,
            "the selected project folder is not present in the committed HEAD; commit it before creating a worktree");
  // Root stays empty on this failure, although the folder does lie in a repository.
  EXPECT_TRUE(st.Root.empty());

  fs::path plain = dir() / "plain";
  fs::create_directories(plain);
  EXPECT_TRUE(
      Inspect(Background(), plain.string()).Reason.starts_with("project folder is not inside a Git repository"));
  EXPECT_EQ(Inspect(Background(), "  ").Reason, "project folder is required");
  write(dir() / "file.txt", "x");
  EXPECT_EQ(Inspect(Background(), (dir() / "file.txt").string()).Reason, "project path is not a folder");
  EXPECT_TRUE(Inspect(Background(), (dir() / "gone").string()).Reason.starts_with("project folder is unavailable: "));
}

TEST_F(Worktrees, IsolatesATwoLevelSubFolderOfADirtyRepository) {
  fs::path r = repo("proj");
  write(r / "app" / "web" / "index.txt", "changed\n");  // uncommitted: not carried over
  RepoStatus st = Inspect(Background(), (r / "app" / "web").string());
  ASSERT_TRUE(st.Available) << st.Reason;
  EXPECT_TRUE(st.Dirty);
  EXPECT_EQ(st.Root, r.string());
  EXPECT_FALSE(st.Branch.empty());

  auto wt = Create(Background(), (r / "app" / "web").string(), storage.string());
  ASSERT_TRUE(wt.has_value()) << wt.error().Message();
  EXPECT_TRUE(std::regex_match(wt->Branch, std::regex(R"(^quillmot/vedidadu-\d{8}-\d{6}-[0-9a-f]{10}$)")))
      << wt->Branch;
  // The path below the repository's top, app/web, is repeated below the new worktree's top.
  EXPECT_EQ(fs::path(wt->Workspace), fs::path(wt->Path) / "app" / "web");
  EXPECT_EQ(fs::path(wt->Path).filename(), "proj");
  EXPECT_EQ(wt->RepoRoot, r.string());
  EXPECT_TRUE(wt->SourceDirty);
  // A full SHA-1 commit id has 40 hex digits, so an abbreviated one fails here.
  EXPECT_EQ(wt->BaseCommit.size(), 40u);
  std::ifstream in(fs::path(wt->Workspace) / "index.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hello\n");
  // storage/<16 hex key>/<10 hex id>/proj
  fs::path rel = fs::relative(wt->Path, storage);
  // The iterator walks the path's components: the first is the key, and the increment below moves
  // on to the id.
  auto it = rel.begin();
  EXPECT_TRUE(std::regex_match(it->string(), std::regex("[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match((++it)->string(), std::regex("[0-9a-f]{10}")));
  EXPECT_TRUE(IsManagedPath(wt->Workspace, storage.string()));

  // A second worktree of the same repository shares the key folder.
  auto again = Create(Background(), r.string(), storage.string());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // The repository's top folder was chosen, so there is no subfolder to append.
  EXPECT_EQ(again->Workspace, again->Path);
  // Two steps up from storage/key/id/proj give storage/key, which both worktrees must share.
  EXPECT_EQ(fs::path(again->Path).parent_path().parent_path(), fs::path(wt->Path).parent_path().parent_path());
  EXPECT_NE(again->Branch, wt->Branch);
}

TEST_F(Worktrees, ATopFolderNamedConIsRenamed) {
  fs::path r = repo("con");
  auto wt = Create(Background(), r.string(), storage.string());
  ASSERT_TRUE(wt.has_value()) << wt.error().Message();
  // CON is a reserved device name on Windows, whatever its letter case.
  EXPECT_EQ(fs::path(wt->Path).filename(), "_con");
  // Blank storage is refused even though the repository is usable.
  EXPECT_EQ(Create(Background(), r.string(), "  ").error().Message(), "Quillmot worktree storage is unavailable");
}

TEST(SafePathComponent, ReservedAndUnsafeNames) {
  struct Case {
    std::string in, want;
  };
  // An extension does not free a reserved name, hence "_CON.txt", but com0 and lpt10 fall outside
  // the 1 to 9 range and stay. Dots and spaces are trimmed from both ends, so "..proj.. " gives
  // "proj" and " . . " leaves nothing, which selects the fallback.
  for (const Case& c : std::vector<Case>{{"con", "_con"},
                                         {"CON.txt", "_CON.txt"},
                                         {"com0", "com0"},
                                         {"com1", "_com1"},
                                         {"lpt9.x", "_lpt9.x"},
                                         {"lpt10", "lpt10"},
                                         {" . . ", "repository"},
                                         {"", "repository"},
                                         {"a/b:c*d", "a-b-c-d"},
                                         {"..proj.. ", "proj"},
                                         {"tab\there", "tab-here"}}) {
    EXPECT_EQ(safePathComponent(c.in), c.want) << c.in;
  }
}

TEST(StderrSuffix, CutAt500Bytes) {
  EXPECT_EQ(stderrSuffix("  "), "");
  EXPECT_EQ(stderrSuffix(" fatal: no \n"), ": fatal: no");
  // The limit counts only the text: 500 of the 600 bytes remain, with the ": " and the "…" added
  // on top.
  EXPECT_EQ(stderrSuffix(std::string(600, 'x')), ": " + std::string(500, 'x') + "…");
}

TEST(IsManagedPath, InsideOnly) {
  using path::PathStyle;
  struct Case {
    std::string path, storage;
    PathStyle style;
    bool want;
  };
  // A bare prefix test would accept /s/w2, so the match must end at a separator. Dot segments
  // count as resolved: /s/w/../x means /s/x, which is outside. Windows style ignores case, so WT
  // matches wt, and passing the style in lets these rows run on any system.
  for (const Case& c : std::vector<Case>{
           {"/s/w", "/s/w", PathStyle::Posix, false},
           {"/s/w/a/b", "/s/w", PathStyle::Posix, true},
           {"/s/w2", "/s/w", PathStyle::Posix, false},
           {"/s/w/../x", "/s/w", PathStyle::Posix, false},
           {"", "/s/w", PathStyle::Posix, false},
           {R"(C:\Users\me\wt\k\id\app)", R"(C:\Users\me\wt)", PathStyle::Windows, true},
           {R"(c:\users\me\WT\k)", R"(C:\Users\me\wt)", PathStyle::Windows, true},
           {R"(C:\Users\me\wt)", R"(C:\Users\me\wt)", PathStyle::Windows, false},
           {R"(C:\Users\me\wtx)", R"(C:\Users\me\wt)", PathStyle::Windows, false},
       }) {
    EXPECT_EQ(isManagedPathWith(c.path, c.storage, c.style), c.want) << c.path;
  }
}

}  // namespace
}  // namespace qm::worktree
