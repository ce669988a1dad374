// Where `quillmot serve` lets a data root go: never into a folder the server
// has open as a workspace, whether or not that folder holds a repository or
// a project file.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using nlohmann::json;

class StoragePlan : public ServeFixture {
 protected:
  void SetUp() override { writeHome(); }
  json plan(const fs::path& dir) {
    return bodyOf(call(port_, "POST", "/storage/plan", json({{"root", "cache"}, {"dir", dir.string()}}).dump()));
  }
  static std::string firstRefusal(const json& p) {
    return p.contains("refusals") && !p["refusals"].empty() ? p["refusals"][0].value("code", "") : "";
  }
};

TEST_F(StoragePlan, TheOpenWorkspaceIsAWorkspaceWithoutGitOrAProjectFile) {
  fs::remove_all(ws_ / ".git");
  start();
  for (const fs::path& dir : {ws_, ws_ / "data", ws_ / "deeper" / "data"}) {
    SCOPED_TRACE(dir.string());
    const json p = plan(dir);
    EXPECT_FALSE(p.value("ok", true)) << p.dump();
    EXPECT_EQ(firstRefusal(p), "target.in_workspace") << p.dump();
    EXPECT_NE(p.dump().find(ws_.string()), std::string::npos) << p.dump();
  }
  // A folder beside it is no workspace.
  const json beside = plan(tmp_.Path() / "elsewhere");
  EXPECT_NE(firstRefusal(beside), "target.in_workspace") << beside.dump();
}

}  // namespace
}  // namespace qm::servetest
