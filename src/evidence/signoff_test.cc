#include "evidence/signoff.h"

#include <gtest/gtest.h>

#include "evidence/ledger.h"
#include "evidence/receipt_test.h"
#include "evidence/tool_call.h"

namespace qm::evidence {
namespace {

using path::PathStyle;

Receipt Bash(std::string command, std::string verification = "", bool success = true) {
  Receipt r = Tool("bash", success);
  r.Command = std::move(command);
  r.Verification = std::move(verification);
  return r;
}

// A complete_step citing the given verification command, built the way the
// host builds it from the call's arguments.
Receipt SignOff(std::string command, std::string kind = "verification") {
  // The pieces are joined without JSON escaping, so kind and command must not contain quotes or
  // backslashes.
  const std::string args = R"({"step":"1","result":"done","evidence":[{"kind":")" + kind +
                           R"(","summary":"ran it","command":")" + command + R"("}]})";
  return ReceiptFromToolCall("complete_step", args, true, ToolFacts{});
}

Receipt Edit(std::vector<std::string> paths) {
  Receipt r = Tool("edit_file");
  r.Write = r.Mutation = true;
  r.MutationEvidence = "proven";
  r.Paths = std::move(paths);
  return r;
}

Receipt Read(std::vector<std::string> paths) {
  Receipt r = Tool("read_file");
  r.Read = true;
  r.Paths = std::move(paths);
  return r;
}

TEST(CompleteStepVerificationCommands, ExactKindOnly) {
  // Only the first of the five items survives. The second and third differ from the exact kind by
  // a capital and a leading space, the fourth has a command that is blank once trimmed, and the
  // last is of another kind.
  EXPECT_EQ(
      completeStepVerificationCommands(
          R"({"evidence":[{"kind":"verification","command":" go test ./... "},{"kind":"Verification","command":"make"},)"
          R"({"kind":" verification","command":"x"},{"kind":"verification","command":" "},{"kind":"manual"}]})"),
      (std::vector<std::string>{"go test ./..."}));
  // Broken JSON and an evidence field that is no list both give an empty result.
  EXPECT_TRUE(completeStepVerificationCommands("{").empty());
  EXPECT_TRUE(completeStepVerificationCommands(R"({"evidence":"x"})").empty());
}

TEST(LedgerSignoff, CitedVerificationWindow) {
  struct Case {
    std::string name;
    std::vector<Receipt> before;  // after the baseline, before the sign-off
    std::vector<Receipt> after;   // after the sign-off
    bool want;
  } cases[] = {
      {"passed", {Bash("go test ./...", "passed")}, {}, true},
      {"success without verdict", {Bash("go test ./...")}, {}, true},
      {"not_verification and success", {Bash("go test ./...", "not_verification")}, {}, true},
      {"failed receipt with passed verdict", {Bash("go test ./...", "passed", false)}, {}, true},
      {"inconclusive", {Bash("go test ./...", "inconclusive")}, {}, false},
      {"failed", {Bash("go test ./...", "failed")}, {}, false},
      {"other command", {Bash("go vet ./...", "passed")}, {}, false},
      {"run after the sign-off", {}, {Bash("go test ./...", "passed")}, false},
      {"extra arguments in the run", {Bash("go test -count=1 ./...", "passed")}, {}, true},
  };
  for (const auto& c : cases) {
    Ledger l(PathStyle::Posix);
    // Present in every row, so the rows that expect false also show that a pass from before the
    // baseline is not borrowed.
    l.Record(Bash("go test ./...", "passed"));  // 0: before the baseline
    l.Record(Edit({"a.go"}));                   // 1: the baseline
    for (const auto& r : c.before) l.Record(r);
    l.Record(SignOff("go test ./..."));
    for (const auto& r : c.after) l.Record(r);
    EXPECT_EQ(l.HasCitedVerificationAfter(1), c.want) << c.name;
  }
  // A run before the baseline does not count, but without a baseline it does.
  Ledger l(PathStyle::Posix);
  l.Record(Bash("go test ./...", "passed"));
  l.Record(Edit({"a.go"}));
  l.Record(SignOff("go test ./..."));
  EXPECT_FALSE(l.HasCitedVerificationAfter(1));
  // With -1 the run at index 0 comes into view, and it precedes the sign-off at 2, so the same
  // ledger now answers true.
  EXPECT_TRUE(l.HasCitedVerificationAfter(-1));
}

TEST(LedgerSignoff, NonVerificationCitationsNeverCount) {
  Ledger l(PathStyle::Posix);
  // The command was run, succeeded and is cited word for word, but it is not a verification
  // command, and that alone makes the answer false.
  l.Record(Bash("echo ok"));
  l.Record(SignOff("echo ok"));
  EXPECT_FALSE(l.HasCitedVerificationAfter(-1));
  // A "Verification" item is a cited check but not a delivery sign-off.
  Ledger k(PathStyle::Posix);
  k.Record(Bash("go test ./...", "passed"));
  k.Record(SignOff("go test ./...", "Verification"));
  EXPECT_EQ(k.citedChecksAfter(-1), (std::vector<std::string>{"go test ./..."}));
  // Corroboration asks only whether the cited command ran successfully, whereas the delivery query
  // below also demands the exact kind.
  EXPECT_TRUE(k.HasCorroboratedCitedCheckAfter(-1));
  EXPECT_FALSE(k.HasCitedVerificationAfter(-1));
}

