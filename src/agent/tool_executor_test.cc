// The tool round on its own: a ToolExecutor over a fake of its host and a
// registry of small real tools, with no agent around it.
#include "agent/tool_executor.h"

#include <gtest/gtest.h>

#include "agent/pipeline_rig_test.h"

namespace qm::agent {
namespace {

// The host's side of the round, as plain fields the test sets and reads.
class ExecHostFake : public ToolRoundHost {
 public:
  SessionPtr Session() const override { return session; }
  std::shared_ptr<evidence::Ledger> Ledger() const override { return ledger; }
  bool planMode() const override { return planning; }
  bool vedidaduProfile() const override { return delivery; }
  std::optional<taskpolicy::TaskPolicy> TurnPolicy() const override { return policy; }
  bool vedidaduCriteriaEstablished() const override { return criteria; }
  void establishVedidaduCriteria() override { criteria = true; }
  std::vector<evidence::TodoItem> CanonicalTodoState() const override { return todos; }
  bool hasActiveCanonicalTodo() const override {
    for (const auto& t : todos)
      if (t.Status == "in_progress") return true;
    return false;
  }
  void setTodoState(std::vector<evidence::TodoItem> t) override { todos = std::move(t); }
  void advanceCanonicalTodo(std::string_view step) override { advanced.push_back(std::string(step)); }
  planTransition recoveryPlanTransition(std::string_view, std::string_view) const override { return {}; }
  bool mutationEscapesPlan(std::string_view, std::string_view) const override { return escapes; }
  recoveryTask recoveryTaskFacts() const override { return {"goal:ship", "ship the fix"}; }
  void steerHostNotice(std::string text) override { notices.push_back(std::move(text)); }
  Context withTurnServices(const Context& ctx, bool) const override { return ctx; }
  tool::SnipHint snipStrategyFor(std::string_view) const override { return {}; }
  std::string sessionPath() const override { return spillSession; }
  void observeRoundOutcome(int64_t ledger_start) override { rounds.push_back(ledger_start); }

  SessionPtr session = std::make_shared<agent::Session>();
  std::shared_ptr<evidence::Ledger> ledger = std::make_shared<evidence::Ledger>();
  bool planning = false;
  bool delivery = false;
  std::optional<taskpolicy::TaskPolicy> policy;
  bool criteria = false;
  bool escapes = false;
  std::vector<evidence::TodoItem> todos;
  std::vector<std::string> advanced;
  std::vector<std::string> notices;
  std::vector<int64_t> rounds;
  std::string spillSession;
};

// Refuses the tools it names, allows the rest.
class NamedDenyGate : public tool::Gate {
 public:
  explicit NamedDenyGate(std::set<std::string> deny) : deny_(std::move(deny)) {}
  tool::GateVerdict Check(const Context&, std::string_view tool, std::string_view, bool) override {
    if (deny_.contains(std::string(tool))) return {.Allowed = false, .Reason = "not on this project"};
    return {.Allowed = true};
  }

 private:
  std::set<std::string> deny_;
};

struct ExecRig {
  testing::TempDir dir;
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>();
  std::shared_ptr<Rendezvous> rv = std::make_shared<Rendezvous>();
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  ExecHostFake host;
  // The gate the executor keeps; a test swaps its target.
  std::shared_ptr<tool::GateSwitch> gates = std::make_shared<tool::GateSwitch>();
  AgentServices services{{.Gate = gates, .Sink = sink}};

