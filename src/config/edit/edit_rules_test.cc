// Permission-rule and skill edits of a configuration in memory.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/edit/edit_boundary.h"
#include "config/edit/edit_skills.h"
#include "config/test_env.h"
#include "text/strings.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;

// The list name is matched after trimming and without case, while the rule is trimmed and then
// kept exactly as typed. One Config is carried through the whole test, so each step starts from
// what the earlier ones stored.
TEST(PermissionRules, AddAndRemove) {
  Config c = Default();
  ASSERT_TRUE(AddPermissionRule(c, " Allow ", "  Bash(git status)  "));
  EXPECT_EQ(c.Permissions.Allow, (std::vector<std::string>{"Bash(git status)"}));
  ASSERT_TRUE(AddPermissionRule(c, "allow", "Bash(git status)"));
  EXPECT_EQ(c.Permissions.Allow.size(), 1u) << "an exact repeat adds nothing";
  ASSERT_TRUE(AddPermissionRule(c, "deny", "Write=/etc/passwd"));
  EXPECT_EQ(c.Permissions.Deny, (std::vector<std::string>{"Write=/etc/passwd"}));

  const Config before = c;
  // The last two inputs have text in brackets but no tool name in front of it, which is refused
  // just like a blank rule.
  for (const std::string& bad : {std::string(""), std::string("   "), std::string("(x)"), std::string(" (git *) ")}) {
    auto r = AddPermissionRule(c, "ask", bad);
    ASSERT_FALSE(r) << bad;
    // The message quotes the trimmed rule, so " (git *) " is reported as "(git *)".
    EXPECT_EQ(r.error().Message(), "invalid permission rule \"" + text::Trimmed(bad) +
                                       "\" (want \"ToolName\" or \"ToolName(glob)\")");
  }
  EXPECT_TRUE(c.Permissions.Ask.empty()) << "nothing added";
  // Both arguments are wrong here, so the message shows which check ran first. It quotes the list
  // name with its blanks and capitals.
  auto list = AddPermissionRule(c, " Maybe ", "(x)");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), R"(unknown permission list " Maybe " (want allow|ask|deny))")
      << "the list is checked before the rule";

  // The outer result says whether the call was accepted, the inner bool whether a rule went away.
  // "ALLOW" still names the list, but "bash" is not "Bash", so this is a success holding false.
  auto removed = RemovePermissionRule(c, "ALLOW", "bash(git status)");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed) << "rules compare exactly";
  removed = RemovePermissionRule(c, "allow", " Bash(git status) ");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(c.Permissions.Allow.empty());
  // This tests the outer result: "never" names no list, so the call is an error and not a success
  // holding false.
  EXPECT_FALSE(RemovePermissionRule(c, "never", "x"));

  EXPECT_TRUE(SetPermissionMode(c, " Deny "));
  EXPECT_EQ(c.Permissions.Mode, "deny");
  // A blank mode is refused and does not reset the setting, so "deny" from the step above stays.
  auto mode = SetPermissionMode(c, "");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(), R"(permission mode "": must be ask|allow|deny)");
  EXPECT_EQ(c.Permissions.Mode, "deny");
}

class SkillEditTest : public testenv::ConfigEnvTest {};

