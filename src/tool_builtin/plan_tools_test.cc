/*
 * Drives the plan tools through Execute and compares the texts they return, so the wording the
 * model reads is pinned along with the decision. The list and sign-off tests fill a Turn with
 * receipts, a held list, a transcript, criteria or checks and convert it with Ctx(), because
 * Execute takes nothing but a context and arguments. A refusal is compared as "error " plus its
 * message, which lets one string column hold both outcomes. The goal test works on
 * testGoalRecorder instead, whose stored report shows what a call changed; its steps build on each
 * other and must keep their order.
 */
#include "tool_builtin/plan_tools.h"

#include <functional>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "evidence/context.h"
#include "evidence/tool_call.h"
#include "evidence/verification.h"
#include "instruction/verify_check.h"
#include "planmode/planmode.h"
#include "testing/result_matchers.h"
#include "text/printf.h"
#include "tool/call_context.h"

namespace qm::tool::builtin {
namespace {

// A goal turn's recorder as the controller keeps it: one disposition per
// turn, ignored once the goal's turn is no longer active.
class testGoalRecorder : public tool::GoalTurnRecorder {
 public:
  // Whether the goal machine still counts the turn of this scope and epoch
  // as active; null counts it as active.
  using ActiveFunc = std::function<bool(const std::string& scope, uint64_t epoch)>;

  // Scope and epoch are fixed for the recorder's life, so each turn needs its own recorder: the
  // goal test makes one for epoch 3 and another for epoch 4.
  testGoalRecorder(std::string scope, uint64_t epoch, ActiveFunc active)
      : scope_(std::move(scope)), epoch_(epoch), active_(std::move(active)) {}

  Result<std::string> RecordGoalReport(const tool::GoalReport& report) override;

  // The stored report ("continue" stored as "running"), given only for this
  // epoch while the turn is still active.
  std::optional<tool::GoalReport> Report(uint64_t epoch) const;

 private:
  // Runs the callback while the caller holds mu_. The mutex is not recursive, so the callback must
  // not call back into this recorder.
  bool activeLocked() const { return !active_ || active_(scope_, epoch_); }

  const std::string scope_;
  const uint64_t epoch_;
  const ActiveFunc active_;
  // Guards stored_ and final_; the other members are const and need no lock. It is mutable so that
  // the const Report can take it.
  mutable std::mutex mu_;
  std::optional<tool::GoalReport> stored_;
  // Set when a complete or blocked report is stored. It cannot go back to false, because
  // RecordGoalReport returns early once it is set.
  bool final_ = false;
};

Result<std::string> testGoalRecorder::RecordGoalReport(const tool::GoalReport& report) {
  // Held for the whole call, which makes check and store one step: two concurrent first reports
  // cannot both find stored_ empty.
  std::lock_guard lock(mu_);
  // Tested before the stored report is looked at, so a turn that has ended gets this refusal even
  // for a repeat of what it already recorded.
  if (!activeLocked()) {
    return Fail(Error::New(
        "update_goal: the active goal changed during this turn — report ignored; no goal state was changed"));
  }
  tool::GoalReport next = report;
  // The copy is renamed, not the caller's report. Replies quote report.Status, so a "continue"
  // call is answered with "continue", while a conflict names the stored form first: "running then
  // continue".
  if (next.Status == "continue") next.Status = "running";
  // A final disposition accepts nothing more, not even the same status again: "complete" after
  // "complete" fails here, whereas a repeated "continue" succeeds further down.
  if (stored_ && final_) {
    return Fail(
        text::GoErrorf("update_goal: this turn's disposition is already final (%s); conflicting %q report ignored",
                       stored_->Status, report.Status));
  }
  if (stored_) {
    // A running report is stored: only the same report or a final one may follow.
    if (next.Status == stored_->Status && next.Reason == stored_->Reason && next.NextAction == stored_->NextAction) {
      // Status, reason and next action all agree, so the repeat is reported as a success and
      // nothing is stored again.
      return text::Sprintf("update_goal: %s already recorded for this turn (identical report).", report.Status);
    }
    // From running, the turn can move to complete or blocked. A second "continue" with another
    // reason is refused and the first report stays in place, so a final report can still follow.
    if (next.Status != "complete" && next.Status != "blocked") {
      return Fail(
          text::GoErrorf("update_goal: conflicting reports this turn (%s then %s) — the later report was ignored",
                         stored_->Status, report.Status));
    }
  }
  // Reached by the first report of the turn or by a final report that replaces a running one.
  stored_ = next;
  final_ = next.Status != "running";
  return text::Sprintf("update_goal: %s recorded for this turn.", report.Status);
}

std::optional<tool::GoalReport> testGoalRecorder::Report(uint64_t epoch) const {
  std::lock_guard lock(mu_);
  // The epoch must be the recorder's own and the turn still active. Otherwise nothing is returned,
  // even though stored_ may still hold a report.
  if (epoch != epoch_ || !activeLocked()) return std::nullopt;
  return stored_;
}

using evidence::TodoItem;
using qm::testing::HasMessage;

std::string Todos(const std::vector<TodoItem>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : items) list.push_back(evidence::ToJSON(t));
  return nlohmann::ordered_json{{"todos", list}}.dump();
}

// A turn's evidence: a real ledger, optionally a canonical list and a transcript.
struct Turn {
  // Fixed to Posix so that the "/ws/..." paths in the cases do not depend on the host's path
  // rules.
  std::shared_ptr<evidence::Ledger> ledger = std::make_shared<evidence::Ledger>(path::PathStyle::Posix);
  std::optional<std::vector<TodoItem>> canonical;
  std::vector<provider::Message> transcript;
  std::vector<std::string> criteria;
  std::vector<instruction::VerifyCheck> checks;
  bool delivery = false;
  bool withLedger = true;