  ExecRig() {
    host.spillSession = (dir.Path() / "s.jsonl").string();
  }
  std::filesystem::path work() const { return dir.Path(); }
  ToolExecutor Make(ToolExecutorSettings s = {}) {
    s.Tools = tools;
    if (s.WriteWorkspaceRoot.empty()) s.WriteWorkspaceRoot = work().string();
    return ToolExecutor(host, services, std::move(s));
  }
  std::vector<std::string> CardIDs() const {
    std::vector<std::string> ids;
    for (const auto& e : sink->Events())
      if (e.Kind == event::Kind::kToolResult) ids.push_back(e.Tool.ID);
    return ids;
  }
};

TEST(ToolExecutorTest, ADeniedCallIsReportedAndTheRoundGoesOn) {
  ExecRig rig;
  rig.tools->Add(std::make_shared<ReadTool>("search", rig.rv, "found"));
  rig.tools->Add(std::make_shared<FixedTool>("secrets", "the keys", false, true));
  auto edit = std::make_shared<EditTool>(rig.work());
  rig.tools->Add(edit);
  rig.gates->Switch(std::make_shared<NamedDenyGate>(std::set<std::string>{"secrets", "edit"}));
  auto exec = rig.Make();

  auto res = exec.executeBatch(Background(),
                               {Call("1", "secrets"), Call("2", "search"), Call("3", "edit", R"({"path":"a.txt"})"),
                                Call("4", "search"), Call("5", "edit", R"({"path":"b.txt"})")});
  ASSERT_EQ(res.texts.size(), 5u);
  // The model hears each refusal in the call's own slot; reads after it still run.
  EXPECT_EQ(res.texts[0], "blocked: not on this project");
  EXPECT_TRUE(res.outcomes[0].blocked);
  EXPECT_EQ(res.texts[1], "found");
  EXPECT_EQ(res.texts[2], "blocked: not on this project");
  EXPECT_EQ(res.texts[3], "found");
  // A refused change holds back the later changes of the round.
  EXPECT_EQ(res.texts[4], kSkipText);
  EXPECT_TRUE(exec.mutationDependencyBarrier());
  EXPECT_EQ(edit->runs.load(), 0);
  EXPECT_EQ(rig.CardIDs(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(rig.host.rounds, (std::vector<int64_t>{0}));

  // The next round starts without the barrier.
  auto next = exec.executeBatch(Background(), {Call("6", "search")});
  EXPECT_FALSE(exec.mutationDependencyBarrier());
  EXPECT_EQ(next.texts[0], "found");
}

TEST(ToolExecutorTest, ACancelledContextStopsTheRound) {
  ExecRig rig;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  rig.tools->Add(std::make_shared<EditTool>(rig.work(), [&, c = cancel]() mutable {
    if (++runs == 2) c();
  }));
  auto exec = rig.Make();
  std::vector<provider::ToolCall> calls;
  for (int i = 1; i <= 4; ++i)
    calls.push_back(Call(std::to_string(i), "edit", fmt::format(R"({{"path":"{}.txt"}})", i)));

  auto res = exec.executeBatch(ctx, calls);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(res.texts[1], "edited");
  EXPECT_EQ(res.texts[2], kCancelledText);
  EXPECT_EQ(res.texts[3], kCancelledText);
  EXPECT_FALSE(std::filesystem::exists(rig.work() / "3.txt"));
  // Every call still has its card, and a cancelled round scores no outcome.
  EXPECT_EQ(rig.CardIDs(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(rig.host.rounds.empty());

  // Cancelled before the round: nothing runs at all.
  auto none = exec.executeBatch(ctx, {Call("5", "edit")});
  EXPECT_EQ(none.texts, (std::vector<std::string>{std::string(kCancelledText)}));
  EXPECT_EQ(runs.load(), 2);
}

TEST(ToolExecutorTest, SideBySideReadsKeepTheirCallOrder) {
  ExecRig rig;
  for (int i = 0; i < 3; ++i)
    rig.tools->Add(std::make_shared<ReadTool>("r" + std::to_string(i), rig.rv, "out" + std::to_string(i)));
  auto exec = rig.Make();
  // The first sleeps longest, so the readers finish in reverse order.
  auto res = exec.executeBatch(
      Background(), {Call("a", "r0", R"({"meet":3,"sleep_ms":60})"), Call("b", "r1", R"({"meet":3,"sleep_ms":30})"),
                     Call("c", "r2", R"({"meet":3})")});
  EXPECT_EQ(rig.rv->maxInside, 3);
  EXPECT_EQ(res.texts, (std::vector<std::string>{"out0", "out1", "out2"}));
  EXPECT_EQ(rig.CardIDs(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ToolExecutorTest, TheHostHearsTodosAndTheGatesReadItsFacts) {
  ExecRig rig;
  rig.tools->Add(std::make_shared<FixedTool>("todo_write", "saved", false, true));
  rig.tools->Add(std::make_shared<FixedTool>("complete_step", "signed off", false, false));
  rig.tools->Add(std::make_shared<EditTool>(rig.work()));
  rig.host.delivery = true;
  auto exec = rig.Make();
  auto one = [&](provider::ToolCall c) { return exec.executeBatch(Background(), {std::move(c)}).outcomes[0]; };

  // Without criteria a delivery turn may not change anything.
  EXPECT_EQ(one(Call("1", "edit", R"({"path":"a.txt"})")).errMsg, "blocked: delivery acceptance criteria required");
  const std::string todos = R"({"todos":[{"content":"fix it","status":"in_progress"}]})";
  EXPECT_EQ(one(Call("2", "todo_write", todos)).output, "saved");
  EXPECT_TRUE(rig.host.criteria);
  ASSERT_EQ(rig.host.todos.size(), 1u);
  EXPECT_EQ(rig.host.todos[0].Content, "fix it");
  EXPECT_EQ(one(Call("3", "edit", R"({"path":"a.txt"})")).output, "edited");
  one(Call("4", "complete_step", R"({"step":"fix it"})"));
  EXPECT_EQ(rig.host.advanced, (std::vector<std::string>{"fix it"}));

  // A read-only plan policy refuses the change the gates above let through.
  taskpolicy::TaskPolicy readOnly;
  readOnly.PlanModeReadOnly = true;
  rig.host.policy = readOnly;
  EXPECT_EQ(one(Call("5", "edit", R"({"path":"b.txt"})")).errMsg, "blocked: task policy forbids mutation");
  EXPECT_FALSE(std::filesystem::exists(rig.work() / "b.txt"));
  // Each round told the host where its receipts began.
  EXPECT_EQ(rig.host.rounds.size(), 5u);
  EXPECT_LT(rig.host.rounds.front(), rig.host.rounds.back());
}

TEST(ToolExecutorTest, SwitchedServicesReachTheNextCall) {
  ExecRig rig;
  auto edit = std::make_shared<EditTool>(rig.work());
  rig.tools->Add(edit);
  auto exec = rig.Make({.AgentID = "exec-1"});

  EXPECT_EQ(exec.executeBatch(Background(), {Call("1", "edit", R"({"path":"a.txt"})")}).texts[0], "edited");
  rig.gates->Switch(std::make_shared<NamedDenyGate>(std::set<std::string>{"edit"}));
  auto guard = std::make_shared<FakeRecoveryGate>();
  guard->notice = "read the file before the next edit";
  rig.services.SetRecoveryGate(guard);
  auto other = std::make_shared<event::RecordingSink>();
  rig.services.SetSink(other);
  rig.host.escapes = true;

  auto res = exec.executeBatch(Background(), {Call("2", "edit", R"({"path":"b.txt"})")});
  EXPECT_EQ(res.texts[0], "blocked: not on this project");
  EXPECT_EQ(edit->runs.load(), 1);
  // Auto Guard was asked with the host's task and the executor's identity.
  ASSERT_EQ(guard->proposals.size(), 1u);
  EXPECT_EQ(guard->proposals[0].AgentID, "exec-1");
  EXPECT_EQ(guard->proposals[0].TaskScopeID, "goal:ship");
  EXPECT_EQ(guard->proposals[0].TaskSummary, "ship the fix");
  EXPECT_TRUE(guard->proposals[0].ExpandedScope);
  // The card went to the sink set last, none to the first.
  size_t cards = 0;
  for (const auto& e : other->Events()) cards += e.Kind == event::Kind::kToolResult;
  EXPECT_EQ(cards, 1u);
  EXPECT_EQ(rig.CardIDs(), (std::vector<std::string>{"1"}));

  // A call that ran tells the guard, whose notice goes to the host.
  rig.gates->Switch(nullptr);
  exec.executeBatch(Background(), {Call("3", "edit", R"({"path":"c.txt"})")});
  ASSERT_EQ(guard->observations.size(), 1u);
  EXPECT_EQ(guard->observations[0].TaskScopeID, "goal:ship");
  EXPECT_EQ(rig.host.notices, (std::vector<std::string>{"read the file before the next edit"}));
}

}  // namespace
}  // namespace qm::agent
