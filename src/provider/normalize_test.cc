/*
 * Builds short message lists, runs a transformation over them and compares what comes back. An
 * empty optional is the expected answer for a list that needs no change, so a test asserts false
 * for "unchanged" and dereferences only where a new list is due. Strict and lenient pairing run
 * over the same inputs, which shows where they part: strict drops, reorders and renames, lenient
 * keeps what is there and fills gaps. The remaining tests cover argument repair, the two
 * projections, and receipts moving to their assistant.
 */
#include "provider/normalize.h"

#include <gtest/gtest.h>

#include "provider/test_print.h"

namespace qm::provider {
namespace {

Message M(std::string role, std::string content = "") {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The default arguments are complete JSON, so a call built without its own text gives the argument
// repair nothing to do.
ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(args);
  return c;
}

Message Assistant(std::vector<ToolCall> calls) {
  Message m = M("assistant");
  m.ToolCalls = std::move(calls);
  return m;
}

// Id and name are given apart from the call, so a test can make either disagree with the call it
// follows.
Message ResultMsg(std::string id, std::string name, std::string content = "ok") {
  Message m = M("tool", std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  return m;
}

Message LocalOnly(Message m) {
  m.LocalOnly = true;
  return m;
}

// Role and tool-call id of each message, for compact comparisons.
std::vector<std::string> Shape(const Messages& msgs) {
  std::vector<std::string> out;
  // A tool message prints as "tool:a/read" without its content, so placeholders need a separate
  // check. An assistant message that only carries calls prints as "assistant:".
  for (const auto& m : msgs) out.push_back(m.Role + ":" + (m.Role == "tool" ? m.ToolCallID + "/" + m.Name : m.Content));
  return out;
}

using V = std::vector<std::string>;

TEST(NormalizeTest, WellFormedListsAreReturnedAsTheyAre) {
  Messages plain = {M("user", "hi"), M("assistant", "hello")};
  EXPECT_FALSE(ModelMessages(plain));
  EXPECT_FALSE(ProjectionMessages(plain));
  EXPECT_FALSE(NormalizeMessages(plain));
  EXPECT_FALSE(NormalizeSessionMessages(plain));

  // Both results follow their calls in call order with matching names, so neither form of pairing
  // has a reason to build a new list.
  Messages paired = {M("user", "go"), Assistant({Call("a", "read"), Call("b", "grep")}), ResultMsg("a", "read"),
                     ResultMsg("b", "grep")};
  EXPECT_FALSE(NormalizeMessages(paired));
  EXPECT_FALSE(NormalizeSessionMessages(paired));
}

TEST(NormalizeTest, PairingStrictAndLenient) {
  struct Case {
    const char* name;
    Messages in;
    V strict;
    V lenient;
  };
  const std::string ph(kInterruptedToolResult);
  // With the id "a" used twice, matching goes by position: the lone result q/x stands for the
  // first call. Strict shows it as a/read, lenient leaves it as q/x, and both add a/grep for the
  // second call. For the reversed and the unmatched result, lenient is expected to return a list
  // although its shape equals the input.
  const Case cases[] = {
      {"missing results at the end",
       {M("user", "go"), Assistant({Call("a", "read"), Call("b", "grep")})},
       {"user:go", "assistant:", "tool:a/read", "tool:b/grep"},
       {"user:go", "assistant:", "tool:a/read", "tool:b/grep"}},
      {"reversed results",
       {Assistant({Call("a", "read"), Call("b", "grep")}), ResultMsg("b", "grep"), ResultMsg("a", "read")},
       {"assistant:", "tool:a/read", "tool:b/grep"},
       {"assistant:", "tool:b/grep", "tool:a/read"}},
      {"result of no call",
       {Assistant({Call("a", "read")}), ResultMsg("a", "read"), ResultMsg("zz", "x")},
       {"assistant:", "tool:a/read"},
       {"assistant:", "tool:a/read", "tool:zz/x"}},
      {"same ids pair by position",
       {Assistant({Call("a", "read"), Call("a", "grep")}), ResultMsg("q", "x")},
       {"assistant:", "tool:a/read", "tool:a/grep"},
       {"assistant:", "tool:q/x", "tool:a/grep"}},
      {"leading tool message and local-only note",
       {ResultMsg("a", "read"), LocalOnly(M("assistant", "note")), M("user", "u")},
       {"user:u"},
       {}},  // lenient: nothing to change
  };
  for (const Case& c : cases) {
    auto strict = NormalizeMessages(c.in);
    ASSERT_TRUE(strict) << c.name;
    EXPECT_EQ(Shape(*strict), c.strict) << c.name;
    auto lenient = NormalizeSessionMessages(c.in);
    // An empty lenient expectation stands for nullopt, not for an empty list.
    if (c.lenient.empty()) {
      EXPECT_FALSE(lenient) << c.name;
      continue;
    }
    ASSERT_TRUE(lenient) << c.name;
    EXPECT_EQ(Shape(*lenient), c.lenient) << c.name;
  }

  Messages cut = {Assistant({Call("a", "read"), Call("b", "grep")}), ResultMsg("a", "read")};
  auto strict = NormalizeMessages(cut);
  // Index 2 is the entry added for call b, after the assistant message and the result of a.
  EXPECT_EQ((*strict)[2].Content, ph);
  // A strict result takes the call's name.
  Messages renamed = {Assistant({Call("a", "read")}), ResultMsg("a", "other")};
  EXPECT_EQ((*NormalizeMessages(renamed))[1].Name, "read");
  EXPECT_EQ((*NormalizeSessionMessages(renamed))[1].Name, "other") << "lenient pairing keeps results as they are";
}

TEST(NormalizeTest, NamesBackfillAndArgumentRepair) {
  // With distinct ids the match goes by id: nameless call a takes "read" from the second result,
  // not "grep" from the first.
  Messages distinct = {Assistant({Call("a", ""), Call("b", "grep")}), ResultMsg("b", "grep"), ResultMsg("a", "read")};
  auto out = NormalizeMessages(distinct);
  EXPECT_EQ((*out)[0].ToolCalls[0].Name, "read");

  // A shared id cannot tell the calls apart, so names are filled by position: first result to
  // first call, second to second.
  Messages same = {Assistant({Call("x", ""), Call("x", "")}), ResultMsg("x", "first"), ResultMsg("x", "second")};
  out = NormalizeMessages(same);
  EXPECT_EQ((*out)[0].ToolCalls[0].Name, "first");
  EXPECT_EQ((*out)[0].ToolCalls[1].Name, "second");

  // Only the cut text may change: its trailing comma and space go and a brace is added. Empty
  // arguments stay empty instead of becoming "{}", and complete JSON keeps its exact text.
  Messages broken = {
      Assistant({Call("a", "edit", R"({"path": "x", )"), Call("b", "read", ""), Call("c", "grep", R"({"q":1})")}),
      ResultMsg("a", "edit"), ResultMsg("b", "read"), ResultMsg("c", "grep")};
  out = NormalizeMessages(broken);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].ToolCalls[0].Arguments, R"({"path": "x"})");
  EXPECT_EQ((*out)[0].ToolCalls[1].Arguments, "");
  EXPECT_EQ((*out)[0].ToolCalls[2].Arguments, R"({"q":1})");
  EXPECT_EQ(broken[0].ToolCalls[0].Arguments, R"({"path": "x", )") << "input untouched";
}

TEST(NormalizeTest, CloseTruncatedJSON) {
  // A key with its colon gets null, but a key alone cannot be completed and gives "{}". A dangling
  // backslash is dropped, since it would escape the closing quote that is added. Brackets inside a
  // string do not count as open or closed, and a trailing comma goes together with the whitespace
  // after it.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a": 1,)", R"({"a": 1})"},
      {R"({"a":)", R"({"a":null})"},
      {R"([1, [2, 3)", R"([1, [2, 3]])"},
      {R"({"a")", "{}"},
      {R"({"a":"x\)", R"({"a":"x"})"},
      {R"({"a":"b\"c)", R"({"a":"b\"c"})"},
      {"{\"a\": [1, 2,\n  ", R"({"a": [1, 2]})"},
      {R"({"a":"}]"})", R"({"a":"}]"})"},
      {"", "{}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(closeTruncatedJSON(in), want) << in;
}