  // Records one finished call. Receipts must be added in the order the calls are meant to have
  // run, because the project-check cases turn on it: the same "make test" counts after a write but
  // not before one.
  void Ran(std::string_view tool, std::string_view args, bool ok, bool read_only = true, bool writes = false) {
    ledger->Record(evidence::ReceiptFromToolCall(tool, args, ok, {read_only, writes}));
  }
  void Bash(std::string_view command, bool ok = true) {
    // A command is recorded as not read-only, yet not marked as a writer either; its ok flag is
    // what separates proof from a failed run.
    Ran("bash", nlohmann::json{{"command", command}}.dump(), ok, false);
  }
  void Wrote(std::string_view path) {
    // Marked as a writer, which makes the path available to diff evidence and makes project checks
    // due again.
    Ran("write_file", nlohmann::json{{"path", path}, {"content", "x"}}.dump(), true, false, true);
  }
  // A call of an earlier turn, answered with output.
  void Earlier(std::string id, std::string tool, std::string args, std::string output) {
    // Call and answer are two messages tied together by the id. Nothing goes into the ledger, so
    // such a run can be found through the transcript alone, and its outcome shows just in the
    // output: "ok" proves a step, "error: exit status 1" does not.
    provider::Message a;
    a.Role = "assistant";
    provider::ToolCall call;
    call.ID = id;
    call.Name = tool;
    call.Arguments = args;
    a.ToolCalls.push_back(call);
    provider::Message r;
    r.Role = "tool";
    r.ToolCallID = id;
    r.Content = output;
    transcript.push_back(a);
    transcript.push_back(r);
  }

