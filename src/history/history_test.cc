/*
 * Runs the scanning searcher, and the history tool built over it, against a small tree of
 * transcripts that the fixture writes anew for each test. Some tests call Searcher directly to
 * check hits and errors. Others go through run(), which sends JSON arguments to the tool and gives
 * back its text. Expected indexes, kinds and counts all rest on what SetUp writes, so a change to
 * those transcripts must be carried into the assertions. The global folder is named but gets no
 * transcripts, so global searches here find their hits in the archive.
 */
#include "history/history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "provider/message.h"
#include "testing/temp_dir.h"

namespace qm::history {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

provider::Message msg(std::string role, std::string content, std::string name = "") {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Name = std::move(name);
  return m;
}

// Writes one JSON object per line. A message's position in msgs is the message index the tests
// later ask for.
std::string transcript(const std::vector<provider::Message>& msgs) {
  std::string out;
  for (const auto& m : msgs) out += *provider::ToJSON(m) + "\n";
  return out;
}

class HistoryTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    qm::testing::TempDirTest::SetUp();
    provider::Message call = msg("assistant", "");
    provider::ToolCall tc;
    tc.ID = "c1";
    tc.Name = "bash";
    tc.Arguments = R"({"command":"make deploy-frobnicator"})";
    call.ToolCalls.push_back(tc);
    provider::Message result = msg("tool", "Error: frobnicator segfault at startup", "bash");
    result.ToolCallID = "c1";
    // Indexes run from 0 to 3: user question, assistant with nothing but a tool call, failing tool
    // result, assistant answer. Each mentions the frobnicator, so a single query can reach four
    // kinds. The bracketed prefix on message 0 must not show up in the tool's output.
    WriteFile(project() + "/a.jsonl",
              transcript({msg("user", "[Plan mode: read only] why does the frobnicator crash"), call, result,
                          msg("assistant", "The frobnicator crashes because its config is missing.")}));
    WriteFile(archive() + "/old.jsonl", transcript({msg("user", "archived frobnicator notes")}));
    WriteFile(project() + "/gone.jsonl", transcript({msg("user", "frobnicator in a removed session")}));
    // This marker hides gone.jsonl. The sub-agent below names "gone" as its parent session, so it
    // has to disappear along with it.
    WriteFile(project() + "/gone.cleanup-pending.json", "{}");
    WriteFile(project() + "/subagents/sa_1.jsonl", transcript({msg("user", "frobnicator sub-agent")}));
    WriteFile(project() + "/subagents/sa_1.meta.json", R"({"parentSession":"gone"})");
  }
  std::string project() const { return (dir() / "sessions").string(); }
  std::string global() const { return (dir() / "global").string(); }
  std::string archive() const { return (dir() / "archive").string(); }
  // Errors are folded into the returned text behind "ERR: ", so success and failure are both
  // checked by comparing one string.
  std::string run(const nlohmann::json& args) {
    auto t = NewTool(project(), global(), archive());
    auto r = t->Execute(Context(), args.dump());
    return r ? *r : "ERR: " + r.error().Message();
  }
};

TEST_F(HistoryTest, SearchFindsVisibleMessagesOfTheScope) {
  Searcher s(project(), global(), archive());
  auto hits = s.Search(Context(), {"frobnicator", "", {}, "", 0});
  ASSERT_TRUE(hits) << hits.error().Message();
  std::set<std::string> kinds;
  for (const Hit& h : *hits) {
    EXPECT_EQ(h.SessionID, "a") << "pending-cleanup sessions and their sub-agents stay hidden";
    kinds.insert(h.Kind);
  }
  // No tool_output here, although message 2 is a tool result: an empty kind list leaves that kind
  // out. Comparing sets keeps the check independent of ranking.
  EXPECT_EQ(kinds, (std::set<std::string>{"user_text", "tool_input", "tool_error", "assistant_text"}));

  auto global = s.Search(Context(), {"archived", "global", {}, "", 0});
  ASSERT_TRUE(global);
  ASSERT_EQ(global->size(), 1u);
  EXPECT_EQ((*global)[0].Source, "archive");
  // The archive belongs to the global scope alone, so the same word finds nothing in the project.
  EXPECT_TRUE(s.Search(Context(), {"archived", "project", {}, "", 0})->empty());

  // Only tool results of bash, both kinds for one failing result.
  auto outputs = s.Search(Context(), {"segfault", "", {"tool_error", "tool_output"}, "bash", 0});
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 2u);
  // Both hits come from message 2, once as tool_error and once as tool_output.
  EXPECT_EQ((*outputs)[0].MessageIndex, (*outputs)[1].MessageIndex);
}

