/*
 * Runs the glob and directory listing tools with JSON arguments on a real temporary tree and
 * compares the text they return. The fixture binds both tools to one workspace with one forbidden
 * folder; each test then writes the files it needs. Errors come back as text too, so one
 * comparison covers success and failure.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "secrets/secrets.h"
#include "tool_builtin/builtin_test.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

class GlobLsTest : public qm::testing::TempDirTest {
 protected:
  // Both tools share the one resolver, so a read root registered inside a test takes effect on
  // tools already built. The forbidden root is worked out here, before a test has created the
  // folder.
  void SetUp() override {
    w_ = dir().string();
    paths_ = std::make_shared<PathResolver>();
    const ReaderBinding b{w_, paths_, realRoots({(dir() / "secret").string()})};
    glob_ = GlobTool(b);
    ls_ = ListDirTool(b);
  }
  std::string Glob(const std::string& args) {
    auto r = glob_.Execute(Context(), args);
    return r ? *r : "ERR: " + r.error().Message();
  }
  std::string Ls(const std::string& args) {
    auto r = ls_.Execute(Context(), args);
    return r ? *r : "ERR: " + r.error().Message();
  }
  std::string w_;
  PathResolverPtr paths_;
  GlobTool glob_;
  ListDirTool ls_;
};

TEST_F(GlobLsTest, GlobPatterns) {
  for (const char* f : {"src/b.go", "src/a.go", "src/deep/c.go", "node_modules/x/y.ts", ".github/w.ts", "app.ts",
                        "secret/s.go", "src/.hidden.go"}) {
    WriteFile(dir() / f, "x");
  }
  // No Go file at the top: the fallback searches every depth, sorted.
  EXPECT_EQ(Glob(R"({"pattern":"*.go"})"),
            w_ + "/src/.hidden.go\n" + w_ + "/src/a.go\n" + w_ + "/src/b.go\n" + w_ + "/src/deep/c.go");
  // The slash in the pattern rules out the deep search, so the empty answer stands.
  EXPECT_EQ(Glob(R"({"pattern":"src/*.x"})"), "(no matches)");
  // "**" also matches no folder at all, which brings in app.ts; .github is searched though
  // node_modules is not.
  EXPECT_EQ(Glob(R"({"pattern":"**/*.ts"})"), w_ + "/.github/w.ts\n" + w_ + "/app.ts");
  EXPECT_EQ(Glob(R"({"pattern":"src/**"})"),
            w_ + "/src/.hidden.go\n" + w_ + "/src/a.go\n" + w_ + "/src/b.go\n" + w_ + "/src/deep/c.go");
  EXPECT_EQ(Glob(R"({"pattern":"src/*"})"),
            w_ + "/src/.hidden.go\n" + w_ + "/src/a.go\n" + w_ + "/src/b.go\n" + w_ + "/src/deep");
  EXPECT_EQ(Glob(R"({"pattern":"secret/*"})"), "(no matches)");
  EXPECT_EQ(Glob(R"({"pattern":"[","timeout_seconds":0})"), "ERR: glob \"" + w_ + "/[\": syntax error in pattern");
  EXPECT_EQ(Glob(R"({})"), "ERR: pattern is required");
  EXPECT_EQ(Glob(R"({"pattern":1})"),
            "ERR: invalid args: json: cannot unmarshal number into Go struct field globArgs.pattern of type string");

  paths_->RegisterReadRoot("ref/t", (dir() / "src").string());
  EXPECT_EQ(Glob(R"({"pattern":"ref/t/*.go"})"), "ref/t/.hidden.go\nref/t/a.go\nref/t/b.go");
  EXPECT_EQ(Glob(R"({"pattern":"ref/t/**/c.go"})"), "ref/t/deep/c.go");
}

TEST_F(GlobLsTest, GlobCapsAndTimeouts) {
  // Starting at 10000 gives all names five digits, so text order is number order and the 1000th of
  // 1001 is f10999.
  for (int i = 0; i < 1001; ++i) WriteFile(dir() / "many" / ("f" + std::to_string(10000 + i) + ".txt"), "");
  const std::string capped = Glob(R"({"pattern":"many/**/*.txt"})");
  EXPECT_TRUE(capped.ends_with("/many/f10999.txt\n... (truncated at 1000 results)"))
      << capped.substr(capped.size() - 80);
  const std::string flat = Glob(R"({"pattern":"many/*.txt"})");
  EXPECT_TRUE(flat.ends_with("/many/f10999.txt\n... (truncated at 1000 results)"));
  fs::remove(dir() / "many" / "f11000.txt");
  EXPECT_TRUE(Glob(R"({"pattern":"many/*.txt"})").ends_with("f10999.txt"));  // exactly 1000: no note

  // The caller's deadline has already passed, so the walk stops early; the message still names the
  // tool's own default of 30s.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(0));
  auto timedOut = glob_.Execute(ctx, R"({"pattern":"**/*.nothing"})");
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(*timedOut, "(no matches); timed out after 30s — narrow the pattern or raise timeout_seconds");
  cancel();
  // 100000 seconds is cut to the maximum of 300.
  EXPECT_EQ(formatTimeout(searchTimeout(100000)), "5m0s");
  EXPECT_EQ(formatTimeout(std::chrono::seconds(90)), "1m30s");
}

TEST_F(GlobLsTest, Listing) {
  for (const char* f : {"b.txt", ".env", ".git/HEAD", "node_modules/m/x.js", ".idea/w.xml", "sub/.DS_Store",
                        "sub/c.txt", "secret/s.txt"}) {
    WriteFile(dir() / f, "12345");
  }
  fs::create_directories(dir() / "sub" / "__pycache__");
  EXPECT_EQ(Ls(""), ".env\t5\n.git/\n.idea/\nb.txt\t5\nnode_modules/\nsecret/\nsub/\n");
  EXPECT_EQ(Ls(R"({"path":"sub"})"), ".DS_Store\t5\n__pycache__/\nc.txt\t5\n");
  EXPECT_EQ(Ls(R"({"path":"secret"})"), "(empty directory)");
  // .git, .idea, node_modules and __pycache__ are skipped by name and secret as a forbidden root;
  // the .DS_Store here is a file and stays.
  EXPECT_EQ(Ls(R"({"recursive":true})"), ".env\t5\nb.txt\t5\nsub/\nsub/.DS_Store\t5\nsub/c.txt\t5\n");
  EXPECT_EQ(Ls(R"({"path":"b.txt","recursive":true})"), "(empty directory tree)");
  EXPECT_EQ(Ls(R"({"path":"nope"})"), "ERR: ls " + w_ + "/nope: open " + w_ + "/nope: no such file or directory");
  fs::create_directories(dir() / "empty");
  EXPECT_EQ(Ls(R"({"path":"empty"})"), "(empty directory)");
  // The error names the path as asked for, not the real folder behind ref/t.
  paths_->RegisterReadRoot("ref/t", (dir() / "sub").string());
  EXPECT_EQ(Ls(R"({"path":"ref/t/missing"})"), "ERR: ls ref/t/missing: open ref/t/missing: no such file or directory");
}

}  // namespace
}  // namespace qm::tool::builtin
