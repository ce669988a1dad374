/*
 * Checks the naming, lookup and rendering rules of skills on records built in memory, so no skill
 * folder is read. The helper fills just the three fields that a slash name is made from; the
 * render test sets the remaining ones itself.
 */
#include "skill/skill.h"

#include <gtest/gtest.h>

namespace qm::skill {
namespace {

Skill make(std::string name, std::string plugin = "", std::string prefix = "") {
  Skill s;
  s.Name = std::move(name);
  s.Plugin = std::move(plugin);
  s.SlashPrefix = std::move(prefix);
  return s;
}

TEST(SkillNames, ValidAndSlash) {
  EXPECT_TRUE(IsValidName("a"));
  EXPECT_TRUE(IsValidName("lint.v2_x-y"));
  EXPECT_FALSE(IsValidName(""));
  EXPECT_FALSE(IsValidName(".hidden"));
  EXPECT_FALSE(IsValidName("_x"));
  // The length limit is inclusive: 64 characters pass and 65 fail.
  EXPECT_FALSE(IsValidName(std::string(65, 'a')));
  EXPECT_TRUE(IsValidName(std::string(64, 'a')));
  EXPECT_EQ(make("lint").SlashName(), "lint");
  EXPECT_EQ(make("lint", " pkg ").SlashName(), "pkg:lint");
  // A prefix takes the plugin's place in front of the name instead of being added to it.
  EXPECT_EQ(make("lint", "pkg", "pkg:agent").SlashName(), "pkg:agent:lint");
}

TEST(SkillNames, Resolution) {
  std::vector<Skill> skills = {make("lint", "pkg"), make("lint"),      make("deploy", "a"),
                               make("deploy", "b"), make("only", "p"), make("only", "p", "p:agent")};
  EXPECT_EQ(ResolveSlashSkill(skills, " /pkg:lint ")->Plugin, "pkg");
  EXPECT_EQ(ResolveSlashSkill(skills, "lint")->Plugin, "");  // the exact slash name wins
  // A bare name whose matches all come from one plugin resolves to the first.
  EXPECT_EQ(ResolveSlashSkill({make("fmt", "pkg")}, "fmt")->Plugin, "pkg");
  EXPECT_FALSE(ResolveSlashSkill(skills, "deploy"));  // two plugins: ambiguous
  // Both matches belong to plugin p, so the name is not ambiguous and the first in list order, the
  // one without a prefix, is taken.
  EXPECT_EQ(ResolveSlashSkill(skills, "only")->SlashPrefix, "");
  EXPECT_FALSE(ResolveSlashSkill(skills, "/"));
  // An unknown qualifier does not fall back to the bare lint.
  EXPECT_FALSE(ResolveSlashSkill(skills, "x:lint"));
  auto visible = VisibleSlashSkills(skills);
  std::vector<std::string> names;
  for (const auto& s : visible) names.push_back(s.SlashName());
  EXPECT_EQ(names, (std::vector<std::string>{"a:deploy", "b:deploy", "lint", "p:agent:only", "p:only", "pkg:lint"}));
}

TEST(SkillRender, Pieces) {
  Skill s = make("review");
  s.Scope = "builtin";
  s.Path = "(builtin)";
  s.Body = "Do it.";
  EXPECT_EQ(Render("", s), "# Skill: review\n(scope: builtin · (builtin))\n\nDo it.");
  s.Description = "Reviews";
  EXPECT_EQ(Render("x y", s), "# Skill: review\n> Reviews\n(scope: builtin · (builtin))\n\nDo it.\n\nArguments: x y");
}

}  // namespace
}  // namespace qm::skill
