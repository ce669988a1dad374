/*
 * The tests drive SkillControl through the two objects it is built from, a skill set and a skill
 * commands object. The first test reads the lists and the stamp out of a stub set whose answers
 * are fixed; the second records what arrives at the commands object and checks what comes back
 * from it. Neither touches skill files.
 */
#include "control/services/skill_control.h"

#include <gtest/gtest.h>

#include "control/turns/fake_services_test.h"
#include "skill/store.h"

namespace qm::control {
namespace {

skill::Skill named(std::string name) {
  skill::Skill s;
  s.Name = std::move(name);
  return s;
}

std::vector<std::string> names(const std::vector<skill::Skill>& skills) {
  std::vector<std::string> out;
  for (const skill::Skill& s : skills) out.push_back(s.Name);
  return out;
}

// Each list holds different names, so a list taken from the wrong method fails the comparison. The
// stamp is a plain field the test can change between two reads.
struct stampedSkills final : SkillCatalog, skill::SlashStamped {
  std::string stamp;
  std::vector<skill::Skill> Enabled() override { return {named("greet")}; }
  std::vector<skill::Skill> Slash() override { return {named("greet"), named("init")}; }
  std::vector<skill::Skill> Disabled() override { return {named("explore")}; }
  std::string Render(std::string_view, const skill::Skill&) override { return {}; }
  std::string SlashStamp() const override { return stamp; }
};

TEST(SkillControlTest, ListsComeFromTheBuiltSetAndTheStampFromASetThatGivesOne) {
  auto stamped = std::make_shared<stampedSkills>();
  stamped->stamp = "7";
  SkillControl skills(stamped, std::make_shared<FakeSkillCommands>());
  EXPECT_EQ(names(skills.Skills()), std::vector<std::string>{"greet"});
  EXPECT_EQ(names(skills.SlashSkills()), (std::vector<std::string>{"greet", "init"}));
  EXPECT_EQ(names(skills.DisabledSkills()), std::vector<std::string>{"explore"});
  EXPECT_EQ(skills.SlashStamp(), "7");
  // The set is shared with the control, so the new value shows that the stamp is asked for on each
  // call and not kept from construction.
  stamped->stamp = "8";
  EXPECT_EQ(skills.SlashStamp(), "8");

  // A set that cannot tell gives no stamp, so no page keeps an answer by it.
  SkillControl plain(std::make_shared<FakeSkills>(), std::make_shared<FakeSkillCommands>());
  EXPECT_EQ(plain.SlashStamp(), "");
}

TEST(SkillControlTest, SwitchesGoToTheSkillCommandsWithNameAndScope) {
  auto commands = std::make_shared<FakeSkillCommands>();
  std::vector<std::string> seen;
  commands->setEnabled = [&](std::string_view name, std::string_view scope, bool on) {
    // Recorded before the outcome is chosen, so the refused switch of "nosuch" appears in the list
    // too, and "Review" must arrive with its capital letter.
    seen.push_back(std::string(name) + "/" + std::string(scope) + (on ? "/on" : "/off"));
    return name == "nosuch" ? Error::New("unknown skill: nosuch") : Error();
  };
  SkillControl skills(std::make_shared<FakeSkills>(), commands);
  EXPECT_FALSE(skills.SetSkillEnabled("Review", "project", false));
  EXPECT_EQ(skills.SetSkillEnabled("nosuch", "global", true).Message(), "unknown skill: nosuch");
  EXPECT_EQ(seen, (std::vector<std::string>{"Review/project/off", "nosuch/global/on"}));
  EXPECT_EQ(skills.CreateSkill("demo", "project", "x").error().Message(), "no writable skill store in this session");
}

}  // namespace
}  // namespace qm::control
