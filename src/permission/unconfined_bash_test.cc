#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "permission/gate.h"
#include "permission/policy.h"
#include "testing/temp_dir.h"

namespace qm::permission {
namespace {

namespace fs = std::filesystem;
using D = Decision;

std::string commandArgs(std::string_view command) { return nlohmann::json{{"command", command}}.dump(); }

// A workspace on disk with a link to a folder outside it.
class UnconfinedBash : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_ / "src");
    fs::create_directories(outside_);
    fs::create_symlink(outside_, ws_ / "out");
  }
  Policy policy(const char* mode = "allow", std::vector<std::string> allow = {}) const {
    return New(mode, allow, {}, {}).WithUnconfinedBash(std::make_shared<BashScope>(ws_.string(), Roots{ws_.string()}));
  }
  using Roots = std::vector<std::string>;
  qm::testing::TempDir tmp_;
  fs::path ws_ = tmp_.Path() / "ws";
  fs::path outside_ = tmp_.Path() / "outside";
};

// Outside the sandbox an allow fallback covers what reads or stays inside;
// everything that writes out, runs the repository's code or starts a
// program the command names asks.
TEST_F(UnconfinedBash, AllowFallbackCoversOnlyKnownSafeCommands) {
  struct Case {
    std::string cmd;
    D want;
  };
  const std::string away = outside_.string();
  const std::vector<Case> cases = {
      {"git status", D::Allow},
      {"ls -la && cat README.md", D::Allow},
      {"mkdir -p build && touch build/x", D::Allow},
      {"cp src/a src/b", D::Allow},
      {"sed -i s/a/b/ src/a", D::Allow},
      {"git commit -m wip", D::Allow},
      {"echo x > " + away + "/f", D::Ask},
      {"echo x > notes.txt", D::Ask},
      {"echo x >> ~/.bashrc_qm", D::Ask},
      {"cp src/a " + away + "/a", D::Ask},
      {"cp src/a out/a", D::Ask},  // through the link
      {"mv src/a ../a", D::Ask},
      {"ln -sf /etc/passwd src/p", D::Ask},
      {"touch " + away + "/t", D::Ask},
      {"mkdir " + away + "/d", D::Ask},
      {"sed -i s/a/b/ " + away + "/f", D::Ask},
      {"sed -n '1e touch x' src/a", D::Ask},
      {"find . -delete", D::Ask},
      {"find . -exec rm {} +", D::Ask},
      {"sort -o " + away + "/s src/a", D::Ask},
      {"uniq src/a " + away + "/u", D::Ask},
      {"cat src/a | tee " + away + "/t", D::Ask},
      {"env ./script.sh", D::Ask},
      {"rg --pre ./pre.sh x", D::Ask},
      {"rg --pre-glob '*.x' x", D::Ask},
      {"date -s 2001-01-01", D::Ask},
      {"git -c core.fsmonitor=./x status", D::Ask},
      {"git --config-env=core.pager=P log", D::Ask},
      {"git --exec-path=. status", D::Ask},
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor GIT_CONFIG_VALUE_0=./x git status", D::Ask},
      {"GIT_DIR=x.git git status", D::Ask},
      {"env GIT_EXEC_PATH=. git status", D::Ask},
      {"cargo check", D::Ask},
      {"cargo build", D::Ask},
      {"npm install", D::Ask},
      {"yarn run build", D::Ask},
      {"go test ./...", D::Ask},
      {"make", D::Ask},
      {"pip install .", D::Ask},
      {"./configure", D::Ask},
  };
  const Policy p = policy();
  for (const auto& c : cases) EXPECT_EQ(p.Decide("bash", false, commandArgs(c.cmd)), c.want) << c.cmd;
}

// The scope matters only to an allow fallback: an allow rule the user wrote
// still allows, "ask" still asks, and a confined run keeps the fallback.
TEST_F(UnconfinedBash, RulesAndOtherModesKeepTheirAnswers) {
  EXPECT_EQ(policy("allow", {"Bash(npm install:*)"}).Decide("bash", false, commandArgs("npm install")), D::Allow);
  EXPECT_EQ(policy("ask").Decide("bash", false, commandArgs("cp src/a src/b")), D::Ask);
  EXPECT_EQ(policy("deny").Decide("bash", false, commandArgs("npm install")), D::Deny);
  EXPECT_EQ(New("allow", {}, {}, {}).Decide("bash", false, commandArgs("npm install")), D::Allow);
  EXPECT_EQ(policy().WithAllowDynamicBashFallback(true).Decide("bash", false, commandArgs("eval make")), D::Ask);
}

TEST_F(UnconfinedBash, ScopeFollowsNoLinkOut) {
  BashScope scope(ws_.string(), {ws_.string()});
  EXPECT_TRUE(scope.Inside("src/new.txt"));
  EXPECT_TRUE(scope.Inside((ws_ / "src" / "a" / "b").string()));
  EXPECT_TRUE(scope.Inside("."));
  EXPECT_FALSE(scope.Inside("out/x"));
  EXPECT_FALSE(scope.Inside("src/../../x"));
  EXPECT_FALSE(scope.Inside("~/x"));
  EXPECT_FALSE(scope.Inside(outside_.string()));
  EXPECT_FALSE(scope.Inside(""));
}

}  // namespace
}  // namespace qm::permission
