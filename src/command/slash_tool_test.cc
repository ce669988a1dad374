/*
 * Drives the tool as a caller would, through its description and through Execute with JSON
 * argument strings, and compares the returned text or error. The first test uses stub entries that
 * show which words reached them. The second starts from a tool without entries, then joins a
 * command body to the tool through EntryForCommand.
 */
#include "command/slash_tool.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace qm::command {
namespace {

// Each word is followed by "|", so the output shows where the words were split; no words give
// "[]".
SlashEntry echo(std::string name, std::string desc = "", std::string hint = "") {
  return {std::move(name), std::move(desc), std::move(hint), [](const std::vector<std::string>& args) {
            std::string out = "[";
            for (const auto& a : args) out += a + "|";
            return out + "]";
          }};
}

TEST(SlashCommandTool, KeysListingAndExpansion) {
  // Five entries leave three names: the blank one is dropped and the second "deploy" replaces the
  // first, description included, so its listing line has no dash. "Ask" comes first because
  // upper-case letters sort before lower-case ones in byte order.
  auto t = NewSlashCommandTool({echo("/review", "Review a file", "<path>"), echo("  "), echo("deploy", "old"),
                                echo("deploy", "", "<env>"), echo("Ask")});
  EXPECT_EQ(t->Name(), "slash_command");
  EXPECT_TRUE(t->ReadOnly());
  EXPECT_TRUE(t->Description().ends_with("to see what's available. Available: Ask, deploy, review."))
      << t->Description();
  const std::string listing = "Available slash commands:\n- /Ask\n- /deploy <env>\n- /review <path> — Review a file";
  for (std::string_view args : {"", "  ", R"({})", R"({"command":"/LIST"})", R"({"command":" list "})"}) {
    auto r = t->Execute(Background(), args);
    ASSERT_TRUE(r) << args;
    EXPECT_EQ(*r, listing) << args;
  }
  // In the raw string, \t is a JSON escape that decodes to a tab. Together with the double blank
  // it checks that runs of mixed white space separate words.
  auto r = t->Execute(Background(), R"({"command":"/review","arguments":"a  b\tc"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Expanded /review — follow these instructions now:\n\n[a|b|c|]");

  struct Bad {
    std::string_view args;
    std::string_view want;
  } bad[] = {
      {R"({"command":"ask"})", "no slash command \"ask\"; available: Ask, deploy, review"},
      {R"({"command":"nope"})", "no slash command \"nope\"; available: Ask, deploy, review"},
      {"{", "invalid args: "},
      {R"({"command":5})", "invalid args: json: cannot unmarshal number"},
      {"[1]", "invalid args: json: cannot unmarshal array"},
  };
  // Only the start of each message is compared, so the decoder's own wording after "invalid args:
  // " stays open for the malformed input.
  for (const auto& b : bad) {
    auto e = t->Execute(Background(), b.args);
    ASSERT_FALSE(e) << b.args;
    EXPECT_TRUE(e.error().Message().starts_with(b.want)) << e.error().Message();
  }
}

TEST(SlashCommandTool, EmptyToolAndCommandBodies) {
  auto t = NewSlashCommandTool({});
  EXPECT_TRUE(t->Description().ends_with("No slash commands are configured in this project."));
  auto r = t->Execute(Background(), R"({"command":"list"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "No slash commands are configured in this project.");
  auto e = t->Execute(Background(), R"({"command":"x"})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "no slash command \"x\"; available: ");

  Command c;
  c.Name = "fix";
  c.Body = "$1 $3 $ARGUMENTS $$5";
  auto tool = NewSlashCommandTool({EntryForCommand(c)});
  auto out = tool->Execute(Background(), R"({"command":"fix","arguments":"a b"})");
  ASSERT_TRUE(out);
  // With the words a and b, "$1" gives "a", "$3" gives nothing and leaves two blanks side by side,
  // "$ARGUMENTS" gives "a b" and "$$5" gives "$5".
  EXPECT_EQ(*out, "Expanded /fix — follow these instructions now:\n\na  a b $5");
}

}  // namespace
}  // namespace qm::command