TEST(LedgerSignoff, InspectionRequired) {
  Ledger l(PathStyle::Posix);
  l.Record(Edit({"a.go"}));  // 0
  l.Record(Bash("go test ./...", "passed"));
  l.Record(SignOff("go test ./..."));  // 2
  EXPECT_TRUE(l.HasCitedVerificationAfter(0));
  // The check is in order, but nothing looked at a.go between the edit and the sign-off.
  EXPECT_FALSE(l.HasSuccessfulVedidaduSignoffAfter(0));
  EXPECT_TRUE(l.HasSuccessfulVedidaduSignoffAfter(-1));  // no baseline, no inspection needed
  l.Record(Read({"a.go"}));
  EXPECT_FALSE(l.HasSuccessfulVedidaduSignoffAfter(0));  // the read came after the sign-off
  l.Record(SignOff("go test ./..."));
  // The new sign-off at 4 follows the read at 3. The test run at 1 still backs it, so one run can
  // serve more than one sign-off.
  EXPECT_TRUE(l.HasSuccessfulVedidaduSignoffAfter(0));

  Ledger shown(PathStyle::Posix);
  shown.Record(Edit({"a.go"}));
  Receipt grep = Tool("grep");
  // A search result that showed the changed file is enough as inspection, without a read of the
  // file itself.
  grep.Showed = {"a.go"};
  shown.Record(grep);
  shown.Record(Bash("go test ./...", "passed"));
  shown.Record(SignOff("go test ./..."));
  EXPECT_TRUE(shown.HasSuccessfulVedidaduSignoffAfter(0));
}

TEST(LedgerSignoff, CompleteStepAndCorroboration) {
  Ledger l(PathStyle::Posix);
  Receipt failed = SignOff("go test ./...");
  // A failed step neither signs off nor contributes its cited checks.
  failed.Success = false;
  l.Record(failed);
  EXPECT_FALSE(l.HasSuccessfulCompleteStepAfter(-1));
  EXPECT_TRUE(l.citedChecksAfter(-1).empty());
  l.Record(SignOff("make check"));  // 1
  EXPECT_TRUE(l.HasSuccessfulCompleteStepAfter(0));
  EXPECT_FALSE(l.HasSuccessfulCompleteStepAfter(1));
  EXPECT_FALSE(l.HasCorroboratedCitedCheckAfter(-1));
  l.Record(Bash("make check"));  // may come after the sign-off
  EXPECT_TRUE(l.HasCorroboratedCitedCheckAfter(-1));
  // The sign-off at 1 and the run at 2 both fall outside a baseline of 2.
  EXPECT_FALSE(l.HasCorroboratedCitedCheckAfter(2));
}

TodoItem T(std::string content, std::string status = "pending", std::string id = "") {
  return TodoItem{.Content = std::move(content), .Status = std::move(status), .StepID = std::move(id)};
}

Receipt Step(std::string step, std::optional<TodoStepMatch> match = std::nullopt, bool success = true) {
  Receipt r = Tool("complete_step", success);
  r.Step = std::move(step);
  r.TodoStep = std::move(match);
  return r;
}

TEST(SignedOffTodos, HasSuccessfulCompleteStepForTodo) {
  const std::vector<TodoItem> todos = {T("Parse the input"), T("Render the output")};
  const TodoStepMatch parse{.Found = true, .Index = 1, .Content = "Parse the input"};
  // Has the same index as the match above but unrelated content, so a comparison by position alone
  // would wrongly accept it.
  const TodoStepMatch other{.Found = true, .Index = 1, .Content = "Deploy everything"};
  EXPECT_TRUE(hasSuccessfulCompleteStepForTodo({Step("1", parse)}, 1, todos));
  // No match was recorded, so the step text itself is matched with the list, and the difference in
  // case does not matter.
  EXPECT_TRUE(hasSuccessfulCompleteStepForTodo({Step("render the output")}, 2, todos));
  EXPECT_FALSE(hasSuccessfulCompleteStepForTodo({Step("  ", parse)}, 1, todos));
  EXPECT_FALSE(hasSuccessfulCompleteStepForTodo({Step("1", parse, false)}, 1, todos));
  // A recorded match of an unrelated todo is skipped, even though "1" would match again.
  EXPECT_FALSE(hasSuccessfulCompleteStepForTodo({Step("1", other)}, 1, todos));
  EXPECT_FALSE(hasSuccessfulCompleteStepForTodo({Step("1", parse)}, 3, todos));
  EXPECT_FALSE(hasSuccessfulCompleteStepForTodo({Tool("todo_write")}, 1, todos));
}

TEST(SignedOffTodos, PreviousTodoCompleted) {
  // The leading space in the first status checks that statuses are trimmed before they are
  // compared.
  const std::vector<TodoItem> prev = {T("a", " completed"), T("b", "in_progress"), T("c", "completed", "s3")};
  EXPECT_TRUE(previousTodoCompleted(1, prev, T("a")));
  EXPECT_FALSE(previousTodoCompleted(2, prev, T("b")));
  EXPECT_TRUE(previousTodoCompleted(2, prev, T("a")));  // completed elsewhere in the list
  // Position 9 is past the end, and neither content nor status agrees, so the item can be
  // recognized only by its step id among the other entries.
  EXPECT_TRUE(previousTodoCompleted(9, prev, T("renamed", "x", "s3")));
  EXPECT_FALSE(previousTodoCompleted(1, {}, T("a")));
}

}  // namespace
}  // namespace qm::evidence
