/*
 * Checks the built-in skills at three levels: the records builtinSkills returns, the two functions
 * that pick code graph tools and add them to a skill, and a store that merges built-ins with skill
 * files on disk. The first two tests work on plain values and look records up with find. The store
 * test uses a fixture that supplies options and catches warnings in a stream; it writes skill
 * files, then reads names back to see which scope won.
 */
#include "skill/builtin.h"

#include <sstream>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "skill/store.h"
#include "skill/fixtures_test.h"
#include "testing/temp_dir.h"
#include "tool/fake_tool_test.h"
#include "tool/registry.h"

namespace qm::skill {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;
using testfix::namesOf;
using testfix::skillFile;


// The pointer points into the caller's vector, so it lasts only while that vector lives and does
// not reallocate. An unknown name gives nullptr, which the table test asserts on before it reads a
// field.
const Skill* find(const std::vector<Skill>& skills, std::string_view name) {
  for (const auto& s : skills)
    if (s.Name == name) return &s;
  return nullptr;
}

TEST(BuiltinSkills, TheTableAndTheGuide) {
  auto skills = builtinSkills();
  // The order is part of the check: the indexes 1 (explore) and 7 (quillmot-guide) used further
  // down depend on it.
  EXPECT_EQ(namesOf(skills), (std::vector<std::string>{"init", "explore", "research", "install-capability", "review",
                                                       "security-review", "test", "quillmot-guide"}));
  struct Row {
    std::string_view name, runAs;
    bool readOnly;
    size_t tools;
  };
  // The guide is not a row here because its path differs from the plain "(builtin)" expected of
  // these seven; it is checked on its own below.
  for (const Row& r : {Row{"init", "inline", false, 0}, Row{"explore", "subagent", false, 5},
                       Row{"research", "subagent", false, 6}, Row{"install-capability", "inline", false, 0},
                       Row{"review", "subagent", true, 7}, Row{"security-review", "subagent", true, 7},
                       Row{"test", "inline", false, 0}}) {
    const Skill* s = find(skills, r.name);
    ASSERT_TRUE(s) << r.name;
    EXPECT_EQ(s->RunAs, r.runAs) << r.name;
    EXPECT_EQ(s->ReadOnly, r.readOnly) << r.name;
    EXPECT_EQ(s->AllowedTools.size(), r.tools) << r.name;
    EXPECT_EQ(s->Scope, "builtin");
    EXPECT_EQ(s->Path, "(builtin)");
    EXPECT_EQ(s->AutoUse, "suggest");
    EXPECT_FALSE(s->Triggers.empty());
    // Bodies are real playbooks of one to four thousand characters.
    EXPECT_GE(s->Body.size(), 1000u) << r.name;
    EXPECT_LE(s->Body.size(), 4000u) << r.name;
  }
  EXPECT_EQ(find(skills, "review")->Triggers.front(), "review changes");
  EXPECT_NE(find(skills, "review")->Body.find("blocking issues, do not ship"), std::string::npos);
  EXPECT_NE(find(skills, "test")->Body.find("▸"), std::string::npos);

  const Skill* guide = find(skills, "quillmot-guide");
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->Scope, "builtin");
  EXPECT_EQ(guide->RunAs, "inline");
  EXPECT_EQ(guide->Path, "(builtin:quillmot-guide/SKILL.md)");
  EXPECT_TRUE(guide->Body.starts_with("# Quillmot self-diagnostics guide"));
  EXPECT_FALSE(guide->Description.empty());

  // Every call builds afresh: changing one copy leaves the next untouched.
  skills[1].AllowedTools.push_back("bash");
  // Index 7 is the guide, so the fresh-copy check covers a record from the embedded Markdown as
  // well as one from the table.
  skills[7].Body = "changed";
  auto again = builtinSkills();
  EXPECT_EQ(again[1].AllowedTools.size(), 5u);
  EXPECT_NE(again[7].Body, "changed");
}

