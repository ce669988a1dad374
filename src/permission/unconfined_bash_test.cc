#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  // The user's settings, bash run outside the sandbox.
  Policy policy(const char* mode = "ask", std::vector<std::string> allow = {}) const {
    return New(mode, allow, {}, {}).WithUnconfinedBash(std::make_shared<BashScope>(ws_.string(), Roots{ws_.string()}));
  }
  // The same under a gate whose tool approval mode ("auto") falls back to allow.
  Policy gated(const char* mode = "ask", std::vector<std::string> allow = {}) const {
    Policy p = policy(mode, std::move(allow));
    p.Mode = D::Allow;
    return p;
  }
  void git(const std::string& args) const {
    ASSERT_EQ(std::system(("git " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
  using Roots = std::vector<std::string>;
  qm::testing::TempDir tmp_;
  fs::path ws_ = tmp_.Path() / "ws";
  fs::path outside_ = tmp_.Path() / "outside";
};

// Outside the sandbox a gate's allow fallback covers what reads or stays inside;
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
  const Policy p = gated();
  for (const auto& c : cases) EXPECT_EQ(p.Decide("bash", false, commandArgs(c.cmd)), c.want) << c.cmd;
}

// The scope matters only to a gate's allow fallback: an allow rule the user
// wrote still allows, "ask" still asks, and a confined run keeps the fallback.
TEST_F(UnconfinedBash, RulesAndOtherModesKeepTheirAnswers) {
  EXPECT_EQ(gated("ask", {"Bash(npm install:*)"}).Decide("bash", false, commandArgs("npm install")), D::Allow);
  EXPECT_EQ(policy("ask").Decide("bash", false, commandArgs("cp src/a src/b")), D::Ask);
  EXPECT_EQ(policy("deny").Decide("bash", false, commandArgs("npm install")), D::Deny);
  Policy confined = New("ask", {}, {}, {});
  confined.Mode = D::Allow;
  EXPECT_EQ(confined.Decide("bash", false, commandArgs("npm install")), D::Allow);
  EXPECT_EQ(gated().WithAllowDynamicBashFallback(true).Decide("bash", false, commandArgs("eval make")), D::Ask);
}

// The user's own mode "allow" is what they chose for writing commands, in
// the sandbox or out of it; with their allow rules it is never narrowed, and
// a static command a bare rule names is allowed in every mode.
TEST_F(UnconfinedBash, TheUsersOwnAllowModeAndRulesHold) {
  for (const Policy& p : {policy("allow", {"bash"}), gated("allow", {"bash"})}) {
    for (const char* cmd : {"echo x >> notes.txt", "npm install",
                            "cp src/a "
                            "/elsewhere/a",
                            "make"})
      EXPECT_EQ(p.Decide("bash", false, commandArgs(cmd)), D::Allow) << cmd;
    EXPECT_EQ(p.Decide("bash", false, commandArgs("eval make")), D::Ask) << "dynamic bash needs its own opt-in";
    EXPECT_EQ(p.WithAllowDynamicBashFallback(true).Decide("bash", false, commandArgs("eval make")), D::Allow);
  }
  for (const Policy& p : {policy("ask", {"bash"}), gated("ask", {"bash"})}) {
    EXPECT_EQ(p.Decide("bash", false, commandArgs("npm install")), D::Allow);
    EXPECT_EQ(p.Decide("bash", false, commandArgs("touch /elsewhere/x")), D::Allow);
  }
  EXPECT_EQ(policy("ask", {"bash"}).Decide("bash", false, commandArgs("echo x >> notes.txt")), D::Ask)
      << "a bare rule does not cover a redirection";
}

// Relative operands after cd or pushd are taken from where the command may
// have gone; a folder that is not known is inside nowhere.
TEST_F(UnconfinedBash, CdMovesWhereRelativeOperandsLand) {
  const std::string away = outside_.string();
  const std::string inWs = (ws_ / "x").string();
  const std::vector<std::pair<std::string, D>> cases = {
      {"cd " + away + " && touch x", D::Ask},
      {"cd " + away + "; mkdir d", D::Ask},
      {"cd " + away + " || touch x", D::Ask},
      {"cd " + away + " && cp " + inWs + " y", D::Ask},
      {"cd -P " + away + " && touch x", D::Ask},
      {"pushd " + away + " && mkdir d", D::Ask},
      {"cd .. && touch x", D::Ask},
      {"cd out && touch x", D::Ask},  // a link out
      {"cd && touch x", D::Ask},
      {"cd - && touch x", D::Ask},
      {"cd ~ && touch x", D::Ask},
      {"popd && touch x", D::Ask},
      {"cd $D && touch x", D::Ask},
      {"cd src && touch x", D::Allow},
      {"cd src && cd .. && touch x", D::Ask},  // it may be in any folder it went through
      {"cd src/ && mkdir -p a/b", D::Allow},
      {"cd " + away + " && touch " + inWs, D::Allow},
      {"cd " + away + " && cat y", D::Allow},
  };
  const Policy p = gated();
  for (const auto& [cmd, want] : cases) EXPECT_EQ(p.Decide("bash", false, commandArgs(cmd)), want) << cmd;
}

// A git command in a repository whose configuration names a program (a
// filter, a textconv, a monitor, a helper) would start it: outside the
// sandbox it is no reader and no known-safe change, and asks.
TEST_F(UnconfinedBash, GitInARepositoryThatConfiguresAProgramAsks) {
  const fs::path plain = ws_ / "plain", filtered = ws_ / "filtered", bare = ws_ / "bare", sub = ws_ / "super";
  git("init -q " + plain.string());
  git("init -q " + filtered.string());
  git("-C " + filtered.string() + " config filter.x.clean 'touch " + (outside_ / "ran").string() + "'");
  git("init -q --bare " + bare.string());
  git("-C " + bare.string() + " config core.fsmonitor " + (outside_ / "fsm.sh").string());
  git("init -q " + sub.string());
  std::ofstream(sub / ".gitmodules") << "[submodule \"m\"]\n\tpath = m\n\turl = ./m\n";
  for (const auto& [name, conf] : std::vector<std::pair<std::string, std::string>>{{"textconv", "diff.t.textconv"},
                                                                                   {"helper", "credential.helper"},
                                                                                   {"hooks", "core.hooksPath"},
                                                                                   {"ssh", "core.sshCommand"},
                                                                                   {"include", "include.path"}}) {
    git("init -q " + (ws_ / name).string());
    git("-C " + (ws_ / name).string() + " config " + conf + " ./prog");
  }
  struct Case {
    std::string cmd;
    D ask_mode, auto_mode;
  };
  const std::vector<Case> cases = {
      {"cd plain && git status", D::Allow, D::Allow},
      {"git -C plain status", D::Ask, D::Allow},
      {"cd filtered && git status", D::Ask, D::Ask},
      {"cd filtered && git diff", D::Ask, D::Ask},
      {"cd filtered/ && git log -p", D::Ask, D::Ask},
      {"git -C filtered status", D::Ask, D::Ask},
      {"git -C filtered add -A", D::Ask, D::Ask},
      {"git --git-dir=filtered/.git log", D::Ask, D::Ask},
      {"git -C bare status", D::Ask, D::Ask},
      {"cd super && git status", D::Ask, D::Ask},
      {"cd textconv && git show", D::Ask, D::Ask},
      {"cd helper && git status", D::Ask, D::Ask},
      {"cd hooks && git status", D::Ask, D::Ask},
      {"cd ssh && git status", D::Ask, D::Ask},
      {"cd include && git status", D::Ask, D::Ask},
      {"cd $R && git status", D::Ask, D::Ask},
      {"cd filtered && for f in a; do git status; done", D::Ask, D::Ask},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy("ask").Decide("bash", false, commandArgs(c.cmd)), c.ask_mode) << c.cmd;
    EXPECT_EQ(gated("ask").Decide("bash", false, commandArgs(c.cmd)), c.auto_mode) << c.cmd;
  }
  // In the sandbox the program would run confined, so git reads as before.
  EXPECT_EQ(New("ask", {}, {}, {}).Decide("bash", false, commandArgs("cd filtered && git status")), D::Allow);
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
  EXPECT_FALSE(scope.Inside(".git/hooks/pre-commit"));
  EXPECT_FALSE(scope.Inside("src/.git"));
}

}  // namespace
}  // namespace qm::permission
