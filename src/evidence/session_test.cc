/*
 * Checks which session messages count as proof for a path, and how evidence values travel in a
 * Context. The proof tests pair calls with results by ID, using Call and ResultMsg, and ask about
 * one path or several. Facts stands in for the tool registry and decides whether a call counts as
 * a read or a write.
 */
#include "evidence/session.h"

#include <gtest/gtest.h>

#include "evidence/context.h"
#include "provider/normalize.h"

namespace qm::evidence {
namespace {

using path::PathStyle;
using provider::Message;

Message Call(std::string id, std::string name, std::string args) {
  Message m;
  m.Role = "assistant";
  provider::ToolCall call;
  call.ID = std::move(id);
  call.Name = std::move(name);
  call.Arguments = std::move(args);
  m.ToolCalls.push_back(std::move(call));
  return m;
}

Message ResultMsg(std::string id, std::string content) {
  Message m;
  m.Role = "tool";
  m.ToolCallID = std::move(id);
  m.Content = std::move(content);
  return m;
}

// A tool other than these two gets default facts.
ToolFacts Facts(std::string_view name) {
  if (name == "edit_file") return ToolFacts{.WritesNamedPaths = true};
  if (name == "read_file") return ToolFacts{.ReadOnly = true};
  return {};
}

// c1 and c3 have plain results; the other calls cover a failure, an interruption, no result, a
// refusal, and a success followed by an error.
TEST(PathsProvenInSession, ResultsDecide) {
  const std::vector<Message> msgs = {
      Call("c1", "edit_file", R"({"path":"Src/A.go"})"),
      ResultMsg("c1", "ok"),
      Call("c2", "edit_file", R"({"path":"b.go"})"),
      ResultMsg("c2", "error: no such text"),
      Call("c3", "read_file", R"({"path":"r.go"})"),
      ResultMsg("c3", "1: package r"),
      Call("c4", "edit_file", R"({"path":"cut.go"})"),
      ResultMsg("c4", std::string(provider::kInterruptedToolResult)),
      Call("c5", "edit_file", R"({"path":"lost.go"})"),
      Call("c6", "edit_file", R"({"path":"refused.go"})"),
      ResultMsg("c6", "blocked: outside the workspace"),
      Call("c7", "edit_file", R"({"path":"late.go"})"),
      ResultMsg("c7", "ok"),
      ResultMsg("c7", "error: retried"),
  };
  // Windows style ignores case, so src/a.go matches the recorded Src/A.go. Posix style keeps them
  // apart.
  EXPECT_TRUE(PathsProvenInSession(msgs, {"src/a.go"}, true, Facts, PathStyle::Windows));
  EXPECT_FALSE(PathsProvenInSession(msgs, {"src/a.go"}, true, Facts, PathStyle::Posix));
  EXPECT_TRUE(PathsProvenInSession(msgs, {"Src/A.go"}, true, Facts, PathStyle::Posix));
  EXPECT_FALSE(PathsProvenInSession(msgs, {"b.go"}, false, Facts, PathStyle::Posix));
  EXPECT_TRUE(PathsProvenInSession(msgs, {"r.go", "Src/A.go"}, false, Facts, PathStyle::Posix));
  // r.go was only read, which is enough for the mixed request above but not when writes are
  // required.
  EXPECT_FALSE(PathsProvenInSession(msgs, {"r.go"}, true, Facts, PathStyle::Posix));
  // No result, the interrupted-turn placeholder, a refusal: nothing proven.
  for (const char* p : {"cut.go", "lost.go", "refused.go", "late.go"})
    EXPECT_FALSE(PathsProvenInSession(msgs, {p}, false, Facts, PathStyle::Posix)) << p;
  // A request holding nothing but a blank path is refused, not treated as proven.
  EXPECT_FALSE(PathsProvenInSession(msgs, {" "}, false, Facts, PathStyle::Posix));
  // One proven path does not carry the other: never.go appears in no call.
  EXPECT_FALSE(PathsProvenInSession(msgs, {"Src/A.go", "never.go"}, false, Facts, PathStyle::Posix));
}

// The leading space means that the content doesn't start with "error:", so the result counts as an
// answer. Nothing is trimmed before the check.
TEST(PathsProvenInSession, FailurePrefixIsExact) {
  const std::vector<Message> msgs = {Call("c1", "edit_file", R"({"path":"a.go"})"), ResultMsg("c1", " error: spaced")};
  EXPECT_TRUE(PathsProvenInSession(msgs, {"a.go"}, true, Facts, PathStyle::Posix));
}

TEST(EvidenceContext, Values) {
  Context ctx;
  EXPECT_EQ(LedgerFromContext(ctx), nullptr);
  EXPECT_FALSE(SessionMessagesFromContext(ctx));
  EXPECT_FALSE(VedidaduProfileFromContext(ctx));
  EXPECT_FALSE(TodoStateFromContext(ctx));
  EXPECT_FALSE(AcceptanceCriteriaFromContext(ctx));

  auto ledger = std::make_shared<Ledger>();
  int calls = 0;
  Context c = WithLedger(ctx, ledger);
  c = WithSessionMessages(c, [&calls] {
    calls++;
    return std::vector<Message>{ResultMsg("x", "ok")};
  });
  c = WithVedidaduProfile(c);
  c = WithTodoState(c, {TodoItem{.Content = "a"}});
  c = WithAcceptanceCriteria(c, {});
  // An empty criteria list reads back as none at all.
  EXPECT_FALSE(AcceptanceCriteriaFromContext(c));
  c = WithAcceptanceCriteria(c, {"ac1"});

  EXPECT_EQ(LedgerFromContext(c), ledger);
  auto msgs = SessionMessagesFromContext(c);
  ASSERT_TRUE(msgs);
  EXPECT_EQ(msgs->size(), 1u);
  // Storing the callback and reading the messages once have called it a single time in total.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(VedidaduProfileFromContext(c));
  EXPECT_EQ(TodoStateFromContext(c)->at(0).Content, "a");
  EXPECT_EQ(*AcceptanceCriteriaFromContext(c), std::vector<std::string>{"ac1"});
  // A null callback reads back as no session messages.
  EXPECT_FALSE(SessionMessagesFromContext(WithSessionMessages(ctx, nullptr)));
}

}  // namespace
}  // namespace qm::evidence
