/*
 * Runs Inspect over a project folder and a home folder holding skills of the same names, and
 * compares the status of each candidate with a fixed table. Warnings go to a stream in the
 * fixture, which lets the test show that inspecting stays silent while listing does not.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "skill/store.h"
#include "skill/fixtures_test.h"
#include "testing/temp_dir.h"

namespace qm::skill {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;
using testfix::namesOf;
using testfix::skillFile;


class InspectTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override { ws_ = dir() / "ws"; }
  Options opts() {
    Options o;
    o.ProjectRoot = ws_.string();
    o.Stderr = &warnings_;
    return o;
  }
  fs::path ws_;
  std::ostringstream warnings_;
};

TEST_F(InspectTest, WinnersShadowedAndDisabledWithTheirRanks) {
  // Project skills are written both as a folder with SKILL.md and as a plain .md file; both forms
  // are found.
  const fs::path projectReview = ws_ / ".quillmot" / "skills" / "review" / "SKILL.md";
  WriteFile(projectReview, skillFile("project review"));
  WriteFile(quillmotHome() / "skills" / "review.md", skillFile("global review"));
  WriteFile(ws_ / ".quillmot" / "skills" / "lint.md", skillFile("project lint"));
  WriteFile(quillmotHome() / "skills" / "lint.md", skillFile("global lint"));
  WriteFile(quillmotHome() / "skills" / "quiet.md", "no description: its warning is dropped");
  Options o = opts();
  o.DisabledSkills = {"LINT"};
  // Names are disabled by key, so both lint files are.
  auto store = New(o);
  const Inspection in = store->Inspect();
  EXPECT_TRUE(warnings_.str().empty()) << warnings_.str();

  struct Row {
    std::string name, scope, status, winner;
  };
  // The other built-ins are candidates as well, so the rows are narrowed to the three names under
  // test.
  std::vector<Row> got;
  for (const Candidate& c : in.Candidates)
    if (c.Name == "review" || c.Name == "lint" || c.Name == "quiet") got.push_back({c.Name, c.Scope, c.Status, c.WinnerPath});
  // Rows are sorted by name, then status, then precedence. Disabled rows name no winner, although
  // two lint files exist. Both losing reviews point to the project file, not to the next one up.
  std::vector<Row> want = {
      {"lint", "project", "disabled", ""},
      {"lint", "global", "disabled", ""},
      {"quiet", "global", "winner", ""},
      {"review", "project", "winner", ""},
      {"review", "global", "shadowed", projectReview.string()},
      {"review", "builtin", "shadowed", projectReview.string()},
  };
  // Stops here on a wrong count, since the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].scope, want[i].scope) << i;
    EXPECT_EQ(got[i].status, want[i].status) << i;
    EXPECT_EQ(got[i].winner, want[i].winner) << i;
  }
  // The built-ins are candidates; the guide carries its embedded path.
  bool guide = false;
  for (const Candidate& c : in.Candidates) guide |= c.Path == "(builtin:quillmot-guide/SKILL.md)";
  EXPECT_TRUE(guide);
  // A missing root is reported and contributes nothing.
  bool missing = false;
  // The project's .agents/skills folder was never created, yet it must still appear among the
  // roots.
  for (const Root& r : in.Roots) missing |= r.Status == "missing" && r.Dir == (ws_ / ".agents" / "skills").string();
  EXPECT_TRUE(missing);
  // Listing through the same store still warns.
  (void)store->List();
  // This also proves the stream is connected, without which the earlier check for silence would
  // mean nothing.
  EXPECT_NE(warnings_.str().find("\"quiet\""), std::string::npos);
}

}  // namespace
}  // namespace qm::skill
