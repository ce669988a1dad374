/*
 * Tests document search, import expansion, confinement and the extraction of host checks. The
 * fixture gives each file test its own temporary workspace and user folder; a test writes files
 * there, calls Resolve, and compares bodies, scopes and diagnostics in order. The host check test
 * needs no files and builds its documents by hand.
 */
#include "instruction/document.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::instruction {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

class DocumentTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The temporary folder is resolved first, because Resolve works with resolved paths and the
    // expected messages contain ws_ literally.
    ws_ = fs::canonical(dir()) / "ws";
    user_ = fs::canonical(dir()) / "user";
    // The .git folder is what lets a call with an empty root find ws_.
    fs::create_directories(ws_ / ".git");
    fs::create_directories(user_);
  }
  fs::path ws_, user_;
};

// Gives "scope:file name", which leaves the temporary path out of the comparisons.
std::vector<std::string> pathsOf(const Resolved& r) {
  std::vector<std::string> out;
  for (const auto& d : r.docs) out.push_back(d.Scope + ":" + fs::path(d.Path).filename().string());
  return out;
}

TEST_F(DocumentTest, OrderScopesAndRepeatedBodies) {
  WriteFile(user_ / "AGENTS.md", "same as root\n");  // repeats the root: dropped
  WriteFile(user_ / "QUILLMOT.md", "user guidance\n");
  WriteFile(ws_ / "AGENTS.md", "same as root\n");
  WriteFile(ws_ / "CLAUDE.md", "same as root\n");  // equal priority: the earlier wins
  WriteFile(ws_ / "QUILLMOT.md", "   \n");         // blank: no document
  WriteFile(ws_ / "pkg" / "AGENTS.md", "pkg rules\n");
  WriteFile(ws_ / "pkg" / "AGENTS.local.md", "pkg rules\n");  // the local twin is more specific
  // The empty root makes Resolve climb from pkg to the folder that holds .git.
  Resolved r = Resolve("", (ws_ / "pkg").string(), user_.string());
  EXPECT_EQ(pathsOf(r), (std::vector<std::string>{"user:QUILLMOT.md", "project:AGENTS.md", "local:AGENTS.local.md"}));
  // Order is 2 although more candidates were read, since dropped ones are not counted.
  EXPECT_EQ(r.docs[2].Order, 2);
  EXPECT_EQ(r.docs[0].Depth, -1);
  EXPECT_EQ(r.docs[2].Depth, 1);
  EXPECT_TRUE(r.diagnostics.empty());

  EXPECT_EQ(Block(r.docs),
            "# Instructions\n\nStanding guidance resolved for this workspace and target path. Later entries are more "
            "specific and take precedence when rules conflict; the current user request still has highest "
            "priority.\n\n## user/QUILLMOT.md (user)\n\nuser guidance\n\n## workspace/AGENTS.md (project, applies to "
            "workspace)\n\nsame as root\n\n## workspace/pkg/AGENTS.local.md (local, applies to workspace/pkg)\n\npkg "
            "rules");
  EXPECT_EQ(Block({}), "");
}

// The target is the parent of the workspace, so the search falls back to the root. There the
// CLAUDE.md link resolves outside and is refused, while AGENTS.md beside it is still returned.
TEST_F(DocumentTest, TargetOutsideAndLinksOut) {
  WriteFile(ws_ / "AGENTS.md", "root\n");
  WriteFile(dir() / "outside.md", "secret\n");
  fs::create_symlink(dir() / "outside.md", ws_ / "CLAUDE.md");
  Resolved r = Resolve(ws_.string(), dir().string(), "");
  EXPECT_EQ(pathsOf(r), (std::vector<std::string>{"project:AGENTS.md"}));
  ASSERT_EQ(r.diagnostics.size(), 2u);
  EXPECT_EQ(r.diagnostics[0].Code, "target_outside_workspace");
  EXPECT_EQ(r.diagnostics[1].Code, "document_symlink_escape");
  EXPECT_EQ(r.diagnostics[1].Message, "rejected instruction document \"" + (ws_ / "CLAUDE.md").string() +
                                          "\" outside boundary \"" + ws_.string() + "\"");
}

