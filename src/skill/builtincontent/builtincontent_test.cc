/*
 * Checks the embedded skill set as it ships, then the parser and the walk on small made-up files.
 * The made-up cases cover names taken from the folder, Windows line ends with a byte-order mark,
 * and a file without a name that ends the walk.
 */
#include "skill/builtincontent/builtincontent.h"

#include <gtest/gtest.h>

namespace qm::skill::builtincontent {
namespace {

TEST(EmbeddedSkills, TheSetHoldsTheGuide) {
  auto [all, err] = All();
  ASSERT_FALSE(err) << err.Message();
  // The count is exact, so embedding another skill means changing this line.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "quillmot-guide");
  EXPECT_EQ(all[0].Path, "quillmot-guide/SKILL.md");
  EXPECT_EQ(all[0].RunAs, "inline");
  EXPECT_FALSE(all[0].Description.empty());
  EXPECT_EQ(all[0].Frontmatter.at("name"), "quillmot-guide");
  auto loaded = loadSkill("quillmot-guide/SKILL.md");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Body, all[0].Body);
  EXPECT_FALSE(loadSkill("nope/SKILL.md"));
}

TEST(EmbeddedSkills, NamesFallBackToTheFolderAndAMissingOneStopsTheWalk) {
  struct Case {
    std::string_view path, text, name, err;
  };
  for (const Case& c : {
           Case{"a/b/SKILL.md", "\xEF\xBB\xBF---\r\nRunAs: subagent\r\n---\r\n body \r\n", "b", ""},
           Case{"a/b/SKILL.md", "---\nname: ' x '\n---\n", "x", ""},
           Case{"SKILL.md", "no header", "", "embedded skill SKILL.md: missing name"},
           Case{"./SKILL.md", "---\ndescription: d\n---\n", "", "embedded skill ./SKILL.md: missing name"},
       }) {
    auto md = ParseSkillMarkdown(c.path, c.text);
    // An empty err marks a case that must parse; otherwise the message must match in full.
    if (c.err.empty()) {
      ASSERT_TRUE(md) << c.path;
      EXPECT_EQ(md->Name, c.name);
    } else {
      ASSERT_FALSE(md) << c.path;
      EXPECT_EQ(md.error().Message(), c.err);
    }
  }
  auto crlf = ParseSkillMarkdown("a/b/SKILL.md", "\xEF\xBB\xBF---\r\nRunAs: subagent\r\n---\r\n body \r\n");
  // The header spells the key "RunAs" while the parser looks up "runas", so this also pins that
  // keys are folded to lower case.
  EXPECT_EQ(crlf->RunAs, "subagent");
  EXPECT_EQ(crlf->Body, "body");

  // Lexical order; the walk stops at the first failure with what came before it.
  auto [some, err] = allOf({{"z/SKILL.md", "---\nname: z\n---\n"},
                            {"SKILL.md", "nameless"},
                            {"a/skill.md", "---\nname: a\n---\n"},
                            {"a/notes.md", "ignored"}});
  EXPECT_EQ(err.Message(), "embedded skill SKILL.md: missing name");
  // "SKILL.md" sorts first and fails at once, so even the valid "a/skill.md" is never reached.
  EXPECT_TRUE(some.empty());
  auto [ok, none] = allOf({{"z/SKILL.md", "---\nname: z\n---\n"}, {"a/skill.md", ""}, {"a/notes.md", "x"}});
  EXPECT_FALSE(none);
  ASSERT_EQ(ok.size(), 2u);
  // The empty "a/skill.md" still succeeds: its name comes from the folder.
  EXPECT_EQ(ok[0].Name, "a");
  EXPECT_EQ(ok[1].Name, "z");
}

}  // namespace
}  // namespace qm::skill::builtincontent
