/*
 * Checks how the controller settles a goal when a turn ends: the turn's own report, a scripted
 * evaluator or an error decides whether the goal finishes, pauses or goes on. A test binds a
 * recorder to the usage tee, may store a report in it, then calls advanceGoalAfterTurn with the
 * token taken at the binding. That call gets no recorder as an argument, so the report reaches it
 * by way of the tee. The token has to be read before the goal changes, since it is what marks a
 * turn of a replaced goal as stale.
 */
#include <gtest/gtest.h>

#include "control/controller.h"
#include "control/controller_test.h"
#include "control/turns/turn_orchestrator.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

// Answers as scripted and counts the questions.
class scriptedEvaluator : public goaleval::Evaluator {
 public:
  explicit scriptedEvaluator(Result<goaleval::Verdict> answer) : answer_(std::move(answer)) {}
  Result<goaleval::Verdict> Evaluate(const Context&, const goaleval::GoalEvidence& ev) override {
    ++calls;
    // Kept so a test can prove that the evaluator was handed the goal's text.
    seen = ev.GoalContract;
    return answer_;
  }
  int calls = 0;
  std::string seen;

 private:
  Result<goaleval::Verdict> answer_;
};

// A controller with the goal "ship it" already set, which bind() relies on: it dereferences the
// scope without a check. A null evaluator stands for none configured.
struct JudgeRig {
  testing::TempDir tmp;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  ControllerPtr c;

  explicit JudgeRig(std::shared_ptr<goaleval::Evaluator> evaluator) {
    ControllerOptions o{.Services = WaitingServices()};
    o.Sink = sink;
    o.Executor = std::make_shared<testfakes::FakeExecutor>();
    o.Evaluator = std::move(evaluator);
    c = New(std::move(o));
    c->SetSessionPath((tmp.Path() / "s1.jsonl").string());
    c->Goals().SetGoal("ship it");
  }
  // The recorder a goal turn binds; the token it was taken at.
  std::pair<std::shared_ptr<goalTurnRecorder>, uint64_t> bind() {
    auto scope = c->Goals().machine().vedidaduScope();
    uint64_t token = c->Goals().machine().continuationToken();
    auto r = std::make_shared<goalTurnRecorder>(c->Goals().machine(), scope->first, token);
    c->Goals().usageTee()->setActiveRecorder(r);
    return {r, token};
  }
};

TEST(GoalJudging, TheEvaluatorJudgesOnlyATurnWithoutAReport) {
  struct row {
    std::optional<Result<goaleval::Verdict>> evaluator;  // none: no evaluator configured
    std::optional<tool::GoalReport> report;
    int calls;
    std::string notice;  // "" : the goal goes on
  };
  using V = goaleval::Verdict;
  const row table[] = {
      {std::nullopt, std::nullopt, 0, "goal paused: the completion evaluator failed: goal evaluator unavailable"},
      {Result<V>(V{"complete", "done"}), std::nullopt, 1, "goal complete"},
      {Result<V>(V{"blocked", "needs a key"}), std::nullopt, 1, "goal blocked: needs a key"},
      {Result<V>(V{"uncertain", ""}), std::nullopt, 1,
       "goal paused: the completion evaluator is unavailable or could not judge the turn"},
      {Result<V>(V{"continue", "more"}), std::nullopt, 1, ""},
      {Result<V>(Fail(Error::New("empty goal evaluator response"))), std::nullopt, 1,
       "goal paused: the completion evaluator failed: empty goal evaluator response"},
      // The model's own report decides; the evaluator is not asked.
      {Result<V>(V{"blocked", "x"}), tool::GoalReport{"complete", "all done", ""}, 0, "goal complete"},
  };
  for (const auto& r : table) {
    std::shared_ptr<scriptedEvaluator> ev;
    if (r.evaluator) ev = std::make_shared<scriptedEvaluator>(*r.evaluator);
    JudgeRig rig(ev);
    auto [recorder, token] = rig.bind();
    if (r.report) {
      // The evaluator in this row would say blocked, so a "goal complete" notice can only come
      // from the report.
      ASSERT_TRUE(recorder->RecordGoalReport(*r.report));
    }
    goalAdvanceResult d = rig.c->Orchestration().advanceGoalAfterTurn(Background(), token, Error());
    EXPECT_EQ(d.notice, r.notice);
    EXPECT_EQ(d.shouldContinue, r.notice.empty());
    if (ev) {
      EXPECT_EQ(ev->calls, r.calls) << r.notice;
      if (r.calls) {
        EXPECT_EQ(ev->seen, "ship it");
      }
    }
    // Starts true when no notice is expected, so the search through the events matters only for
    // rows that name one.
    bool noticed = r.notice.empty();
    for (const auto& e : rig.sink->Events()) noticed |= e.Kind == event::Kind::kNotice && e.Text == r.notice;
    EXPECT_TRUE(noticed) << r.notice;
    // The finished turn's recorder must be gone from the tee, or later usage would still reach it.
    EXPECT_FALSE(rig.c->Goals().usageTee()->activeRecorder());
  }
}

TEST(GoalJudging, AStaleOrForeignTurnCountsForNothing) {
  // Would complete the goal if it were asked, so the new goal staying active shows that the old
  // turn had no say.
  auto ev = std::make_shared<scriptedEvaluator>(goaleval::Verdict{"complete", ""});
  JudgeRig rig(ev);
  auto [recorder, token] = rig.bind();
  // The goal was replaced during the turn.
  rig.c->Goals().SetGoal("another goal");
  auto d = rig.c->Orchestration().advanceGoalAfterTurn(Background(), token, Error());
  EXPECT_TRUE(d.notice.empty());
  EXPECT_FALSE(d.shouldContinue);
  EXPECT_EQ(ev->calls, 0);
  EXPECT_FALSE(rig.c->Goals().usageTee()->activeRecorder());
  EXPECT_EQ(rig.c->Goals().Goal(), "another goal");
  EXPECT_TRUE(rig.c->Goals().machine().active());

  // A turn that failed in a way the goal cannot absorb does not advance it either.
  auto [r2, t2] = rig.bind();
  // This token is current, so only the error can keep the goal from going on.
  d = rig.c->Orchestration().advanceGoalAfterTurn(Background(), t2, Error::New("provider down"));
  EXPECT_FALSE(d.shouldContinue);
  EXPECT_EQ(ev->calls, 0);
}

}  // namespace
}  // namespace qm::control
