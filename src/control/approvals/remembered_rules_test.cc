/*
 * Runs the remembered rules against real files inside the fixture's own directory. One test
 * follows a single workspace through saving, covering and replacing rules and checks the file's
 * mode; the other feeds in a malformed rule and a truncated file and checks that both are reported
 * and the file is left alone.
 */
#include "control/approvals/remembered_rules.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/test_env.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;

class RememberedRules : public config::testenv::ConfigEnvTest {
 protected:
  // The workspace folder is created before the tests ask for its rules path.
  RememberedRules() : ws_(dir() / "ws") { fs::create_directories(ws_); }
  std::string ws() const { return ws_.string(); }
  std::vector<std::string> load() {
    auto r = LoadRememberedRules(ws());
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(std::vector<std::string>{});
  }

 private:
  fs::path ws_;
};

TEST_F(RememberedRules, SavedPerUserAndWorkspaceAndCovered) {
  std::string path = rememberedRulesPath(ws());
  ASSERT_FALSE(path.empty());
  // Position 0 means the path begins with the test directory, so the test writes nothing to the
  // real state folder.
  EXPECT_EQ(path.rfind(dir().string(), 0), 0u) << path;
  EXPECT_EQ(fs::path(path).filename().string().find(':'), std::string::npos);
  auto other = dir() / "other";
  fs::create_directories(other);
  EXPECT_NE(rememberedRulesPath(other.string()), path);
  EXPECT_TRUE(load().empty());

  // The blanks around the rule check that it is trimmed before it is stored.
  auto saved = rememberPermissionRule(ws(), " Bash(go test:*) ");
  EXPECT_FALSE(saved.Err) << saved.Err.Message();
  EXPECT_TRUE(saved.Saved);
  EXPECT_EQ(saved.Path, path);
  EXPECT_EQ(saved.Rule, "Bash(go test:*)");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto covered = rememberPermissionRule(ws(), "Bash=go test ./...");
  EXPECT_FALSE(covered.Saved);
  EXPECT_EQ(covered.CoveredBy, "Bash(go test:*)");
  EXPECT_TRUE(rememberPermissionRule(ws(), "Edit").Saved);
  EXPECT_EQ(load(), (std::vector<std::string>{"Bash(go test:*)", "Edit"}));

  // A broader rule replaces the ones it covers.
  EXPECT_TRUE(rememberPermissionRule(ws(), "Bash").Saved);
  // Survivors keep their order and the new rule is appended: "Bash" removes "Bash(go test:*)",
  // "Edit" stays, and "Bash" comes last.
  EXPECT_EQ(load(), (std::vector<std::string>{"Edit", "Bash"}));
  EXPECT_TRUE(LoadRememberedRules(other.string()).value().empty());
  EXPECT_FALSE(fs::exists(fs::path(ws()) / "quillmot.toml"));
}

TEST_F(RememberedRules, BadInputIsReportedAndNothingIsLost) {
  auto bad = rememberPermissionRule(ws(), "(x)");
  EXPECT_TRUE(bad.Err);
  EXPECT_FALSE(bad.Saved);

  std::string path = rememberedRulesPath(ws());
  fs::create_directories(fs::path(path).parent_path());
  // The closing brackets are missing, so the parse fails, and the save after it has to fail as
  // well.
  std::ofstream(path) << "{\"version\":1,\"allow\":[\"Bash\"";  // cut short
  EXPECT_FALSE(LoadRememberedRules(ws()).has_value());
  auto r = rememberPermissionRule(ws(), "Edit");
  EXPECT_TRUE(r.Err);
  EXPECT_FALSE(r.Saved);
  // Compared as raw text, since the file cannot be parsed.
  std::ifstream in(path);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "{\"version\":1,\"allow\":[\"Bash\"");
}

}  // namespace
}  // namespace qm::control