TEST_F(DocumentTest, ImportsExpandOnceAndStopAtCycles) {
  // The last three lines are not imports: no path character, a blank inside, and nothing after the
  // sign.
  WriteFile(ws_ / "AGENTS.md", "top\n@docs/a.md\n@docs/b.md\n@word\n@two words.md\n@\n");
  WriteFile(ws_ / "docs" / "a.md", "alpha\n@b.md");
  // a.md and b.md import each other, so the chain AGENTS.md, a.md, b.md closes on a.md.
  WriteFile(ws_ / "docs" / "b.md", "beta <x>\n@./a.md");
  WriteFile(ws_ / "pkg" / "AGENTS.md", "pkg\n@../docs/b.md\n@../docs/empty.md");
  WriteFile(ws_ / "docs" / "empty.md", "  \n");
  Resolved r = Resolve(ws_.string(), (ws_ / "pkg").string(), "");
  ASSERT_EQ(r.docs.size(), 2u);
  // The second import of b.md is only marked, since it was inlined through a.md. The "<x>" stays
  // as it is: the path attribute is escaped, not the imported text.
  EXPECT_EQ(r.docs[0].Body,
            "top\n<instruction-import path=\"docs/a.md\">\nalpha\n<instruction-import path=\"docs/b.md\">\nbeta "
            "<x>\n@./a.md  <!-- skipped: import cycle -->\n</instruction-import>\n</instruction-import>\n"
            "@docs/b.md  <!-- skipped: already loaded above -->\n@word\n@two words.md\n@");
  ASSERT_EQ(r.docs[0].Imports.size(), 2u);
  // An import is recorded after its nested call returns, so b.md comes before a.md.
  EXPECT_EQ(fs::path(r.docs[0].Imports[0].Path).filename(), "b.md");  // nested first
  EXPECT_EQ(fs::path(r.docs[0].Imports[1].SourcePath).filename(), "AGENTS.md");
  // The second document meets b.md as already loaded; an empty file is unreadable.
  EXPECT_EQ(r.docs[1].Body, "pkg\n@../docs/b.md  <!-- skipped: already loaded above -->\n@../docs/empty.md");
  // The two "already loaded" marks add no diagnostics, which leaves the cycle and the empty file.
  ASSERT_EQ(r.diagnostics.size(), 2u);
  EXPECT_EQ(r.diagnostics[0].Code, "import_cycle");
  EXPECT_EQ(fs::path(r.diagnostics[0].SourcePath).filename(), "b.md");
  EXPECT_EQ(r.diagnostics[0].Line, 2);
  EXPECT_EQ(r.diagnostics[1].Code, "import_unreadable");
}

// Each file imports the next. n5.md sits at depth 5, where its text is inlined but its own import
// line is left alone, so n6.md is never read although it exists.
TEST_F(DocumentTest, ImportsStopFiveLevelsDown) {
  WriteFile(ws_ / "AGENTS.md", "@n1.md");
  for (int i = 1; i <= 6; ++i) {
    WriteFile(ws_ / ("n" + std::to_string(i) + ".md"),
              "level " + std::to_string(i) + "\n@n" + std::to_string(i + 1) + ".md");
  }
  Resolved r = Resolve(ws_.string(), ws_.string(), "");
  ASSERT_EQ(r.docs.size(), 1u);
  const std::string& body = r.docs[0].Body;
  EXPECT_NE(body.find("level 5\n@n6.md\n</instruction-import>"), std::string::npos) << body;
  EXPECT_EQ(body.find("level 6"), std::string::npos);
  EXPECT_EQ(r.docs[0].Imports.size(), 5u);
}

