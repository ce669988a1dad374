/*
 * Checks how a conversation becomes the guardian's text. Messages are first reduced to role and
 * text entries, then numbered, shortened and chosen within budgets, and finally framed by start
 * and end markers. The tests take this path in stages, calling the extraction, the cutting and the
 * rendering on their own, so a wrong frame can be told from a wrong choice of lines. The last
 * tests cover the delta form, which numbers from a cursor, and the path of the cursor file.
 */
#include "guardian/transcript.h"

#include <gtest/gtest.h>

#include "text/utf8.h"

namespace qm::guardian {
namespace {

provider::ToolCall call(std::string id, std::string name, std::string arguments) {
  provider::ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(arguments);
  return c;
}

provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST(TranscriptTest, ExtractsEntriesAndNumbersTheFullTranscript) {
  provider::Message calls = msg("assistant", "");
  calls.ToolCalls = {call("1", "read_file", R"({"path":"a.go"})"), call("2", "bash", std::string(600, 'x'))};
  provider::Message r1 = msg("tool", "  package a \n");
  r1.Name = "read_file";
  provider::Message r2 = msg("tool", "ok");
  r2.Name = "bash";
  provider::Message local = msg("user", "only for the screen");
  local.LocalOnly = true;
  const std::vector<provider::Message> messages = {
      msg("system", "prompt"), msg("user", " fix a.go "), calls, r1, r2, msg("assistant", "done"),
      msg("user", "   "),      msg("assistant", " \n"),   local,
  };
  // Nine messages give six entries: the system prompt, the two blank messages and the local one
  // drop out, while the assistant message with no text turns into two, one per tool call.
  const auto entries = ExtractTranscript(messages);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0], (TranscriptEntry{"user", "fix a.go"}));
  EXPECT_EQ(entries[1], (TranscriptEntry{"tool", R"(tool read_file call: {"path":"a.go"})"}));
  // The 500 characters count the arguments alone; the "tool bash call: " prefix comes on top.
  EXPECT_EQ(entries[2].Text, "tool bash call: " + std::string(500, 'x') + "…");
  EXPECT_EQ(entries[3], (TranscriptEntry{"tool", "tool read_file result: package a"}));
  EXPECT_EQ(entries[5], (TranscriptEntry{"assistant", "done"}));

  const std::string full = FormatTranscript(entries);
  EXPECT_TRUE(full.starts_with(">>> TRANSCRIPT START\n[1] user: fix a.go\n[2] tool: tool read_file call:")) << full;
  EXPECT_NE(full.find("\n[6] assistant: done\n>>> TRANSCRIPT END\n"), std::string::npos) << full;
  EXPECT_EQ(full.find("omitted"), std::string::npos);

  // An assistant message with text and calls yields only the text.
  provider::Message both = msg("assistant", "let me look");
  both.ToolCalls = {call("3", "ls", "{}")};
  EXPECT_EQ(ExtractTranscript({both}), (std::vector<TranscriptEntry>{{"assistant", "let me look"}}));
}

TEST(TranscriptTest, TruncateTextKeepsHeadAndTail) {
  const std::string tool(5000, 't');
  // The limit is not a plain character count: 3000 characters pass whole under 2000 below, yet a
  // text that is cut under 1000 keeps 498 characters at each end, 996 in all.
  auto [cutTool, wasCut] = truncateText(tool, 1000);
  EXPECT_TRUE(wasCut);
  EXPECT_EQ(cutTool, std::string(498, 't') + "<truncated>" + std::string(498, 't'));
  EXPECT_EQ(truncateText(std::string(3000, 'u'), 2000), std::pair(std::string(3000, 'u'), false));
  std::string nine = std::string(4500, 'a') + std::string(4500, 'z');
  EXPECT_EQ(truncateText(nine, 2000).first, std::string(998, 'a') + "<truncated>" + std::string(998, 'z'));
  EXPECT_EQ(truncateText("", 0), std::pair(std::string(), false));
  // At limit 1 no character survives and the marker stands alone; at 2 the same six characters
  // pass uncut.
  EXPECT_EQ(truncateText("abcdef", 1), std::pair(std::string("<truncated>"), true));
  EXPECT_EQ(truncateText("abcdef", 2), std::pair(std::string("abcdef"), false));
  // Characters, not bytes: a cut never splits one.
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so a cut at an odd byte would leave half a character and
  // fail the validity check.
  for (int i = 0; i < 3000; ++i) wide += "é";
  auto [cutWide, c] = truncateText(wide, 500);
  EXPECT_TRUE(c);
  EXPECT_TRUE(text::ValidUTF8(cutWide));
  EXPECT_EQ(cutMiddle(std::string(9000, 'q'), 2000).size(), 998u + 11u + 998u);
}