TEST_F(SkillEditTest, FoldersCompareByTheirKey) {
  const fs::path skills = home() / "Skills";
  fs::create_directories(skills);
  Config c = Default();

  // Windows keys fold case: "~/skills" and "<HOME>/SKILLS" are one folder.
  c.Skills.Paths = {(home() / "SKILLS").string()};
  // The blanks and the closing slash check that a stored entry is reduced to its key too, and not
  // only the argument.
  c.Skills.ExcludedPaths = {" " + skills.string() + "/ "};
  ASSERT_TRUE(AddSkillPath(c, " ~/skills ", path::PathStyle::Windows));
  EXPECT_EQ(c.Skills.Paths, (std::vector<std::string>{(home() / "SKILLS").string()}));
  EXPECT_TRUE(c.Skills.ExcludedPaths.empty()) << "the matching exclusion is removed all the same";

  // Here two spellings are two folders.
  Config posix = Default();
  // No style is passed from here on, so the host's style decides. Two entries result where that
  // style keeps case in its keys.
  posix.Skills.Paths = {(home() / "SKILLS").string()};
  ASSERT_TRUE(AddSkillPath(posix, "~/skills"));
  EXPECT_EQ(posix.Skills.Paths.size(), 2u);
  EXPECT_EQ(posix.Skills.Paths[1], "~/skills") << "stored as written";

  // A folder excluded under another spelling is restored and added.
  Config ex = Default();
  // The ".." cancels "x", so this spelling has the same key as "~/Skills".
  ex.Skills.ExcludedPaths = {(home() / "x" / ".." / "Skills").string()};
  ASSERT_TRUE(AddSkillPath(ex, "~/Skills"));
  EXPECT_TRUE(ex.Skills.ExcludedPaths.empty());
  EXPECT_EQ(ex.Skills.Paths, (std::vector<std::string>{"~/Skills"}));

  ASSERT_TRUE(ExcludeSkillPath(ex, skills.string()));
  // The closing slash makes no new key, so the first spelling stays as the only exclusion.
  ASSERT_TRUE(ExcludeSkillPath(ex, "~/Skills/"));
  EXPECT_EQ(ex.Skills.ExcludedPaths, (std::vector<std::string>{skills.string()}));
  EXPECT_EQ(ex.Skills.Paths.size(), 1u) << "excluding leaves the folder listed";
  ASSERT_TRUE(SetSkillPathEnabled(ex, "~/Skills", true));
  EXPECT_TRUE(ex.Skills.ExcludedPaths.empty());
  // Disabling stores "~/Skills", and the restore below lifts it through the absolute spelling.
  ASSERT_TRUE(SetSkillPathEnabled(ex, "~/Skills", false));
  ASSERT_TRUE(RestoreSkillPath(ex, skills.string()));
  EXPECT_TRUE(ex.Skills.ExcludedPaths.empty());

  auto gone = RemoveSkillPath(ex, skills.string() + "/.");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(ex.Skills.Paths.empty());
  // Removing a folder that is no longer listed succeeds with false; only a blank path is an error.
  gone = RemoveSkillPath(ex, skills.string());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  for (auto r : {AddSkillPath(ex, " "), ExcludeSkillPath(ex, ""), RestoreSkillPath(ex, "\t"),
                 SetSkillPathEnabled(ex, "", true)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "skill path: empty path");
  }
  // Checked apart from the loop because it returns Result<bool>, which cannot share a list with
  // Result<>.
  EXPECT_EQ(RemoveSkillPath(ex, "").error().Message(), "skill path: empty path");
}

TEST_F(SkillEditTest, UnsetVariableExpandsToNothing) {
  env().Unset("QM_SKILL_UNSET");
  EXPECT_EQ(CanonicalSkillPath("${QM_SKILL_UNSET}/team-skills"), "/team-skills");
}

TEST_F(SkillEditTest, DisabledSkillsByName) {
  Config c = Default();
  // Cleaning leaves only "lint": " " is blank, "LINT" repeats it under the same key and "-bad"
  // starts with a dash.
  c.Skills.DisabledSkills = {" ", "lint", "LINT", "-bad"};
  ASSERT_TRUE(SetSkillEnabled(c, " Review ", false));
  EXPECT_EQ(c.Skills.DisabledSkills, (std::vector<std::string>{"lint", "Review"}))
      << "blank, invalid and repeated names leave";
  ASSERT_TRUE(SetSkillEnabled(c, "review", true));
  EXPECT_EQ(c.Skills.DisabledSkills, (std::vector<std::string>{"lint"}));
  // One name breaks the rule for the first character, the other is one character over the limit of
  // 64.
  for (const std::string& bad : {std::string("-x"), std::string(65, 'a')}) {
    auto r = SetSkillEnabled(c, bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              "skill name \"" + bad + "\": use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric");
  }
  SetSkillImplicitInvocation(c, false);
  EXPECT_TRUE(c.Skills.DisableImplicitInvocation);
  SetSkillImplicitInvocation(c, true);
  EXPECT_FALSE(c.Skills.DisableImplicitInvocation);
}

}  // namespace
}  // namespace qm::config