TEST_F(DocumentTest, ImportsMayNotLeaveTheirRoots) {
  platform::ScopedEnv env;
  // Makes the user folder the home folder, so "~/" targets in this test resolve to files written
  // here.
  env.Set("HOME", user_.string());
  WriteFile(dir() / "outside.md", "secret\n");
  WriteFile(user_ / "notes.md", "home notes\n");
  fs::create_symlink(dir() / "outside.md", ws_ / "link.md");
  // Five ways out: a parent path, the home folder, another user's home, a link and an absolute
  // path. "~/notes.md" exists but lies outside the workspace root, the only root a project
  // document has.
  WriteFile(ws_ / "AGENTS.md",
            "@../outside.md\n@~/notes.md\n@~other/x.md\n@link.md\n@" + (dir() / "outside.md").string());
  // A user document may import from the user folder and the home's agent folders.
  WriteFile(user_ / "u" / "AGENTS.md", "@notes.md\n@~/.claude/style.md\n@../../outside.md");
  WriteFile(user_ / ".claude" / "style.md", "claude style\n");
  WriteFile(user_ / "u" / "notes.md", "user notes\n");
  Resolved r = Resolve(ws_.string(), ws_.string(), (user_ / "u").string());
  ASSERT_EQ(r.docs.size(), 2u);
  // notes.md comes from the first root and has no prefix; style.md comes from a later root and is
  // shown under that root's folder name.
  EXPECT_EQ(r.docs[0].Body,
            "<instruction-import path=\"notes.md\">\nuser notes\n</instruction-import>\n"
            "<instruction-import path=\".claude/style.md\">\nclaude style\n</instruction-import>\n"
            "@../../outside.md  <!-- rejected: import_outside_source -->");
  const std::string& body = r.docs[1].Body;
  EXPECT_EQ(body.find("secret"), std::string::npos);
  EXPECT_EQ(body.find("home notes"), std::string::npos);
  std::vector<std::string> codes;
  for (const auto& d : r.diagnostics) codes.push_back(d.Code);
  // The user document is searched first, so the first code is its own. The other five follow the
  // line order of the workspace file, with the link in fourth place.
  EXPECT_EQ(codes,
            (std::vector<std::string>{"import_outside_source", "import_outside_source", "import_outside_source",
                                      "import_outside_source", "import_symlink_escape", "import_outside_source"}));
  EXPECT_NE(body.find("@link.md  <!-- rejected: import_symlink_escape -->"), std::string::npos) << body;
  // The message quotes the target as the line wrote it, not the resolved path.
  EXPECT_EQ(r.diagnostics[1].Message,
            "rejected instruction import \"../outside.md\" from \"" + (ws_ / "AGENTS.md").string() + "\"");
}

TEST(HostChecks, SectionsAndBullets) {
  Document a;
  a.Path = "/w/AGENTS.md";
  // Tries a bullet before any section, a heading in capitals, odd spacing, a bullet without a
  // space, a "+" bullet, a section closed by a deeper heading and one reopened by a heading with
  // closing hashes.
  a.Body =
      "intro\n- verify: not in a section\n## QUILLMOT HOST CHECKS\n- verify: make test\n*   VERIFY:   go vet  \n"
      "-verify: no space\n+ verify: plus\n- sensitive: secrets/\n### Other\n- verify: closed again\n"
      "# Quillmot host checks #\n- verify: make test\n- sensitive: secrets/\n- sensitive: keys/";
  Document b;
  b.Path = "/w/pkg/AGENTS.md";
  // The first document ends inside an open section; the leading bullet here shows that this does
  // not carry over.
  b.Body = "- verify: outside again\n## Quillmot host checks\n- verify: cargo test";
  auto checks = ExtractHostChecks({a, b});
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0], (VerifyCheck{"make test", "/w/AGENTS.md", 4}));
  EXPECT_EQ(checks[1], (VerifyCheck{"go vet", "/w/AGENTS.md", 5}));
  EXPECT_EQ(checks[2], (VerifyCheck{"cargo test", "/w/pkg/AGENTS.md", 3}));
  EXPECT_EQ(ExtractSensitivePaths({a, b}), (std::vector<std::string>{"secrets/", "keys/"}));
}

}  // namespace
}  // namespace qm::instruction