TEST(ProjectionTest, ModelAndStoredViews) {
  Message u = M("user", "display");
  u.ProviderContent = "sent";
  u.RawContent = "raw";
  Message t = ResultMsg("a", "bash");
  t.ToolExecution = ToolExecution{};
  t.DecisionReceipt = DecisionReceipt{"r", "tool", "", "", "allow"};
  // The local-only notice in the middle is dropped by both views, so the tool message moves from
  // index 2 to index 1.
  Messages in = {u, LocalOnly(M("assistant", "notice")), t};
  auto model = ModelMessages(in);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->size(), 2u);
  EXPECT_EQ((*model)[0].Content, "sent");
  EXPECT_EQ((*model)[0].ProviderContent, "");
  EXPECT_EQ((*model)[0].RawContent, "");
  EXPECT_FALSE((*model)[1].ToolExecution);
  EXPECT_FALSE((*model)[1].DecisionReceipt);
  auto stored = ProjectionMessages(in);
  EXPECT_TRUE((*stored)[1].ToolExecution);

  // Without the receipt only the tool execution is left to clear. The model's view does that and
  // returns a list, while the stored view keeps it and has nothing to change.
  Messages only_exec = {t};
  only_exec[0].DecisionReceipt.reset();
  EXPECT_TRUE(ModelMessages(only_exec));
  EXPECT_FALSE(ProjectionMessages(only_exec));
}

TEST(SessionNormalizeTest, StandaloneReceiptsMoveToTheirAssistant) {
  Message receipt = LocalOnly(M("tool"));
  receipt.ToolCallID = receipt.Name = "__quillmot_local_only__";
  receipt.DecisionReceipt = DecisionReceipt{"r1", "tool", "bash", "ls", "allow"};
  Message receipt2 = receipt;
  receipt2.DecisionReceipt->ID = "r2";

  // Two receipts in a row both belong to the assistant message before them and keep their order,
  // so four messages become two.
  Messages in = {M("user", "go"), M("assistant", "done"), receipt, receipt2};
  auto out = NormalizeSessionMessages(in);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  ASSERT_EQ((*out)[1].DecisionReceipts.size(), 2u);
  EXPECT_EQ((*out)[1].DecisionReceipts[1]->ID, "r2");
  EXPECT_TRUE(in[1].DecisionReceipts.empty());

  // The user message stands between the old assistant message and the receipt, which stops the
  // receipt from being attached across a turn.
  Messages orphan = {M("assistant", "old"), M("user", "next"), receipt};
  EXPECT_FALSE(NormalizeSessionMessages(orphan)) << "a receipt after a user message stays in place";
}

}  // namespace
}  // namespace qm::provider
