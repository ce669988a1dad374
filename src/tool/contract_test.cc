/*
 * Checks the contract listing of a registry, its JSON form and the sub-agent notice. The first
 * test registers three tools, makes one visible and compares the filtered list with the full one.
 * The second runs a table of texts through the guard, twice each, so that a result which changes
 * on the second pass fails.
 */
#include "tool/contract.h"

#include <gtest/gtest.h>

#include "text/utf8.h"
#include "tool/fake_tool_test.h"
#include "tool/registry.h"

namespace qm::tool {
namespace {

// A tool with a spaced name, unsorted schema keys, a padded description and aliases, so that one
// entry shows what the listing trims, reorders or leaves alone.
class Aliased : public FakeTool, public CapabilityAliased {
 public:
  Aliased() : FakeTool(" spaced ", R"({"type":"object","properties":{"b":{},"a":{}}})", "  Runs things.\n", false) {}
  std::vector<std::string> CapabilityAliases() const override { return {"shell", "sh"}; }
};

TEST(ContractTest, EntriesVisibleAndAll) {
  Registry r;
  r.Add(std::make_shared<FakeTool>("read_file"));
  // The empty schema is deliberate: the entry must still show an object schema with empty
  // properties.
  r.Add(std::make_shared<FakeTool>("bash", "", " Runs bash. "));
  r.Add(std::make_shared<Aliased>());
  // Hides the other two from ContractEntries but not from AllContractEntries.
  r.SetProviderVisibleTools(std::vector<std::string>{"bash"});

  std::vector<ContractEntry> visible = r.ContractEntries();
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0].Name, "bash");
  EXPECT_EQ(visible[0].Description, "Runs bash.");
  EXPECT_EQ(visible[0].Schema, R"({"properties":{},"type":"object"})");
  EXPECT_TRUE(visible[0].ReadOnly);

  std::vector<ContractEntry> all = r.AllContractEntries();
  // A fatal check, since the lines below index the entries. They come back sorted by name and not
  // as registered, and a space sorts before letters, so " spaced " is first.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Name, " spaced ");  // names are not trimmed
  EXPECT_EQ(all[0].Description, "Runs things.");
  EXPECT_EQ(all[0].Schema, R"({"properties":{"a":{},"b":{}},"type":"object"})");
  EXPECT_EQ(all[0].CapabilityAliases, (std::vector<std::string>{"shell", "sh"}));
  EXPECT_EQ(all[1].Name, "bash");
  EXPECT_EQ(all[2].Name, "read_file");

  // Compares the whole text, which pins the order of the keys and the schema standing as an object
  // and not as a quoted string.
  EXPECT_EQ(
      ToJSON(all[0]).value(),
      R"({"Name":" spaced ","Description":"Runs things.","ReadOnly":false,"Schema":{"properties":{"a":{},"b":{}},"type":"object"},"CapabilityAliases":["shell","sh"]})");
  // Without aliases the key must be missing, not an empty array.
  EXPECT_EQ(ToJSON(all[1]).value(),
            R"({"Name":"bash","Description":"Runs bash.","ReadOnly":true,"Schema":{"properties":{},"type":"object"}})");
  ContractEntry broken{"x", "", false, "not json", {}};
  EXPECT_FALSE(ToJSON(broken).has_value());
}

TEST(BoundaryNoticeTest, Text) {
  // Pins the length of the notice in characters, so any change to its wording has to be made here
  // as well.
  EXPECT_EQ(text::RuneCount(kSubagentBoundaryNotice), 289u);
  const std::string notice(kSubagentBoundaryNotice);

  struct Case {
    std::string in, want;
  };
  // Covers blank text, text without a phrase, phrases in mixed case, a Chinese phrase, trailing
  // newlines, other trailing blanks, and text that already carries the notice.
  const Case cases[] = {
      {"", ""},
      {"  \n\t ", "  \n\t "},
      {"All tests pass.", "All tests pass."},
      {"Please confirm the deletion.", "Please confirm the deletion.\n\n" + notice},
      {"  The user approved it  ", "  The user approved it  \n\n" + notice},
      {"\xe8\xaf\xb7\xe7\xad\x89\xe5\xbe\x85\xe7\x94\xa8\xe6\x88\xb7\xe7\xa1\xae\xe8\xae\xa4",  // 请等待用户确认
       "\xe8\xaf\xb7\xe7\xad\x89\xe5\xbe\x85\xe7\x94\xa8\xe6\x88\xb7\xe7\xa1\xae\xe8\xae\xa4\n\n" + notice},
      {"We should ask the user.\n\n\n", "We should ask the user.\n\n" + notice},
      {"ask the user \t\n", "ask the user \t\n\n" + notice},
      {"Already Approved. " + notice, "Already Approved. " + notice},
  };
  for (const Case& c : cases) {
    std::string got = GuardSubagentHostDecisionText(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(GuardSubagentHostDecisionText(got), got) << c.in;  // idempotent
  }
}

}  // namespace
}  // namespace qm::tool
