#include "tool_builtin/walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "fileutil/encoding/encoding.h"
#include "path/path.h"
#include "platform/env.h"
#include "text/strings.h"
#include "tool_builtin/builtin_test.h"
#include "tool_builtin/confine.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The files a walk visits below root, relative and slash-separated.
std::set<std::string> Visited(const fs::path& root, const fs::path& start) {
  std::set<std::string> out;
  walkIgnorer ig(start.string(), {});
  auto walked = walkTree(start.string(), [&](const WalkEntry& e) -> Result<WalkStep> {
    if (e.isDir) {
      if (ig.skip(e.path, e.name, true)) return WalkStep::SkipDir;
      ig.enter(e.path);
      return WalkStep::Continue;
    }
    if (!ig.skip(e.path, e.name, false)) out.insert(fs::relative(e.path, root).generic_string());
    return WalkStep::Continue;
  });
  EXPECT_TRUE(walked);
  return out;
}

class WalkIgnoreTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    root_ = dir() / "repo";
    fs::create_directories(root_);
    fs::create_directories(dir() / "xdg");
    Shell("git init -q " + root_.string());
    WriteFile(dir() / "global-excludes", "*.global\n");
    WriteFile(dir() / "gitconfig", "[user]\n\tname = t\n[core \"x\"]\n[Core]\n\texcludesFile = \"" +
                                       (dir() / "global-excludes").string() + "\"\n");
    env_.Set("GIT_CONFIG_GLOBAL", (dir() / "gitconfig").string())
        .Set("GIT_CONFIG_NOSYSTEM", "1")
        .Set("XDG_CONFIG_HOME", (dir() / "xdg").string())
        .Set("HOME", dir().string());
  }
  fs::path root_;
  platform::ScopedEnv env_;
};

TEST_F(WalkIgnoreTest, AgreesWithGit) {
  WriteFile(root_ / ".gitignore", "# comment\n*.gen.go\n\\#hash.txt\nbuild/\n/rootonly.txt\ndocs/**/draft*\n");
  WriteFile(root_ / ".git" / "info" / "exclude", "excluded-by-info.txt\n");
  WriteFile(root_ / "sub" / ".gitignore", "*.log\r\n/out\r\n!keep.gen.go\r\nx/*.tmp\r\n");
  WriteFile(root_ / "sub" / "deep" / ".gitignore", "a/b.txt\n[0-9]*.dat\n!/5.dat\n");
  const std::vector<std::string> files{"normal.txt",       "a.log",
                                       "sub/a.log",        "sub/x/b.log",
                                       "sub/out",          "sub/x/out",
                                       "sub/keep.gen.go",  "sub/other.gen.go",
                                       "top.gen.go",       "#hash.txt",
                                       "rootonly.txt",     "sub/rootonly.txt",
                                       "build/f.txt",      "sub/build/f.txt",
                                       "sub/y/build",      "x.global",
                                       "sub/z.global",     "excluded-by-info.txt",
                                       "sub/deep/a/b.txt", "sub/deep/c/a/b.txt",
                                       "sub/deep/1.dat",   "sub/deep/5.dat",
                                       "sub/deep/q/5.dat", "sub/x/a.tmp",
                                       "sub/x/y/a.tmp",    "docs/a/draft1.md",
                                       "docs/draft2.md",   "docs/final.md",
                                       "sub/normal.txt"};
  std::string list;
  for (const std::string& f : files) {
    WriteFile(root_ / f, "x\n");
    list += f + "\n";
  }
  WriteFile(dir() / "paths.txt", list);
  const std::string gitOut =
      Shell("cd " + root_.string() + " && git check-ignore --no-index --stdin < " + (dir() / "paths.txt").string());
  std::set<std::string> gitIgnored;
  for (std::string_view line : text::Split(gitOut, "\n")) {
    if (!line.empty()) gitIgnored.emplace(line);
  }
  ASSERT_FALSE(gitIgnored.empty()) << "git check-ignore gave nothing";

  const std::set<std::string> visited = Visited(root_, root_);
  std::set<std::string> oursIgnored;
  for (const std::string& f : files) {
    if (!visited.contains(f)) oursIgnored.insert(f);
  }
  EXPECT_EQ(oursIgnored, gitIgnored);

  // A walk that starts below the repository root applies the same rules.
  std::set<std::string> fromSub = Visited(root_, root_ / "sub");
  for (const std::string& f : files) {
    if (f.starts_with("sub/")) {
      EXPECT_EQ(fromSub.contains(f), !gitIgnored.contains(f)) << f;
    }
  }
}