TEST(TranscriptTest, FullRenderingKeepsWithinItsBudgets) {
  std::vector<TranscriptEntry> entries = {{"user", "the task"}};
  for (int i = 0; i < 100; ++i) entries.push_back({"assistant", "step " + std::to_string(i)});
  auto r = renderTranscript(entries);
  ASSERT_EQ(r.lines.size(), 41u);
  EXPECT_EQ(r.lines[0], "[1] user: the task");
  // Numbers are places in the full transcript, not among the kept lines. Step 60 is the 62nd
  // entry, after the task and steps 0 to 59, so 40 steps remain beside the user line.
  EXPECT_EQ(r.lines[1], "[62] assistant: step 60");
  EXPECT_EQ(r.lines[40], "[101] assistant: step 99");
  EXPECT_EQ(r.note, "Some conversation entries were omitted.");

  EXPECT_EQ(FormatTranscript({}), ">>> TRANSCRIPT START\n<no retained transcript entries>\n>>> TRANSCRIPT END\n");

  // User lines come first: the first and the last, then the newest others
  // while they fit; tool lines have a budget of their own.
  std::vector<TranscriptEntry> big;
  for (int i = 0; i < 7; ++i) big.push_back({"user", std::string(9000, char('a' + i))});
  big.push_back({"user", "short"});
  big.push_back({"tool", std::string(5000, 't')});
  auto b = renderTranscript(big);
  std::vector<std::string> numbers;
  for (const auto& line : b.lines) numbers.push_back(line.substr(0, line.find(']') + 1));
  // Entries 1 and 8 are the first and last user lines; 7, 6 and 5 then fill the user budget from
  // the newest back, which leaves out 2, 3 and 4. Lines still come out in transcript order.
  EXPECT_EQ(numbers, (std::vector<std::string>{"[1]", "[5]", "[6]", "[7]", "[8]", "[9]"}));
  EXPECT_EQ(b.lines[0], "[1] user: " + std::string(998, 'a') + "<truncated>" + std::string(998, 'a'));
  const std::string text = FormatTranscript(big);
  EXPECT_TRUE(text.ends_with(">>> TRANSCRIPT END\n\nSome conversation entries were omitted.\n")) << text;
}

TEST(TranscriptTest, DeltaNumbersFromTheCursor) {
  // With nothing new there is no frame at all, unlike the full form, which prints a placeholder
  // between its markers.
  EXPECT_EQ(formatDelta({}, 8), "");
  // The cursor is the number the first new entry gets. Here the tool text loses its end after 2000
  // characters and gains an ellipsis, with no tail kept.
  EXPECT_EQ(formatDelta({{"user", "next"}, {"tool", std::string(2001, 'x')}}, 8),
            ">>> TRANSCRIPT DELTA START\n[8] user: next\n[9] tool: " + std::string(2000, 'x') +
                "…\n>>> TRANSCRIPT DELTA END\n");
}

TEST(TranscriptTest, CursorPaths) {
  EXPECT_EQ(CursorPathFor("d/abc.jsonl"), "d/abc.guardian.cursor.json");
  EXPECT_EQ(CursorPathFor("d/abc"), "d/abc.guardian.cursor.json");
  EXPECT_EQ(CursorPathFor(""), "");
  // Starting from the guardian's own transcript must lead to the same cursor file as starting from
  // the session path above, with or without the extension.
  EXPECT_EQ(cursorPathOfTranscript("d/abc.guardian.jsonl"), "d/abc.guardian.cursor.json");
  EXPECT_EQ(cursorPathOfTranscript("d/abc.guardian"), "d/abc.guardian.cursor.json");
}

}  // namespace
}  // namespace qm::guardian
