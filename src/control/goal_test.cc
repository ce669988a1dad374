/*
 * Tests the goal at three depths: goalMachine alone, the controller's goal operations over a fake
 * executor, and the goal state file on disk. In a GoalRig, Bind puts a recorder into the usage
 * tee, Usage sends token counts through the controller's sink and so through that tee, and the
 * recorder's report is handed to advance as a goalTurnOutcome. A recorder belongs to the scope and
 * continuation token of the moment it was bound, so a test binds after setting the goal, and a
 * pause or a new goal cuts the recorder off. Machine-only tests fill the outcome by hand.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/controller.h"
#include "control/controller_test.h"
#include "fileutil/atomic.h"
#include "json/decode.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, so files can be compared exactly; a file that cannot be opened reads as empty.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BudgetExecutor : public testfakes::FakeExecutor {
 public:
  void ResetTaskBudget() override { ++resets; }
  std::vector<evidence::TodoItem> CanonicalTodoState() const override { return todos; }
  evidence::VedidaduCheckpoint VedidaduCheckpoint() const override { return checkpoint; }
  std::string ReadinessReason() const override { return readiness; }
  std::atomic<int> resets{0};
  std::vector<evidence::TodoItem> todos;
  evidence::VedidaduCheckpoint checkpoint;
  std::string readiness;
};

struct GoalRig {
  testing::TempDir tmp;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<BudgetExecutor> exec = std::make_shared<BudgetExecutor>();
  ControllerPtr c;
  std::string session;

  explicit GoalRig(int64_t budget = 0) {
    ControllerOptions o{.Services = WaitingServices()};
    o.Sink = sink;
    o.Executor = exec;
    o.GoalTokenBudget = budget;
    c = New(std::move(o));
    session = (tmp.Path() / "s1.jsonl").string();
    c->SetSessionPath(session);
  }
  fs::path StateFile() const { return tmp.Path() / "s1.goal-state.json"; }
  std::shared_ptr<goalTurnRecorder> Bind() {
    auto scope = c->Goals().machine().vedidaduScope();
    auto r = std::make_shared<goalTurnRecorder>(c->Goals().machine(), scope ? scope->first : "", c->Goals().machine().continuationToken());
    c->Goals().usageTee()->setActiveRecorder(r);
    return r;
  }
  void Usage(int64_t total, int64_t prompt, int64_t completion, std::string source = "") {
    event::Event e;
    e.Kind = event::Kind::kUsage;
    auto u = std::make_shared<provider::Usage>();
    u->TotalTokens = total;
    u->PromptTokens = prompt;
    u->CompletionTokens = completion;
    u->RequestCount = 1;
    e.Usage = u;
    e.UsageSource = std::move(source);
    // Sent through the controller's sink; the rig's own sink would bypass the tee and nothing
    // would be counted.
    c->sink()->Emit(std::move(e));
  }
};

TEST(GoalMachine, TokenBudgetThroughTheTeePausesAndResumeGrantsASlice) {
  GoalRig rig(1000);
  rig.c->Goals().SetGoal("ship the release");
  auto rec = rig.Bind();
  rig.Usage(1080, 0, 0);
  rig.Usage(5000, 0, 0, "title");  // title generation is not the goal's
  // Without a total, prompt and completion are added: 100 + 20 = 120, and with the 1080 before
  // that makes 1200 tokens in 2 requests.
  rig.Usage(0, 100, 20);
  EXPECT_EQ(rig.c->Goals().GoalRuntime().TokensUsed, 1200);
  EXPECT_EQ(rig.c->Goals().GoalRuntime().RequestsUsed, 2);
  EXPECT_EQ(rig.sink->Events().size(), 3u);  // every event passes on

  ASSERT_TRUE(rec->RecordGoalReport({"continue", "more to do", "next step"}));
  goalTurnOutcome o;
  o.report = rec->validReport(rec->epoch());
  o.epoch = rec->epoch();
  auto r = rig.c->Goals().machine().advance(o);
  rig.c->Goals().usageTee()->setActiveRecorder(nullptr);
  EXPECT_EQ(r.notice, "goal paused: token budget reached (1200/1000 tokens used)");
  EXPECT_FALSE(r.shouldContinue);
  // A pause also shows as blocked, so the stop cause is what tells a spent budget from a manual
  // pause.
  EXPECT_EQ(rig.c->Goals().GoalRuntime().StopCause, "budget_spend");
  EXPECT_EQ(rig.c->Goals().GoalStatus(), "blocked");

  rig.Usage(500, 0, 0);  // no goal turn bound: counted nowhere
  EXPECT_EQ(rig.c->Goals().GoalRuntime().TokensUsed, 1200);

  ASSERT_TRUE(rig.c->Goals().ResumeGoal());
  // The new limit counts from what was used: 1200 + a slice of 1000 = 2200.
  EXPECT_EQ(rig.c->Goals().GoalRuntime().TokensLimit, 2200);
  EXPECT_EQ(rig.exec->resets.load(), 1);
  EXPECT_EQ(rig.c->Goals().GoalRuntime().TurnsLimit, 0);

  // A manual pause resumes without a fresh slice or a budget reset.
  ASSERT_TRUE(rig.c->Goals().PauseGoal());
  EXPECT_FALSE(rig.c->Goals().PauseGoal());
  ASSERT_TRUE(rig.c->Goals().ResumeGoal());
  EXPECT_EQ(rig.c->Goals().GoalRuntime().TokensLimit, 2200);
  EXPECT_EQ(rig.exec->resets.load(), 1);
}

TEST(GoalMachine, AdvanceRules) {
  goalMachine m(1000);
  m.set("g", "", {});
  std::vector<evidence::TodoItem> todos = {{"X", "pending", "", 0, ""}, {"Y", "completed", "", 0, ""}};

  goalTurnOutcome complete;
  complete.report = goalTurnReport{"complete", "done", ""};
  complete.todos = todos;
  // X is still pending, so the complete report is turned down and the goal goes on with the open
  // items listed. The outcome's epoch was left unset, which advance accepts.
  auto r = m.advance(complete);
  EXPECT_TRUE(r.shouldContinue);
  EXPECT_TRUE(r.continuationText.starts_with(
      "Goal signaled complete but issues remain:\n- the following tasks are still incomplete:\n  - X (pending)\n"
      "Mark each finished item with complete_step"))
      << r.continuationText;
  EXPECT_TRUE(r.continuationText.ends_with("Then report complete again via update_goal."));
  EXPECT_EQ(r.message, "Goal is not ready to complete yet; continuing the remaining work.");
  EXPECT_EQ(m.lastContinuationReasonText(), "readiness missing:");

  // A stale epoch changes nothing.
  goalTurnOutcome stale;
  stale.epoch = r.epoch - 1;
  EXPECT_FALSE(m.advance(stale).shouldContinue);
  // Still the one turn from the first advance; the stale outcome was not counted.
  EXPECT_EQ(m.runtimeView().TurnsUsed, 1);

  // Blocked wins over a complete verdict and a spent budget.
  ASSERT_TRUE(m.foldUsage(m.vedidaduScope()->first, m.continuationToken(), 5000, 1));
  goalTurnOutcome blocked;
  blocked.report = goalTurnReport{"blocked", "：need the API key。", ""};
  blocked.verdict = goalEvaluatorVerdict{"complete", "looks done"};
  // Usage of 5000 is far over the budget of 1000 and the verdict says complete, so both rivals of
  // the blocked report are in play.
  r = m.advance(blocked);
  EXPECT_EQ(r.notice, "goal blocked: need the API key");
  EXPECT_EQ(m.runtimeView().StopCause, "");
  EXPECT_EQ(m.lastContinuationReasonText(), "：need the API key。");

  goalMachine e;
  e.set("g", "", {});
  goalTurnOutcome failed;
  failed.evaluatorError = "timeout";
  r = e.advance(failed);
  EXPECT_EQ(r.notice, "goal paused: the completion evaluator failed: timeout");
  EXPECT_EQ(e.runtimeView().StopCause, "evaluator_unavailable");

  goalMachine p;
  p.set("g", "", {});
  goalTurnOutcome paused;
  paused.pauseCause = "budget_spend";
  EXPECT_EQ(p.advance(paused).notice, "goal paused: the current Goal run reached a recoverable execution boundary");

  goalMachine done;
  done.set("g", "", {});
  goalTurnOutcome ok;
  ok.report = goalTurnReport{"complete", "", ""};
  ok.todos = {{"Y", "completed", "", 0, ""}};
  EXPECT_EQ(done.advance(ok).notice, "goal complete");
  EXPECT_EQ(done.goalText(), "");
  EXPECT_FALSE(done.resume({}).second);
}

// The bounds of a goal that goes on by itself: the continuation cap counts
// from the set or the last resume, a final report still ends the goal
// first, and an answer repeated alongside new progress is no repeat.
TEST(GoalMachine, CapsOnGoingOnByItself) {
  // A turn that wants to go on. Different answers keep the repeated-answer rule out of the way
  // when the cap is being tested.
  auto goOn = [](std::string answer, std::vector<std::string> progress = {}) {
    goalTurnOutcome o;
    o.report = goalTurnReport{"running", "more", "next"};
    o.answer = std::move(answer);
    o.progressSignatures = std::move(progress);
    return o;
  };
  goalMachine m(goalLimits{.maxContinuations = 2});
  m.set("g", "", {});
  EXPECT_TRUE(m.advance(goOn("one")).shouldContinue);
  EXPECT_TRUE(m.advance(goOn("two")).shouldContinue);
  // Turns one and two use up the cap of 2, so the third ends in a pause with no prompt to
  // continue.
  auto r = m.advance(goOn("three"));
  EXPECT_FALSE(r.shouldContinue);
  EXPECT_TRUE(r.continuationText.empty());
  EXPECT_TRUE(r.notice.starts_with("goal paused: the goal ran 2 continuation turns without finishing")) << r.notice;
  EXPECT_EQ(m.runtimeView().StopCause, "continuation_limit");
  // Resuming restarts the count: four and five go on, six pauses again.
  ASSERT_TRUE(m.resume({}).second);
  EXPECT_TRUE(m.advance(goOn("four")).shouldContinue);
  EXPECT_TRUE(m.advance(goOn("five")).shouldContinue);
  EXPECT_FALSE(m.advance(goOn("six")).shouldContinue);

  // At the cap a blocked report still blocks rather than pauses.
  goalMachine b(goalLimits{.maxContinuations = 1});
  b.set("g", "", {});
  // Uses the single continuation allowed, so another running report would pause here.
  EXPECT_TRUE(b.advance(goOn("one")).shouldContinue);
  goalTurnOutcome blocked;
  blocked.report = goalTurnReport{"blocked", "need a key", ""};
  EXPECT_EQ(b.advance(blocked).notice, "goal blocked: need a key");

  struct repeatCase {
    std::string name;
    std::vector<goalTurnOutcome> turns;
    bool pausedLast;
  };
  // A repeat needs three equal answers in a row; new progress signatures, a different answer or
  // blank text each prevent it.
  const std::vector<repeatCase> cases = {
      {"three identical answers", {goOn("same"), goOn("same"), goOn("same")}, true},
      {"identical but with new progress", {goOn("same", {"a"}), goOn("same", {"b"}), goOn("same", {"c"})}, false},
      {"an answer between", {goOn("same"), goOn("other"), goOn("same")}, false},
      {"blank answers", {goOn(""), goOn(""), goOn("")}, false},
  };
  for (const auto& c : cases) {
    goalMachine g;
    g.set("g", "", {});
    goalAdvanceResult last;
    for (const auto& t : c.turns) last = g.advance(t);
    EXPECT_EQ(!last.shouldContinue, c.pausedLast) << c.name << ": " << last.notice;
    if (c.pausedLast) {
      EXPECT_EQ(g.runtimeView().StopCause, "repeated_answer") << c.name;
    }
  }
}

TEST(GoalRecorder, ReportsUpgradesAndStaleUsage) {
  GoalRig rig;
  rig.c->Goals().SetGoal("g");
  auto rec = rig.Bind();
  auto first = rec->RecordGoalReport({"continue", "r", "n"});
  ASSERT_TRUE(first);
  // The reply echoes the reported word, though the recorder stores continue as running; the
  // conflict text below shows that stored word.
  EXPECT_EQ(*first, "update_goal: continue recorded for this turn.");
  auto again = rec->RecordGoalReport({"continue", "r", "n"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "update_goal: continue already recorded for this turn (identical report).");
  auto conflict = rec->RecordGoalReport({"continue", "other", "n"});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Message(),
            "update_goal: conflicting reports this turn (running then continue) — the later report was ignored");
  ASSERT_TRUE(rec->RecordGoalReport({"complete", "done", ""}));
  EXPECT_EQ(rec->validReport(rec->epoch())->status, "complete");
  auto final_again = rec->RecordGoalReport({"complete", "done", ""});
  ASSERT_FALSE(final_again);
  EXPECT_EQ(
      final_again.error().Message(),
      "update_goal: this turn's disposition is already final (complete); conflicting \"complete\" report ignored");

  rec->addWorkDuration(1500);
  rec->addWorkDuration(9000);  // once per turn
  EXPECT_EQ(rig.c->Goals().GoalRuntime().WorkDurationMs, 1500);

  ASSERT_TRUE(rig.c->Goals().PauseGoal());
  // The pause moved the machine on, so the recorder bound before it is no longer active and its
  // report is turned away.
  auto late = rec->RecordGoalReport({"blocked", "x", ""});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(),
            "update_goal: the active goal changed during this turn — report ignored; no goal state was changed");
  rig.Usage(100, 0, 0);  // the recorder's epoch is gone
  EXPECT_EQ(rig.c->Goals().GoalRuntime().TokensUsed, 0);

  ASSERT_TRUE(rig.c->Goals().ResumeGoal());
  auto old = rec;
  rig.c->Goals().SetGoal("another goal");
  auto fresh = rig.Bind();
  old->addUsageWithRequests(50, 1);  // a replaced goal's turn
  fresh->addUsageWithRequests(70, 1);
  // Only the fresh recorder's 70 counts; with the old one's 50 it would be 120.
  EXPECT_EQ(rig.c->Goals().GoalRuntime().TokensUsed, 70);
}

TEST(GoalStateFile, WritesTableOrderAndMigratesOnLoad) {
  EXPECT_EQ(goalStatePathFor("/x/s1.jsonl"), "/x/s1.goal-state.json");
  EXPECT_EQ(goalStatePathFor("/x/s1"), "/x/s1.goal-state.json");

  GoalRig rig;
  rig.c->Goals().SetGoal("g");
  auto scope = rig.c->Goals().machine().vedidaduScope()->first;
  // Compared byte for byte: the fields come in a fixed order and empty ones, such as the stop
  // cause, are left out. The scope is read from the machine because the test cannot know it
  // beforehand.
  EXPECT_EQ(ReadAll(rig.StateFile()), R"({"goal":"g","status":"running","researchMode":2,"scopeID":")" + scope +
                                          R"(","vedidaduCheckpoint":{"scopeID":")" + scope + R"("},"turnsLimit":-1})");
  EXPECT_EQ(fs::status(rig.StateFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string legacy = R"({"goal":"g","status":"blocked","stopCause":"no_progress","turnsLimit":20,"x":1})";
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // restore reads it.
    std::ofstream(rig.StateFile(), std::ios::trunc) << legacy;
    goalMachine m;
    // Makes the move into place fail until this block ends, so the second restore below can write.
    fileutil::ScopedMoveSeams failing(
        [](const fs::path&, const fs::path&) -> Result<> { return Fail(Error::New("disk full")); });
    auto [wrote, todos] = m.restoreFromState(rig.session);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(m.statusForDisplay(), "blocked");  // held as read
    EXPECT_EQ(ReadAll(rig.StateFile()), legacy);
  }
  goalMachine m;
  auto [wrote, todos] = m.restoreFromState(rig.session);
  // With writing possible the stopped goal runs again: the cause is cleared, the limit of 20
  // becomes -1 and the extra key x survives.
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(m.active());
  EXPECT_EQ(m.runtimeView().StopCause, "");
  auto text = ReadAll(rig.StateFile());
  // The ordered decoder keeps the keys as they stand in the file; a sorting one would make the
  // is_sorted check pass for any file.
  auto doc = json::DecodeOrdered(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["x"], 1);
  EXPECT_EQ((*doc)["status"], "running");
  EXPECT_EQ((*doc)["turnsLimit"], -1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << text;

  // A file that is not JSON stays as it is; the machine is unchanged.
  std::ofstream(rig.StateFile(), std::ios::trunc) << "not json";
  goalMachine untouched;
  EXPECT_FALSE(untouched.restoreFromState(rig.session).first);
  EXPECT_EQ(untouched.statusForDisplay(), "stopped");
  EXPECT_EQ(ReadAll(rig.StateFile()), "not json");

  // A stale epoch writes nothing.
  EXPECT_FALSE(rig.c->Goals().persistGoalStateAtEpoch(rig.c->Goals().machine().continuationToken() + 1, {}).first);
  EXPECT_EQ(ReadAll(rig.StateFile()), "not json");
}

// Four threads make 1000 strict writes while one pause happens among them. A snapshot taken before
// the pause but written after it must not put running back into the file.
TEST(GoalStateFile, ConcurrentWritesNeverRegress) {
  GoalRig rig;
  rig.c->Goals().SetGoal("long goal");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) rig.c->Goals().GoalStrict(true);
    });
  // Only makes it likely that the pause falls among the writes; the checks hold for any timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(rig.c->Goals().PauseGoal());
  for (auto& t : threads) t.join();
  auto on_disk = ReadAll(rig.StateFile());
  auto doc = json::Decode(on_disk);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["status"], "blocked");
  EXPECT_EQ((*doc)["stopCause"], "manual");
  rig.c->Goals().GoalStrict(true);  // the machine's current state, written again
  EXPECT_EQ(ReadAll(rig.StateFile()), on_disk);
}

TEST(GoalMachine, EvaluatorEvidenceAndCheckpoint) {
  GoalRig rig;
  rig.c->Goals().SetGoal("make the tests pass");
  // One completed and one in progress give 2 total, 1 incomplete; the empty readiness text is
  // shown as ready.
  rig.exec->todos = {{"a", "completed", "", 0, ""}, {"b", "in_progress", "", 0, ""}};
  provider::Message m;
  m.Role = "assistant";
  m.Content = "All green.";
  rig.exec->Session()->Add(m);
  auto ev = rig.c->Goals().goalEvaluatorEvidence();
  EXPECT_EQ(ev.GoalContract, "make the tests pass");
  EXPECT_EQ(ev.AssistantFinal, "All green.");
  EXPECT_EQ(ev.TodoSummary, "todos: 2 total, 1 incomplete; delivery readiness: ready");
  EXPECT_EQ(ev.TurnStatus, "turns: 0, requests: 0, tokens: 0, work time: 0s (observational)");

  // Only the goal's own scope is taken.
  rig.exec->checkpoint = {"other-scope", true, true, false, false};
  // The criteria flag is set in this checkpoint, so its absence afterwards comes from the foreign
  // scope; the same flags are taken once the scope matches.
  rig.c->Goals().persistGoalVedidaduCheckpoint();
  EXPECT_FALSE(rig.c->Goals().machine().vedidaduState().criteriaEstablished);
  rig.exec->checkpoint.ScopeID = rig.c->Goals().machine().vedidaduScope()->first;
  rig.c->Goals().persistGoalVedidaduCheckpoint();
  EXPECT_TRUE(rig.c->Goals().machine().vedidaduState().criteriaEstablished);
  EXPECT_NE(ReadAll(rig.StateFile()).find("\"criteriaEstablished\":true"), std::string::npos);
}

TEST(GoalHelpers, TextsAndEvidence) {
  struct Row {
    int64_t ms;
    const char* want;
  };
  // Halves round up: 59499 ms gives 59s, 59500 ms rounds to 60 seconds and reads 1m, and 90000 ms,
  // one and a half minutes, reads 2m. A single millisecond shows as 1s, not 0s; zero and negative
  // values give 0s.
  for (auto r : {Row{1, "1s"}, Row{59499, "59s"}, Row{59500, "1m"}, Row{90000, "2m"}, Row{5400000, "1h 30m"},
                 Row{3600000, "1h"}, Row{0, "0s"}, Row{-5, "0s"}})
    EXPECT_EQ(GoalWorkDurationText(r.ms), r.want) << r.ms;

  std::vector<std::string> fresh = {std::string(129, 'x'), "  "};  // never kept
  for (int i = 0; i < 600; ++i) fresh.push_back("sig-" + std::to_string(i));
  auto [merged, added] = mergeGoalProgressEvidence({}, fresh);
  EXPECT_TRUE(added);
  // The 600 usable signatures are cut to 512, and the newest stays last.
  ASSERT_EQ(merged.size(), 512u);
  EXPECT_EQ(merged.back(), "sig-599");
  EXPECT_FALSE(mergeGoalProgressEvidence(merged, {"sig-599"}).second);

  std::string long_goal;
  for (int i = 0; i < 40; ++i) long_goal += "word\n";
  EXPECT_EQ(ShortGoalForNotice(long_goal).size(), 163u);
  // The full-width marks take several bytes each in UTF-8 and must go as whole characters.
  EXPECT_EQ(cleanGoalBlockReason("：need it。"), "need it");
  // One character over the limit: 400 are kept and the three dots come on top, so the result has
  // 403.
  EXPECT_EQ(clipGoalReason(std::string(401, 'a')), std::string(400, 'a') + "...");
}

}  // namespace
}  // namespace qm::control
