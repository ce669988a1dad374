/*
 * Checks both session tools against transcripts written as JSON lines into a temporary sessions
 * folder. The listing test fixes the file times so that the row order is known, and covers hidden
 * and malformed sessions. The reading test compares whole transcripts, which also proves what is
 * left out, and then goes through refused paths, bad arguments and the turn limits.
 */
#include "tool_sessiontool/sessiontool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "provider/message.h"
#include "testing/temp_dir.h"

namespace qm::tool::sessiontool {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// A transcript holds one JSON message per line, so test files are built by joining these results.
std::string line(const provider::Message& m) { return *provider::ToJSON(m) + "\n"; }
provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST(ModelFromPath, Names) {
  EXPECT_EQ(modelFromPath("/s/20260618-231556.000000000-gpt-4.jsonl"), "gpt-4");
  EXPECT_EQ(modelFromPath("abc-def.jsonl"), "def");
  EXPECT_EQ(modelFromPath("a-b-c-d.jsonl"), "c-d");
  EXPECT_EQ(modelFromPath("plain.jsonl"), "(unknown)");
}

class SessionToolsTest : public qm::testing::TempDirTest {
 protected:
  // The fixture does not create this folder; each test does so when it needs it.
  std::string dirS() const { return (dir() / "sessions").string(); }
  // Builds a new tool for each call and returns errors as text behind "ERR: ", so a test can
  // compare either outcome.
  std::string Read(const nlohmann::json& args) {
    ReadSessionTool t(dirS());
    auto r = t.Execute(Context(), args.dump());
    return r ? *r : "ERR: " + r.error().Message();
  }
};

TEST_F(SessionToolsTest, ListSessions) {
  ListSessionsTool list(dirS());
  // The folder does not exist yet, and that counts as no sessions rather than an error.
  EXPECT_EQ(*list.Execute(Context(), "{}"), "No sessions found.\n");
  fs::create_directories(dirS());
  const std::string a = dirS() + "/20260618-231556.000000000-gpt-4.jsonl";
  // Two user messages make the expected 2 turns; the system line is not counted. The leading file
  // references are expected to be gone from the preview, leaving "explain this".
  WriteFile(a, line(msg("system", "sys")) + line(msg("user", "@a.go  @b.go explain this")) +
                   line(msg("assistant", "ok")) + line(msg("user", "more")));
  const std::string b = dirS() + "/old-x.jsonl";
  // Ninety letters overrun the preview, which is expected to keep 77 and add a one-character
  // ellipsis.
  WriteFile(b, line(msg("user", std::string(90, 'z'))));
  WriteFile(dirS() + "/gone-y.jsonl", line(msg("user", "hidden")));
  // This sidecar hides gone-y from the list, so four transcripts give a total of 3.
  WriteFile(dirS() + "/gone-y.cleanup-pending.json", "{}");
  WriteFile(dirS() + "/bad-z.jsonl", "{not json\n");
  const auto now = fs::file_time_type::clock::now();
  // Explicit times two and three hours apart fix the order; files written in quick succession
  // could otherwise tie.
  fs::last_write_time(a, now);
  fs::last_write_time(b, now - std::chrono::hours(2));
  fs::last_write_time(dirS() + "/bad-z.jsonl", now - std::chrono::hours(3));
  const std::string out = *list.Execute(Context(), "{}");
  EXPECT_TRUE(
      out.starts_with("# Saved Sessions (3 total)\n\n| # | Timestamp | Model | Turns | Preview | File\n"
                      "|---|-----------|-------|-------|-----------------|-----\n| 1 | "))
      << out;
  // The match starts after the timestamp, which varies from run to run.
  EXPECT_NE(out.find(" | gpt-4 | 2 | explain this | `20260618-231556.000000000-gpt-4.jsonl`\n| 2 | "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" | x | 1 | " + std::string(77, 'z') + "… | `old-x.jsonl`\n| 3 | "), std::string::npos) << out;
  // The malformed transcript is still listed, with 0 turns and an empty preview.
  EXPECT_NE(out.find(" | z | 0 |  | `bad-z.jsonl`\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nUse `read_session` with the filename under \"File\" to view the session.\n"));
}

TEST_F(SessionToolsTest, ReadSession) {
  fs::create_directories(dirS());
  // With no content and one call, this message should yield the tool call list without an
  // assistant heading.
  provider::Message call = msg("assistant", "");
  provider::ToolCall tc;
  tc.ID = "c1";
  tc.Name = "read_file";
  tc.Arguments = R"({"path":"a"})";
  call.ToolCalls.push_back(tc);
  provider::Message result = msg("tool", "secret output");
  result.Name = "read_file";
  result.ToolCallID = "c1";
  provider::Message thinking = msg("assistant", "answer");
  thinking.ReasoningContent = "private thoughts";
  WriteFile(dirS() + "/s-m.jsonl", line(msg("system", "system prompt")) + line(msg("user", "one")) + line(call) +
                                       line(result) + line(thinking) + line(msg("user", "two")) +
                                       line(msg("assistant", "second")) + line(msg("user", "three")) +
                                       line(msg("assistant", "third")));
  // The part both limits share. Comparing it exactly shows that the system prompt, the reasoning
  // and the tool output do not appear.
  const std::string head =
      "# Session: s-m.jsonl\n## User (turn 1)\none\n\n### Tool Calls\n\n- `read_file({\"path\":\"a\"})`\n\n"
      "### Tool Result: read_file\n\n## Assistant (turn 1)\nanswer\n\n## User (turn 2)\ntwo\n\n"
      "## Assistant (turn 2)\nsecond\n\n";
  // A limit of 2 keeps the whole second turn and stops at the user message "three".
  EXPECT_EQ(Read({{"session", "s-m.jsonl"}, {"max_turns", 2}}),
            head + "... (truncated, use max_turns to increase limit)\n");
  EXPECT_EQ(Read({{"session", dirS() + "/s-m.jsonl"}, {"max_turns", 0}}),
            head + "## User (turn 3)\nthree\n\n## Assistant (turn 3)\nthird\n\n");
  EXPECT_NE(Read({{"session", "s-m.jsonl"}, {"show_tool_results", true}}).find("read_file\n\nsecret output\n\n"),
            std::string::npos);

  // ".." contains no slash, so it is joined to the sessions folder first and refused only once
  // normalised to the parent.
  EXPECT_EQ(Read({{"session", ".."}}), "ERR: read_session: path \"..\" is outside the session directory");
  // As plain text this path begins with the sessions folder; only normalising reveals that it
  // leaves it.
  EXPECT_EQ(Read({{"session", dirS() + "/../x.jsonl"}}),
            "ERR: read_session: path \"" + dirS() + "/../x.jsonl\" is outside the session directory");
  EXPECT_EQ(Read({{"session", ""}}), "ERR: read_session: 'session' argument is required");
  EXPECT_TRUE(Read({{"session", 5}}).starts_with("ERR: read_session: invalid args: "));
  // The path passes the folder check, so this error comes from loading the file.
  EXPECT_TRUE(Read({{"session", "missing.jsonl"}}).starts_with("ERR: read_session: open "));
  WriteFile(dirS() + "/p-q.jsonl", line(msg("user", "x")));
  WriteFile(dirS() + "/p-q.cleanup-pending.json", "{}");
  EXPECT_EQ(Read({{"session", "p-q.jsonl"}}), "ERR: read_session: session \"p-q.jsonl\" is pending cleanup");
  WriteFile(dirS() + "/e-f.jsonl", "");
  EXPECT_EQ(Read({{"session", "e-f.jsonl"}}), "Session is empty.\n");

  std::string many;
  // Contents run from 0 to 50 while turns count from 1, so turn 50 holds "49". With the long
  // message below there are 52 turns, two more than the default.
  for (int i = 0; i < 51; i++) many += line(msg("user", std::to_string(i)));
  WriteFile(dirS() + "/many-x.jsonl", many + line(msg("user", std::string(2001, 'y'))));
  // A missing limit and a negative one must both fall back to 50.
  for (const nlohmann::json& args :
       {nlohmann::json{{"session", "many-x.jsonl"}}, nlohmann::json{{"session", "many-x.jsonl"}, {"max_turns", -5}}}) {
    const std::string out = Read(args);
    EXPECT_NE(out.find("## User (turn 50)\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("## User (turn 50)\n49\n\n... (truncated, use max_turns to increase limit)\n"));
  }
  const std::string all = Read({{"session", "many-x.jsonl"}, {"max_turns", 0}});
  // One letter over the limit costs that letter and adds the three dots.
  EXPECT_TRUE(all.ends_with(std::string(2000, 'y') + "...\n\n"));
}

}  // namespace
}  // namespace qm::tool::sessiontool