TEST_F(WalkIgnoreTest, FixedRulesAndDisabledWalks) {
  WriteFile(root_ / ".gitignore", "ignored-dir/\n");
  for (const char* f : {"a.txt", ".env", ".hidden/in.txt", "vendor/v.go", "sub/vendor", "node_modules/m.js",
                        "ignored-dir/i.txt", "ignored-dir/.h", "ignored-dir/node_modules/n.js", "forbidden/f.txt"}) {
    WriteFile(root_ / f, "x\n");
  }
  const std::set<std::string> visited = Visited(root_, root_);
  EXPECT_EQ(visited, (std::set<std::string>{"a.txt", "forbidden/f.txt", "sub/vendor"}));

  walkIgnorer forbid(root_.string(), realRoots({(root_ / "forbidden").string()}));
  EXPECT_TRUE(forbid.skip((root_ / "forbidden").string(), "forbidden", true));

  // Aimed at an ignored or hidden folder, the walk sees everything below it.
  EXPECT_EQ(Visited(root_, root_ / "ignored-dir"),
            (std::set<std::string>{"ignored-dir/.h", "ignored-dir/i.txt", "ignored-dir/node_modules/n.js"}));
  EXPECT_TRUE(walkIgnorer((root_ / ".hidden").string(), {}).disabled());

  // Outside any repository only the fixed rules apply.
  const fs::path plain = dir() / "plain";
  WriteFile(plain / "x.log", "x\n");
  WriteFile(plain / ".gitignore", "*.log\n");
  WriteFile(plain / ".git-not" / "y", "x\n");
  EXPECT_EQ(Visited(plain, plain), (std::set<std::string>{"x.log"}));
}

TEST_F(WalkIgnoreTest, IgnoreFilesInOtherEncodingsAndHomeExcludes) {
  namespace enc = fileutil::encoding;
  WriteFile(root_ / ".gitignore", enc::Encode("*.bak\n", enc::Kind::UTF16LE));
  WriteFile(dir() / "home-excludes", "*.home\n");
  WriteFile(dir() / "gitconfig", "[core]\n  excludesfile = ~/home-excludes\n");
  for (const char* f : {"a.bak", "b.home", "c.txt"}) WriteFile(root_ / f, "x\n");
  EXPECT_EQ(Visited(root_, root_), (std::set<std::string>{"c.txt"}));
  EXPECT_EQ(globalExcludesFile(), (dir() / "home-excludes").string());

  // A global configuration that names no excludes file falls back to <config home>/git/ignore.
  WriteFile(dir() / "gitconfig", "[user]\n  name = t\n");
  WriteFile(dir() / "xdg" / "git" / "ignore", "*.xdg\n");
  EXPECT_EQ(globalExcludesFile(), (dir() / "xdg" / "git" / "ignore").string());
}

// Entry paths are built from their folder's path: for a root written in any
// form they are what joining the folder and the name gives, and the ignore
// rules see them as they would the cleaned paths.
TEST_F(WalkIgnoreTest, EntryPathsAreTheJoinOfTheirFolderForAnyFormOfTheRoot) {
  WriteFile(root_ / ".gitignore", "*.log\n");
  WriteFile(root_ / "a" / "b" / "x.txt", "x");
  WriteFile(root_ / "a" / "y.log", "y");
  WriteFile(root_ / "z.txt", "z");
  const std::string r = root_.string();
  const std::set<std::string> want{"a/b/x.txt", "z.txt"};
  for (const std::string& start : {r, r + "/", r + "/./", r + "/a/..", r + "//"}) {
    std::vector<std::string> paths;
    auto walked = walkTree(start, [&](const WalkEntry& e) -> Result<WalkStep> {
      if (e.path != start) {
        const std::string folder = path::Dir(e.path, path::PathStyle::Posix);
        EXPECT_EQ(e.path, path::Join({folder, e.name}, path::PathStyle::Posix)) << start;
        EXPECT_EQ(e.path, path::Clean(e.path, path::PathStyle::Posix)) << start;
      }
      paths.push_back(e.path);
      return e.name == ".git" ? WalkStep::SkipDir : WalkStep::Continue;
    });
    EXPECT_TRUE(walked) << start;
    EXPECT_EQ(paths.size(), 8u) << start;  // the root, .git, .gitignore, a, a/b, a/b/x.txt, a/y.log, z.txt
    EXPECT_EQ(Visited(root_, start), want) << start;
  }
}

TEST(Reanchor, Patterns) {
  struct Case {
    std::string in, anchor, want;
  } cases[] = {
      {"build/", "src/lib", "/src/lib/**/build/"},
      {"/out", "src/lib", "/src/lib/out"},
      {"a/b.txt", "src/lib", "/src/lib/a/b.txt"},
      {"!keep.log", "src/lib", "!/src/lib/**/keep.log"},
      {"\\#x", "s", "/s/**/#x"},
      {"\\#x", "", "\\#x"},
  };
  for (const auto& c : cases) EXPECT_EQ(reanchorPattern(c.in, c.anchor), c.want) << c.in;
}

}  // namespace
}  // namespace qm::tool::builtin