  Context Ctx() const {
    Context c;
    if (withLedger) c = evidence::WithLedger(c, ledger);
    if (canonical) c = evidence::WithTodoState(c, *canonical);
    // The callback keeps its own copy of the transcript, so the context neither sees later changes
    // to this Turn nor depends on its lifetime.
    auto msgs = transcript;
    c = evidence::WithSessionMessages(c, [msgs] { return msgs; });
    c = evidence::WithAcceptanceCriteria(c, criteria);
    // Checks are attached when there are any, while the criteria above are passed even when the
    // list is empty.
    if (!checks.empty()) c = instruction::WithVerifyChecks(c, checks);
    if (delivery) c = evidence::WithVedidaduProfile(c);
    return c;
  }
};

// Together these three form a valid serial list: one item in progress and the pending ones behind
// it. Cases reuse their Content to change a status without changing the title.
const TodoItem A{"Write the parser", "in_progress"};
const TodoItem B{"Wire the parser", "pending"};
const TodoItem C{"Test the parser", "pending"};

TEST(TodoWriteTest, ChecksEveryReplacementAgainstTheHeldList) {
  TodoWriteTool tool;
  struct Case {
    std::string name;
    // The list the host holds. When it is unset and no prior write is given, the arguments are
    // judged as an initial list, in which no item may start completed.
    std::optional<std::vector<TodoItem>> canonical;
    std::vector<TodoItem> prior_write;  // a todo_write receipt of this turn
    std::string args;
    std::string want;  // result text, or the refusal after "error "
    // Adds the plan replacement authorisation to the context, with which the item in progress may
    // be replaced by other work instead of being protected.
    bool authorized = false;
  };
  const std::vector<Case> cases = {
      {"first list",
       std::nullopt,
       {},
       Todos({A, B, C}),
       "Todos updated: 3 total — 0 completed, 1 in progress, 2 pending."},
      {"empty list without baseline",
       std::nullopt,
       {},
       R"({"todos":[]})",
       "Task list unchanged: 0 total — 0 completed, 0 in progress, 0 pending. The host already holds this list."},
      {"held list resent",
       std::vector<TodoItem>{A, B},
       {},
       Todos({A, B}),
       "Task list unchanged: 2 total — 0 completed, 1 in progress, 1 pending. The host already holds this list."},
      {"bad status",
       std::nullopt,
       {},
       R"({"todos":[{"content":"A","status":"In_Progress"}]})",
       "error todo 1: invalid status \"In_Progress\" (want pending|in_progress|completed)"},
      {"padded status",
       std::nullopt,
       {},
       R"({"todos":[{"content":"A","status":" pending"}]})",
       "error todo 1: invalid status \" pending\" (want pending|in_progress|completed)"},
      {"empty content",
       std::nullopt,
       {},
       R"({"todos":[{"content":"","status":"pending"}]})",
       "error todo 1: content is required"},
      {"level 2",
       std::nullopt,
       {},
       R"({"todos":[{"content":"A","status":"in_progress","level":2}]})",
       "error todo 1: invalid level 2 (want 0 phase | 1 sub-step)"},
      {"level -1",
       std::nullopt,
       {},
       R"({"todos":[{"content":"A","status":"in_progress","level":-1}]})",
       "error todo 1: invalid level -1 (want 0 phase | 1 sub-step)"},
      {"not an object",
       std::nullopt,
       {},
       R"([1])",
       "error invalid args: json: cannot unmarshal array into Go value of type builtin.todoWriteArgs"},
      {"initial completed",
       std::nullopt,
       {},
       Todos({{"A", "completed"}, {"B", "in_progress"}}),
       "error initial todo 1 \"A\" cannot start completed; establish the task list before doing the work, then sign "
       "off the current item with complete_step"},
      {"completion without sign-off",
       std::vector<TodoItem>{A, B},
       {},
       Todos({{A.Content, "completed"}, {B.Content, "in_progress"}}),
       "error todo 1 \"Write the parser\" cannot become completed without signing off the current item with "
       "complete_step"},
      {"completion after a todo_write of the turn",
       std::nullopt,
       {A, B},
       Todos({{A.Content, "completed"}, {B.Content, "in_progress"}}),
       "error todo 1 \"Write the parser\" is newly completed but has no matching successful complete_step receipt in "
       "this turn; sign each finished item off with complete_step first — it advances the list for you, so send this "
       "todo_write again only to change something else about it"},
      {"current removed",
       std::vector<TodoItem>{A, B},
       {},
       R"({"todos":[]})",
       "error current todo 1 \"Write the parser\" cannot be removed or replaced while it is in_progress; complete it "
       "with complete_step before changing the remaining list"},
      {"current demoted",
       std::vector<TodoItem>{A, B},
       {},
       Todos({{"Read the design notes", "in_progress"}, {A.Content, "pending"}, B}),
       "error current todo 1 \"Write the parser\" cannot move back to pending; keep it in_progress or complete it "
       "with complete_step"},
      {"current removed with authorisation",
       std::vector<TodoItem>{A, B},
       {},
       Todos({{"Something else", "in_progress"}}),
       "Todos updated: 1 total — 0 completed, 1 in progress, 0 pending.",
       true},
      {"colliding step ids",
       std::nullopt,
       {},
       Todos({{"A", "in_progress", "", 0, "a"}, {"B", "pending", "", 0, " a "}}),
       "error todo 2 \"B\" reuses step_id \"a\", already claimed by todo 1; give a new item its own id"},
      {"retitle keeping the id",
       std::vector<TodoItem>{{"Write the parser", "in_progress", "", 0, "s1"}},
       {},
       Todos({{"Write the new parser", "in_progress", "", 0, "s1"}}),
       "Todos updated: 1 total — 0 completed, 1 in progress, 0 pending."},
      {"retitle dropping the id",
       std::vector<TodoItem>{{"Write the parser", "in_progress", "", 0, "s1"}},
       {},
       Todos({{"Write the parser now", "in_progress"}}),
       "error todo 1 \"Write the parser now\" dropped its step_id \"s1\"; re-send it with step_id \"s1\" so its "
       "completion stays attached across retitles and reordering"},
      {"completed history reordered",
       std::vector<TodoItem>{{"X", "completed"}, A, B},
       {},
       Todos({A, {"X", "completed"}, B}),
       "error todo 2 \"X\" is completed after unfinished work; serial task lists require completed items to form a "
       "prefix"},
      {"completed history dropped",
       std::vector<TodoItem>{{"Ship the release", "completed"}, A, B},
       {},
       Todos({A, B}),
       "error completed task history cannot be removed, changed, or reordered while the plan is active; preserve "
       "every completed item at its original position"},
      {"new work after everything finished",
       std::vector<TodoItem>{{"Ship the release", "completed"}},
       {},
       Todos({{"Next thing", "in_progress"}}),
       "Todos updated: 1 total — 0 completed, 1 in progress, 0 pending."},
  };
  for (const auto& c : cases) {
    // A new Turn for each case keeps receipts and lists from leaking into the next one.
    Turn t;
    t.canonical = c.canonical;
    // Recorded as a successful receipt while canonical stays unset, so the ledger is the one
    // source for the held list.
    if (!c.prior_write.empty()) t.Ran("todo_write", Todos(c.prior_write), true);
    Context ctx = t.Ctx();
    if (c.authorized) ctx = WithPlanReplacementAuthorization(ctx);
    auto got = tool.Execute(ctx, c.args);
    std::string text = got ? *got : "error " + got.error().Message();
    // EXPECT lets the remaining cases run after a mismatch; the case name tells which one failed.
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(CompleteStepTest, RefusalsAndSignOffs) {
  CompleteStepTool tool;
  // A fragment without braces. Each case puts an identity in front, for example
  // "{\"step_index\":3," + verified + "}", and so cites the same command "go test ./..." with a
  // different setup.
  const std::string verified =
      R"("result":"done","evidence":[{"kind":"verification","summary":"passes","command":"go test ./..."}])";
  std::vector<TodoItem> twenty;
  // Twenty items are more than the refusal lists: it shows the first 12 and closes with "… 8
  // more", which is 20 - 12.
  for (int i = 1; i <= 20; ++i)
    twenty.push_back({"Item number " + std::to_string(i), i == 1 ? "in_progress" : "pending"});
  struct Case {
    std::string name;
    // Prepares the Turn before the call. Null leaves it empty, which suits arguments that are
    // refused on their own. std::function also allows the capture that the twenty-item case needs.
    std::function<void(Turn&)> setup;
    std::string args;
    std::string want;
  };
  // The opening cases fail on the arguments alone. A step_index of 0 with an empty step counts as
  // giving no identity, whereas -1 is refused even though a step is named. A result made of blanks
  // counts as missing, and the evidence kind is compared with its case, so "Manual" is invalid.
  const std::vector<Case> cases = {
      {"missing identity", nullptr,
       R"({"step_index":0,"step":"","result":"x","evidence":[{"kind":"manual","summary":"s"}]})",
       "error step_id, step, or step_index is required — cite the task-list item you are completing, preferring its "
       "stable step_id"},
      {"negative index", nullptr,
       R"({"step_index":-1,"step":"A","result":"x","evidence":[{"kind":"manual","summary":"s"}]})",
       "error step_index must be a positive 1-based task-list number"},
      {"no result", nullptr, R"({"step":"A","result":" ","evidence":[{"kind":"manual","summary":"s"}]})",
       "error result is required — state what is now true after finishing this step"},
      {"no evidence", nullptr, R"({"step":"A","result":"x","evidence":[]})",
       "error at least one evidence item is required — don't mark a step complete without showing why it's done (run "
       "a check, cite the diff, or confirm manually)"},
      {"bad kind", nullptr, R"({"step":"A","result":"x","evidence":[{"kind":"Manual","summary":"s"}]})",
       "error evidence 1: invalid kind \"Manual\" (want one of: verification, review, diff, files, manual)"},
      {"step 3 verified",
       [](Turn& t) {
         // The index counts from 1, so step_index 3 names "C", the item in progress behind two
         // completed ones.
         t.canonical = std::vector<TodoItem>{{"A", "completed"}, {"B", "completed"}, {"C", "in_progress"}};
         // The arguments cite "go test ./...", but the command that ran has a "cd" in front and a
         // "-run" option behind. The citation still counts as host-verified.
         t.Bash("cd pkg && go test ./... -run X");
       },
       "{\"step_index\":3," + verified + "}",
       "Step \"3\" signed off with 1 evidence item(s) [verification]. Host evidence: host-verified 1, "
       "manual/unverified 0. Todo step: todo-matched 3 (\"C\"). The host advanced the task list; continue with the "
       "next step."},
      {"no task list at all", [](Turn& t) { t.Bash("go test ./..."); }, "{\"step\":\"anything\"," + verified + "}",
       "Step \"anything\" signed off with 1 evidence item(s) [verification]. Host evidence: host-verified 1, "
       "manual/unverified 0. The host advanced the task list; continue with the next step."},
      {"renewal of a completed item",
       [](Turn& t) {
         // Signing off a completed item again is accepted, but the reply says that the list is
         // unchanged instead of announcing an advance.
         t.canonical = std::vector<TodoItem>{{"A", "completed"}};
         t.Bash("go test ./...");
       },
       "{\"step_index\":1," + verified + "}",
       "Step \"1\" signed off with 1 evidence item(s) [verification]. Host evidence: host-verified 1, "
       "manual/unverified 0. Todo step: todo-matched 1 (\"A\"). The matched todo was already completed; the task list "
       "is unchanged."},
      {"pending item",
       [](Turn& t) {
         // Item 2 is still pending while item 1 is in progress. Signing out of order is refused,
         // and the refusal names the item to finish first.
         t.canonical = std::vector<TodoItem>{A, B};
       },
       "{\"step_index\":2," + verified + "}",
       "error step \"2\" matches pending todo 2 \"Wire the parser\"; complete_step only signs the current in_progress "
       "item; finish todo 1 \"Write the parser\" first"},
      {"phase with open sub-steps",
       [](Turn& t) {
         // Level 1 makes "Sub one" a sub-step of the phase before it. The phase is itself in
         // progress, yet it cannot be signed off while that sub-step is open.
         t.canonical = std::vector<TodoItem>{{"Phase", "in_progress"}, {"Sub one", "pending", "", 1}};
       },
       "{\"step_index\":1," + verified + "}",
       "error step \"1\" matches phase 1 \"Phase\" whose sub-steps are unfinished; complete sub-step 2 \"Sub one\" "
       "first, then sign the phase off"},
      {"twenty items, no match", [&](Turn& t) { t.canonical = twenty; }, "{\"step\":\"zzz\"," + verified + "}",
       "error step \"zzz\" has no matching todo_write item in the current task list; cite a todo verbatim or by "
       "number: 1) \"Item number 1\", 2) \"Item number 2\", 3) \"Item number 3\", 4) \"Item number 4\", 5) \"Item "
       "number 5\", 6) \"Item number 6\", 7) \"Item number 7\", 8) \"Item number 8\", 9) \"Item number 9\", 10) \"Item "
       "number 10\", 11) \"Item number 11\", 12) \"Item number 12\", … 8 more"},
      {"ids offered",
       [](Turn& t) {
         // With a step_id on the list, the refusal offers the available ids first and adds the
         // numbered titles in brackets. The list of twenty has no ids and is offered by title and
         // number.
         t.canonical = std::vector<TodoItem>{{"A", "in_progress", "", 0, "plan_step_01"}};
       },
       "{\"step_id\":\"plan_step_09\"," + verified + "}",
       "error step \"plan_step_09\" has no matching todo_write item in the current task list; cite the item's stable "
       "step_id — available ids: plan_step_01 (list: 1) \"A\")"},
      {"criterion outside the plan",
       [](Turn& t) {
         // The cited id is " c9 ", and the refusal quotes "c9": padding is removed before the
         // lookup, so what fails is the missing criterion.
         t.criteria = {"c1", "c2"};
       },
       R"({"step":"A","result":"x","evidence":[{"kind":"manual","summary":"s","criterion_id":" c9 "}]})",
       "error evidence 1: criterion_id \"c9\" is not in the approved plan; cite one of: c1, c2"},
      {"only a failed run", [](Turn& t) { t.Bash("go test ./...", false); }, "{\"step\":\"A\"," + verified + "}",
       "error evidence 1: verification command \"go test ./...\" ran but exited non-zero, so it can't prove the step; "
       "if the non-zero exit is itself the expected proof (e.g. a file is gone), re-run it so it succeeds (append "
       "\"|| true\") and sign off again"},
      {"failing evidence on the current item",
       [](Turn& t) {
         t.canonical = std::vector<TodoItem>{A};
         // A different command than the cited one, so the refusal can offer "make lint" as what
         // really ran.
         t.Bash("make lint");
       },
       "{\"step_index\":1," + verified + "}",
       "error evidence 1: verification command \"go test ./...\" has no matching successful receipt — cite the command "
       "exactly as it ran in the session; commands that ran: [\"make lint\"] — pick the matching one and retry "
       "complete_step; todo 1 \"Write the parser\" remains in_progress — repair the evidence and retry this step "
       "before moving on"},
      {"a tool name is no command",
       [](Turn& t) {
         // A call of the grep tool is no proof for a shell command "grep -r foo". The hint shows
         // this call by its tool name and the bash call after it by its command line.
         t.Earlier("c1", "grep", R"({"pattern":"foo"})", "a.go:1: foo");
         t.Earlier("c2", "bash", R"({"command":"go vet ./pkg"})", "ok");
       },
       R"({"step":"A","result":"x","evidence":[{"kind":"verification","summary":"s","command":"grep -r foo"}]})",
       "error evidence 1: verification command \"grep -r foo\" has no matching successful receipt — cite the command "
       "exactly as it ran in the session; commands that ran: [\"grep\" \"go vet ./pkg\"] — pick the matching one and "
       "retry complete_step"},
      {"an earlier turn's run proves it",
       [](Turn& t) { t.Earlier("c2", "bash", R"({"command":"go vet ./pkg"})", "ok"); },
       R"({"step":"A","result":"x","evidence":[{"kind":"verification","summary":"s","command":"go vet ./pkg"}]})",
       "Step \"A\" signed off with 1 evidence item(s) [verification]. Host evidence: host-verified 1, "
       "manual/unverified 0. The host advanced the task list; continue with the next step."},
      {"a refused earlier run proves nothing",
       [](Turn& t) { t.Earlier("c2", "bash", R"({"command":"go vet ./pkg"})", "error: exit status 1"); },
       R"({"step":"A","result":"x","evidence":[{"kind":"verification","summary":"s","command":"go vet ./pkg"}]})",
       "error evidence 1: verification command \"go vet ./pkg\" has no matching successful receipt — cite the command "
       "exactly as it ran in the session"},
      {"manual alone after a change", [](Turn& t) { t.Wrote("/ws/src/a.go"); },
       R"({"step":"A","result":"x","evidence":[{"kind":"manual","summary":"looked"}]})",
       "error manual evidence cannot stand alone in a turn that already has receipts — cite what the host observed: "
       "the command you ran (kind verification), or the files you changed or read (kind diff/files); touched this "
       "turn: [\"/ws/src/a.go\"] — cite one as it actually ran, or run the check now"},
      {"manual alone in a quiet turn", nullptr,
       R"({"step":"A","result":"x","evidence":[{"kind":"manual","summary":"looked"}]})",
       "Step \"A\" signed off with 1 evidence item(s) [manual]. Host evidence: host-verified 0, manual/unverified 1. "
       "The host advanced the task list; continue with the next step."},
      {"diff of an unwritten path",
       [](Turn& t) {
         // The hint lists the newest write first and shortens both paths to "…/b.go" and "…/a.go".
         // The manual case above, with a single written file, shows its path in full.
         t.Wrote("/ws/src/a.go");
         t.Wrote("/ws/src/b.go");
       },
       R"({"step":"A","result":"x","evidence":[{"kind":"diff","summary":"s","paths":["/ws/src/c.go"]}]})",
       "error evidence 1: diff paths have no matching successful writer receipt in this turn; files written this "
       "turn: [\"…/b.go\" \"…/a.go\"] — cite one as it actually ran, or run the check now"},
      {"files named by a command", [](Turn& t) { t.Bash("cat /ws/README.md"); },
       R"({"step":"A","result":"x","evidence":[{"kind":"files","summary":"s","paths":["/ws/README.md"]}]})",
       "Step \"A\" signed off with 1 evidence item(s) [files]. Host evidence: host-verified 1, manual/unverified 0. "
       "The host advanced the task list; continue with the next step."},
      {"opaque command in the delivery profile",
       [](Turn& t) {
         // In this profile a successful run is not enough; the command must also be a recognised
         // verification.
         t.delivery = true;
         t.Wrote("/ws/a.go");
         // Matches the cited command exactly and succeeded, so the refusal can come from nothing
         // but the missing recognition.
         t.Bash("grep -r foo .");
       },
       R"({"step":"A","result":"x","evidence":[{"kind":"verification","summary":"s","command":"grep -r foo ."}]})",
       "error evidence 1: command \"grep -r foo .\" ran successfully but is not a recognized delivery verification; do "
       "not cite an opaque command as verification. If this was only a visible/manual inspection, cite kind manual or "
       "files without a command, then rerun and cite a recognized verifier after any opaque mutation. " +
           evidence::VerificationCommandSummary()},
      {"project check missing after the write",
       [](Turn& t) {
         // Runs before the write, so it says nothing about the changed file. The receipt exists
         // and succeeded, but it is too old to satisfy the check.
         t.Bash("make test");
         t.Wrote("/ws/a.go");
         // The source file and its line come back in the refusal as "/ws/AGENTS.md:7".
         t.checks = {{"make test", "/ws/AGENTS.md", 7}};
       },
       R"({"step":"A","result":"x","evidence":[{"kind":"diff","summary":"s","paths":["/ws/a.go"]}]})",
       "error project check \"make test\" from /ws/AGENTS.md:7 has no matching successful bash receipt after the "
       "latest matching write in this turn"},
      {"project check after the write",
       [](Turn& t) {
         t.Wrote("/ws/a.go");
         // The same two events as in the case before, in the opposite order: now the check follows
         // the latest write and is counted as "project checks 1".
         t.Bash("make test");
         t.checks = {{"make test", "", 0}};
       },
       R"({"step":"A","result":"x","evidence":[{"kind":"diff","summary":"s","paths":["/ws/a.go"]}]})",
       "Step \"A\" signed off with 1 evidence item(s) [diff]. Host evidence: host-verified 1, manual/unverified 0. "
       "Project checks: project checks 1. The host advanced the task list; continue with the next step."},
  };
  for (const auto& c : cases) {
    // Setup runs on a fresh Turn before Ctx() is called, since the context copies the list, the
    // criteria and the transcript at that moment.
    Turn t;
    if (c.setup) c.setup(t);
    auto got = tool.Execute(t.Ctx(), c.args);
    std::string text = got ? *got : "error " + got.error().Message();
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(CompleteStepTest, HiddenWhilePlanning) {
  CompleteStepTool tool;
  // Visibility follows the planning state in the context: an empty context shows the tool, an
  // active plan mode hides it.
  EXPECT_TRUE(tool.ProviderVisible(Context()));
  EXPECT_FALSE(tool.ProviderVisible(planmode::WithActive(Context(), true)));
  // Asked with the very context in which the tool is visible, Unavailable still returns its text.
  // A non-empty text is therefore no sign that the tool is hidden; that is for ProviderVisible to
  // say.
  EXPECT_EQ(tool.Unavailable(Context()),
            "blocked: complete_step is only available after plan approval. While planning, keep task state with "
            "todo_write and present the plan for user approval.");
  EXPECT_FALSE(tool.PlanModeSafe());
  EXPECT_TRUE(tool.Sequential(Context(), "{}"));
  // accept() checks that the text parses as JSON, not that it is a meaningful schema. An
  // unbalanced brace in any of the three schemas would fail here.
  EXPECT_TRUE(nlohmann::json::accept(tool.Schema()));
  EXPECT_TRUE(nlohmann::json::accept(TodoWriteTool().Schema()));
  EXPECT_TRUE(nlohmann::json::accept(UpdateGoalTool().Schema()));
}

TEST(CompleteStepTest, CommandHintsCutAtACodePoint) {
  // 'a' then two-byte runes: byte 80 falls inside one, which stays whole out.
  std::string s = "a";
  // The string is 1 + 50 * 2 = 101 bytes long. The 40th "é" fills offsets 79 and 80, so a cut at
  // 80 would keep half of it; 79 bytes remain, followed by the ellipsis.
  for (int i = 0; i < 50; ++i) s += "é";
  EXPECT_EQ(clipHintBytes(s, 80), s.substr(0, 79) + "…");
  // The limit is inclusive: 80 bytes pass unchanged and 81 are cut. The ellipsis is added on top
  // of the limit, so a clipped hint can be longer than 80 bytes.
  EXPECT_EQ(clipHintBytes(std::string(80, 'x'), 80), std::string(80, 'x'));
  EXPECT_EQ(clipHintBytes(std::string(81, 'x'), 80), std::string(80, 'x') + "…");
}

TEST(UpdateGoalTest, ValidatesAndRecords) {
  UpdateGoalTool tool;
  // Without a recorder in the context there is no goal turn to report on, so the tool is hidden.
  EXPECT_FALSE(tool.ProviderVisible(Context()));
  // With a null callback this turn stays active throughout, so the refusals below come from the
  // arguments or the stored report and not from a changed goal.
  auto recorder = std::make_shared<testGoalRecorder>("goal-1", 3, nullptr);
  Context goal = WithGoalTurnRecorder(Context(), recorder);
  EXPECT_TRUE(tool.ProviderVisible(goal));
  // Yields a context without the recorder and must leave goal itself as it is, because the calls
  // below still report through it.
  EXPECT_FALSE(tool.ProviderVisible(WithoutGoalTurnRecorder(goal)));

  auto run = [&](const Context& ctx, std::string args) {
    auto got = tool.Execute(ctx, args);
    return got ? *got : "error " + got.error().Message();
  };
  // Refusals change nothing.
  EXPECT_EQ(run(goal, R"({"status":"done"})"),
            "error update_goal: status must be one of continue|complete|blocked, got \"done\" — no goal state was "
            "changed");
  // A reason made of blanks counts as missing.
  EXPECT_EQ(run(goal, R"({"status":"blocked","reason":"  "})"),
            "error update_goal: reason is required for blocked — no goal state was changed");
  EXPECT_EQ(run(goal, R"({"status":"complete","completion":{"verified":["go test ./...","  "]}})"),
            "error update_goal: completion.verified[1] is empty — cite the command as it actually ran, or leave the "
            "list out");
  // Valid arguments, but no recorder in the context, so a call that gets through to a hidden tool
  // is still refused.
  EXPECT_EQ(run(Context(), R"({"status":"complete"})"),
            "error update_goal is only available while an active goal turn is running — no goal state was changed");
  // The comparison stops after 33 characters, at the "j" that opens the parser's own message, so
  // the rest of that wording is not pinned.
  EXPECT_EQ(run(goal, R"({"status":7})").substr(0, 33), "error invalid update_goal args: j");
  // None of the refusals reached the recorder: the first accepted report would have been stored.
  EXPECT_FALSE(recorder->Report(3));

  EXPECT_EQ(run(goal, R"({"status":"continue","reason":"more","next_action":"tests"})"),
            "update_goal: continue recorded for this turn.");
  // Accepted as "continue" but stored as "running"; the tool's reply keeps the caller's word.
  EXPECT_EQ(recorder->Report(3)->Status, "running");
  EXPECT_FALSE(recorder->Report(4));
  EXPECT_EQ(run(goal, R"({"status":"continue","reason":"more","next_action":"tests"})"),
            "update_goal: continue already recorded for this turn (identical report).");
  // Another reason and no next action make this a conflict, not a repeat. The stored report
  // survives, which is why the complete report below is still accepted.
  EXPECT_EQ(run(goal, R"({"status":"continue","reason":"other"})"),
            "error update_goal: conflicting reports this turn (running then continue) — the later report was ignored");
  // The status is trimmed and lowercased before it is checked, so " Complete " passes. A blank
  // entry under unverified is counted, giving "1 unverified", whereas a blank entry under verified
  // was refused above.
  EXPECT_EQ(run(goal, R"({"status":" Complete ","completion":{"verified":["go test ./..."],"unverified":["  "]}})"),
            "update_goal: complete recorded for this turn. Completion account recorded (1 verified, 1 unverified, 0 "
            "risks); the verified commands are reconciled against this session's receipts.");
  EXPECT_EQ(run(goal, R"({"status":"complete"})"),
            "error update_goal: this turn's disposition is already final (complete); conflicting \"complete\" report "
            "ignored");
  // The final report has replaced the running one, and the refused repeat did not disturb it.
  EXPECT_EQ(recorder->Report(3)->Status, "complete");

  // A fresh turn: complete without an account; then the goal changes.
  bool active = true;
  // The callback captures active by reference, so changing the local variable ends the turn
  // without touching the recorder. The variable is declared first and so outlives the recorder
  // that reads it.
  auto second = std::make_shared<testGoalRecorder>(
      "goal-1", 4, [&](const std::string& scope, uint64_t epoch) { return active && scope == "goal-1" && epoch == 4; });
  Context turn2 = WithGoalTurnRecorder(Context(), second);
  EXPECT_EQ(run(turn2, R"({"status":"complete"})"),
            "update_goal: complete recorded for this turn. No completion account was given: the report will carry "
            "only what the host could observe.");
  active = false;
  // The recorder already holds a final report here, yet the refusal speaks of the changed goal:
  // the activity test comes before the one for a final disposition.
  EXPECT_EQ(run(turn2, R"({"status":"blocked","reason":"r"})"),
            "error update_goal: the active goal changed during this turn — report ignored; no goal state was changed");
  // The complete report is still stored, but an inactive turn no longer gives it out, so a report
  // from a goal that has since changed cannot be acted on.
  EXPECT_FALSE(second->Report(4));
}

}  // namespace
}  // namespace qm::tool::builtin