TEST_F(HistoryTest, InputErrors) {
  Searcher s(project(), global(), archive());
  // A blank query and one of punctuation alone fail with different messages. Scope and kind must
  // match exactly, so "Global" is refused.
  struct Case {
    SearchRequest req;
    std::string want;
  } cases[] = {
      {{"  ", "", {}, "", 0}, "query is required"},
      {{"?!", "", {}, "", 0}, "query must contain at least one letter or number"},
      {{"x", "Global", {}, "", 0}, R"(scope must be "project" or "global")"},
      {{"x", "", {"tool_result"}, "", 0}, R"(unknown kind "tool_result")"},
  };
  for (const auto& c : cases) {
    auto r = s.Search(Context(), c.req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(run({{"operation", "Search"}}), R"(ERR: unknown operation "Search")");
  // A missing message_index is an error and does not fall back to 0, which would be a valid index.
  EXPECT_EQ(run({{"operation", "around"}, {"session_path", project() + "/a.jsonl"}}),
            "ERR: message_index is required for operation=around");
  EXPECT_EQ(run({{"operation", "around"}, {"session_path", "/etc/passwd"}, {"message_index", 0}}),
            "ERR: session_path is outside the configured history roots");
  // The sub-agent has no marker of its own; it is refused because its parent has one.
  EXPECT_EQ(run({{"operation", "around"}, {"session_path", project() + "/subagents/sa_1.jsonl"}, {"message_index", 0}}),
            "ERR: session_path is pending cleanup");
  // With four messages the valid indexes are 0 to 3.
  EXPECT_EQ(run({{"operation", "around"}, {"session_path", project() + "/a.jsonl"}, {"message_index", 9}}),
            "ERR: message_index 9 is outside session length 4");
  // The arguments are rejected before the missing query is noticed, so the prefix differs from
  // "query is required".
  EXPECT_TRUE(run({{"operation", "search"}, {"kind", "user_text"}}).starts_with("ERR: invalid arguments: "));
}

TEST_F(HistoryTest, ToolFormatsHitsAndWindows) {
  // Blanks around the operation are accepted, while the capital in "Search" is not, as InputErrors
  // shows.
  const std::string found = run({{"operation", " search "}, {"query", "frobnicator crash"}});
  EXPECT_TRUE(found.starts_with("History search results for \"frobnicator crash\":\n\n1. score=")) << found;
  EXPECT_NE(found.find("session_id=a message_index="), std::string::npos);
  EXPECT_NE(run({{"operation", "search"}, {"query", "segfault"}}).find(" kind=tool_error role=tool tool=bash\n"),
            std::string::npos);
  EXPECT_TRUE(found.ends_with("to read nearby messages."));

  const std::string none = run({{"operation", "search"}, {"query", "a<\"b"}});
  EXPECT_TRUE(none.starts_with("No saved session history matched \"a\\u003c\\\"b\".\n\n0 results")) << none;

  // Neither before nor after is given, yet the window reaches message 3, so leaving them out does
  // not mean zero neighbours.
  const std::string around =
      run({{"operation", "around"}, {"session_path", project() + "/a.jsonl"}, {"message_index", 0}});
  EXPECT_EQ(around, "History around " + project() +
                        "/a.jsonl message_index=0:\n\n[0 user]\nwhy does the frobnicator crash\n\n[1 assistant]\n"
                        "[tool call: bash]\n{\"command\":\"make deploy-frobnicator\"}\n\n[2 tool bash result]\n"
                        "Error: frobnicator segfault at startup\n\n[3 assistant]\nThe frobnicator crashes because its "
                        "config is missing.");
}

TEST(HistoryRoots, UnderRoot) {
  EXPECT_TRUE(underRoot("/a/b/c", "/a/b"));
  EXPECT_TRUE(underRoot("/a/b", "/a/b"));
  // The match must end at a path separator: /a/bc shares the characters of /a/b but is its
  // sibling. In the next case ".." is resolved first, which leaves /a/x.
  EXPECT_FALSE(underRoot("/a/bc", "/a/b"));
  EXPECT_FALSE(underRoot("/a/b/../x", "/a/b"));
  EXPECT_FALSE(underRoot("", "/a"));
}

}  // namespace
}  // namespace qm::history
