// "GET /changes" and "GET /changes/diff" of a pane whose workspace is a
// sub-folder of a real repository.
#include <fmt/format.h>

#include "gitcmd/gitcmd.h"
#include "serve/hub/tree_test.h"
#include "testing/temp_dir.h"

namespace qm::serve {
namespace {

using namespace panetest;

class ChangeRoutesTest : public PaneTest {
 protected:
  // An ASSERT returns from the function it stands in, which is why this helper is void. The
  // collected output becomes the failure message.
  void git(const fs::path& repo, const std::vector<std::string>& args) {
    auto cmd = gitcmd::CommandWithConfig(Background(), repo.string(), {}, args);
    std::string out;
    cmd->CombinedOutput = true;
    cmd->Stdout = [&](std::string_view b) { out.append(b); };
    ASSERT_TRUE(cmd->Run().IsNil()) << out;
  }
};

TEST_F(ChangeRoutesTest, ChangesAndDiffsOfASubFolder) {
  if (!gitcmd::Available()) GTEST_SKIP() << "git is not installed";
  fs::path repo = dir() / "repo";
  fs::create_directories(repo / "app");
  git(repo, {"init", "-q"});
  // A commit needs an identity, and setting it in the repository keeps the test independent of the
  // machine's git settings.
  git(repo, {"config", "user.email", "t@example.com"});
  git(repo, {"config", "user.name", "t"});
  testing::WriteFile(repo / "app" / "a.txt", "alpha\nbeta\ngamma\n");
  testing::WriteFile(repo / "other.txt", "o\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "one"});
  // The move is staged, so it is reported as one row with both names. The edit of other.txt lies
  // outside the workspace and must not be listed.
  git(repo, {"mv", "app/a.txt", "app/b.txt"});
  testing::WriteFile(repo / "other.txt", "changed\n");
  testing::WriteFile(repo / "app" / "new.txt", "fresh\n");
  // The workspace is app, so the answers name files relative to it: app/b.txt appears as b.txt.
  makeHub(repo / "app");

  auto changes = call("GET", "/changes");
  EXPECT_EQ(changes.status, 200);
  EXPECT_EQ(
      changes.body,
      R"({"repo":true,"changes":[{"path":"b.txt","oldPath":"a.txt","status":"R"},{"path":"new.txt","status":"??"}]})"
      "\n");

  // The file is untracked, yet its content has to come back as added lines.
  auto diff = callJSON("GET", "/changes/diff?path=new.txt");
  EXPECT_EQ(diff["path"], "new.txt");
  EXPECT_NE(diff["diff"].get<std::string>().find("+fresh"), std::string::npos);
  EXPECT_EQ(diff["truncated"], false);
  // Out and back in is cleaned and accepted; the answer echoes what was asked.
  EXPECT_EQ(callJSON("GET", "/changes/diff?path=../app/new.txt")["path"], "../app/new.txt");

  // In turn: a missing file above the workspace, a changed file of the same repository but outside
  // the workspace, an absolute path, a name that looks like an option, and an empty path.
  for (std::string bad : {"../x", "../other.txt", "%2Fetc%2Fpasswd", "-p", ""}) {
    auto refused = call("GET", "/changes/diff?path=" + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    // The query is percent-decoded before the handler sees it, so the echo is the decoded form.
    std::string echoed = bad == "%2Fetc%2Fpasswd" ? "/etc/passwd" : bad;
    EXPECT_EQ(refused.body,
              fmt::format(R"({{"code":"changes.path_outside_tree","error":"that path is not inside the working tree",)"
                          R"("params":{{"path":"{}"}}}})",
                          echoed) +
                  "\n");
  }
  EXPECT_EQ(call("GET", "/changes/diff").status, 400);
}

TEST_F(ChangeRoutesTest, AFolderOutsideAnyRepository) {
  makeHub(a_);
  EXPECT_EQ(call("GET", "/changes").body, R"({"repo":false,"changes":[]})"
                                          "\n");
}

}  // namespace
}  // namespace qm::serve