TEST(BuiltinSkills, CodeGraphTools) {
  // A null registry is valid input and gives an empty list.
  EXPECT_TRUE(CodeGraphReadTools(nullptr).empty());
  tool::Registry reg;
  reg.Add(std::make_shared<tool::FakeTool>("mcp__codegraph__callers"));
  reg.Add(std::make_shared<tool::FakeTool>("codegraph_impact"));
  reg.Add(std::make_shared<tool::FakeTool>("codegraph_write", "{}", "writes", false));
  reg.Add(std::make_shared<tool::FakeTool>("grep"));
  // Two of the four tools come back: grep has no code graph name, and codegraph_write is the one
  // built with false as its last argument. The result is in lexical order, although the mcp__ tool
  // was added first.
  const auto names = CodeGraphReadTools(&reg);
  EXPECT_EQ(names, (std::vector<std::string>{"codegraph_impact", "mcp__codegraph__callers"}));

  auto skills = builtinSkills();
  // A copy, since find returns a pointer to const and the list is about to be changed.
  Skill review = *find(skills, "review");
  review.AllowedTools.push_back("codegraph_impact");
  // The list mixes a name with a leading blank, one the skill already has, an empty one and a
  // repeat. Names are trimmed before they are compared, so only mcp__codegraph__callers is new.
  Skill once = WithCodeGraphTools(review, {" mcp__codegraph__callers", "codegraph_impact", "", "codegraph_impact"});
  EXPECT_EQ(once.AllowedTools.size(), 9u);  // seven, the one already there, one added
  EXPECT_EQ(once.AllowedTools.back(), "mcp__codegraph__callers");
  // Adding the same tools again must change neither the list nor the body, so the paragraph about
  // the tools is not appended twice.
  Skill twice = WithCodeGraphTools(once, names);
  EXPECT_EQ(twice.AllowedTools, once.AllowedTools);
  EXPECT_EQ(twice.Body, once.Body);
  EXPECT_NE(once.Body.find("Optional installed code graph MCP tools"), std::string::npos);

  // Unchanged: inline built-ins, an empty list, and a user skill of a built-in's name.
  for (const Skill& s : {*find(skills, "init"), *find(skills, "test")}) {
    EXPECT_EQ(WithCodeGraphTools(s, names).Body, s.Body) << s.Name;
  }
  // A list holding only blanks counts as empty, so explore keeps its five tools.
  EXPECT_EQ(WithCodeGraphTools(*find(skills, "explore"), {" "}).AllowedTools.size(), 5u);
  Skill mine = *find(skills, "explore");
  // Scope decides here, not the name: the same record stops being extended once it is no longer
  // "builtin".
  mine.Scope = "project";
  EXPECT_EQ(WithCodeGraphTools(mine, names).AllowedTools, mine.AllowedTools);
}

class BuiltinStoreTest : public config::testenv::ConfigEnvTest {
 protected:
  Options opts() {
    Options o;
    o.ProjectRoot = (dir() / "ws").string();
    // The options hold a pointer to the fixture's stream, which outlives the stores made inside
    // the test.
    o.Stderr = &warnings_;
    return o;
  }
  std::ostringstream warnings_;
};

TEST_F(BuiltinStoreTest, UserSkillsOverrideBuiltinsAndDisabledNamesRemoveThem) {
  WriteFile(quillmotHome() / "skills" / "explore" / "SKILL.md", "---\ndescription: my explore\n---\nmine\n");
  const fs::path guide = dir() / "ws" / ".quillmot" / "skills" / "quillmot-guide.md";
  WriteFile(guide, "---\ndescription: project guide\n---\nours\n");
  auto store = New(opts());
  EXPECT_EQ(store->Read("explore")->Scope, "global");
  // The built-in explore runs as a subagent. The user's file says nothing about that and reads as
  // inline, so an override replaces the whole record and inherits no field from the built-in.
  EXPECT_EQ(store->Read("explore")->RunAs, "inline");
  EXPECT_EQ(store->Read("quillmot-guide")->Scope, "project");
  EXPECT_EQ(store->Read("init")->Scope, "builtin");
  // The same store sees the deletion at its next Read, and the built-in guide shows through again.
  fs::remove(guide);
  EXPECT_EQ(store->Read("quillmot-guide")->Scope, "builtin");

  Options o = opts();
  // Disabled names match whatever their case: "TEST" removes test.
  o.DisabledSkills = {"Quillmot-Guide", "TEST"};
  auto disabled = New(o);
  EXPECT_FALSE(disabled->Read("quillmot-guide"));
  EXPECT_FALSE(disabled->Read("test"));
  EXPECT_TRUE(disabled->Read("init"));
  o.DisableBuiltins = true;
  // With built-ins off and the project guide deleted, the global explore file is the one skill
  // left.
  EXPECT_EQ(namesOf(New(o)->List()), (std::vector<std::string>{"explore"}));
}

}  // namespace
}  // namespace qm::skill
