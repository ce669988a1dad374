#include "instruction/document.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::instruction {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

class DocumentTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    ws_ = fs::canonical(dir()) / "ws";
    user_ = fs::canonical(dir()) / "user";
    fs::create_directories(ws_ / ".git");
    fs::create_directories(user_);
  }
  fs::path ws_, user_;
};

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
  Resolved r = Resolve("", (ws_ / "pkg").string(), user_.string());
  EXPECT_EQ(pathsOf(r), (std::vector<std::string>{"user:QUILLMOT.md", "project:AGENTS.md", "local:AGENTS.local.md"}));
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

TEST(HostChecks, SectionsAndBullets) {
  Document a;
  a.Path = "/w/AGENTS.md";
  a.Body =
      "intro\n- verify: not in a section\n## QUILLMOT HOST CHECKS\n- verify: make test\n*   VERIFY:   go vet  \n"
      "-verify: no space\n+ verify: plus\n- sensitive: secrets/\n### Other\n- verify: closed again\n"
      "# Quillmot host checks #\n- verify: make test\n- sensitive: secrets/\n- sensitive: keys/";
  Document b;
  b.Path = "/w/pkg/AGENTS.md";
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
