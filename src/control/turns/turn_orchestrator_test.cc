// The turn orchestrator's admission and the end states of its turns, over
// the components a session assembles, a real transcript in a temporary
// folder and a runner the test holds at will.
#include "control/turns/turn_orchestrator.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/controller.h"
#include "control/turns/fake_services_test.h"
#include "control/state/fakes_test.h"
#include "event/recording_sink_test.h"
#include "store/load.h"
#include "store/meta.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Answers each input as a model would (the input, then a reply, in the
// conversation), or fails, or waits for its cancel; a turn can be held
// inside the runner until the test lets it go.
class heldRunner : public agent::Runner {
 public:
  explicit heldRunner(std::shared_ptr<testfakes::FakeExecutor> exec) : exec_(std::move(exec)) {}
  enum class Ends { answers, fails, waitsForCancel };

  Error Run(const Context& ctx, std::string_view input) override {
    Ends ends;
    {
      std::lock_guard l(mu_);
      inputs_.emplace_back(input);
      ends = ends_;
    }
    exec_->Session()->Add(msg("user", std::string(input)));
    {
      std::unique_lock l(mu_);
      ++entered_;
      cv_.notify_all();
      if (ends == Ends::waitsForCancel) {
        l.unlock();
        ctx.Wait();
        return ctx.Err();
      }
      cv_.wait(l, [&] { return released_; });
    }
    if (ends == Ends::fails) return Error::New("the model went away");
    exec_->Session()->Add(msg("assistant", "answer to " + std::string(input)));
    return Error();
  }
  void endAs(Ends e) {
    std::lock_guard l(mu_);
    ends_ = e;
  }
  // Waits until a turn is inside Run.
  void waitEntered() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_ > 0; });
  }
  // This turn and every later one go on.
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> inputs() const {
    std::lock_guard l(mu_);
    return inputs_;
  }

 private:
  const std::shared_ptr<testfakes::FakeExecutor> exec_;
  mutable std::mutex mu_;
  Ends ends_ = Ends::answers;
  std::condition_variable cv_;
  std::vector<std::string> inputs_;
  int entered_ = 0;
  bool released_ = false;
};

// Holds the first turn's end on its way out, when asked to: while the sink
// is told that turn is done, the session is handing over to what comes next.
class handOverSink : public event::RecordingSink {
 public:
  explicit handOverSink(bool hold) : held_(!hold) {}
  void Emit(event::Event e) override {
    const bool hold = e.Kind == event::Kind::kTurnDone && !held_.exchange(true);
    event::RecordingSink::Emit(std::move(e));
    if (!hold) return;
    inHandOver_.count_down();
    leave_.wait();
  }
  void waitInHandOver() { inHandOver_.wait(); }
  void leaveHandOver() { leave_.count_down(); }
  std::vector<event::Event> done() {
    std::vector<event::Event> out;
    for (const auto& e : Events())
      if (e.Kind == event::Kind::kTurnDone) out.push_back(e);
    return out;
  }

 private:
  std::atomic<bool> held_;
  std::latch inHandOver_{1};
  std::latch leave_{1};
};

struct orchestratorRig {
  testing::TempDir dir;
  std::shared_ptr<handOverSink> sink;
  std::shared_ptr<testfakes::FakeExecutor> exec = std::make_shared<testfakes::FakeExecutor>();
  std::shared_ptr<heldRunner> runner = std::make_shared<heldRunner>(exec);
  std::string path;
  ControllerPtr c;

  // holdHandOver: the first turn's end waits for leaveHandOver.
  explicit orchestratorRig(bool holdHandOver = false) : sink(std::make_shared<handOverSink>(holdHandOver)) {
    path = (fs::path(dir.Path()) / "s.jsonl").string();
    exec->Session()->Add(msg("system", "you are a test"));
    ControllerOptions o{.Services = WaitingServices()};
    o.Sink = sink;
    o.Executor = exec;
    o.Runner = runner;
    o.WorkspaceRoot = dir.Path().string();
    o.SessionDir = dir.Path().string();
    o.SessionPath = path;
    o.SystemPrompt = "you are a test";
    c = New(std::move(o));
  }
  ~orchestratorRig() {
    runner->release();
    sink->leaveHandOver();
    c->Turns().waitTurnsIdle();
    c->Close();
  }
  turnOrchestrator& orchestrator() { return c->Orchestration(); }
  std::optional<store::InFlightTurnMeta> marker() const {
    auto m = store::LoadBranchMeta(path);
    if (!m || !m->found) return std::nullopt;
    return m->meta.InFlightTurn;
  }
  std::vector<std::string> saved() const {
    std::vector<std::string> out;
    auto loaded = store::LoadSession(path);
    if (!loaded || !*loaded) return out;
    // The cut-turn note, shown to the user only, stands as "(interrupted)".
    for (const auto& m : (*loaded)->Snapshot())
      out.push_back(m.LocalOnly && m.InterruptedTurn ? "(interrupted)" : m.Content);
    return out;
  }
};

TEST(TurnOrchestrator, AnAdmittedInputIsOnDiskBeforeAdmissionReturns) {
  orchestratorRig rig;
  Submitted s = rig.orchestrator().Admit(FrontEndTurnRequest("fix the test"));
  ASSERT_TRUE(s.admitted()) << s.err.Message();
  EXPECT_EQ(s.admission, TurnAdmission::Started);
  // The turn has not run yet (or is held in the runner): its words are
  // already in the session's marker, so a kill here loses nothing acknowledged.
  auto marker = rig.marker();
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->Input, "fix the test");
  EXPECT_FALSE(marker->ID.empty());

  rig.runner->waitEntered();
  rig.runner->release();
  rig.c->Turns().waitTurnsIdle();
  EXPECT_FALSE(rig.marker().has_value()) << "a finished turn takes its marker with it";
  EXPECT_THAT(rig.saved(), ElementsAre("you are a test", "fix the test", "answer to fix the test"));
}

TEST(TurnOrchestrator, AnInputWhileATurnRunsIsRefusedAndLeavesNoTrace) {
  orchestratorRig rig;
  ASSERT_TRUE(rig.orchestrator().Admit(FrontEndTurnRequest("first")).admitted());
  rig.runner->waitEntered();
  const auto before = rig.marker();
  ASSERT_TRUE(before.has_value());

  Submitted second = rig.orchestrator().Admit(FrontEndTurnRequest("second"));
  EXPECT_EQ(second.admission, TurnAdmission::Busy);
  EXPECT_FALSE(second.admitted());
  EXPECT_FALSE(second.err);
  EXPECT_EQ(rig.marker(), before) << "the refused input wrote nothing";

  rig.runner->release();
  rig.c->Turns().waitTurnsIdle();
  EXPECT_THAT(rig.runner->inputs(), ElementsAre("first"));
  EXPECT_THAT(rig.saved(), ElementsAre("you are a test", "first", "answer to first"));
}

TEST(TurnOrchestrator, AnInputWhileATurnHandsOverWaitsForItAndThenRuns) {
  orchestratorRig rig(/*holdHandOver=*/true);
  ASSERT_TRUE(rig.orchestrator().Admit(FrontEndTurnRequest("first")).admitted());
  rig.runner->waitEntered();
  rig.runner->release();
  rig.sink->waitInHandOver();

  Submitted queued = rig.orchestrator().Admit(FrontEndTurnRequest("second"));
  EXPECT_EQ(queued.admission, TurnAdmission::Parked);
  EXPECT_TRUE(queued.admitted());
  EXPECT_THAT(rig.runner->inputs(), ElementsAre("first")) << "it waits for the hand-over";

  rig.sink->leaveHandOver();
  rig.c->Turns().waitTurnsIdle();
  EXPECT_THAT(rig.runner->inputs(), ElementsAre("first", "second"));
  EXPECT_THAT(rig.saved(), ElementsAre("you are a test", "first", "answer to first", "second", "answer to second"));
  EXPECT_EQ(rig.sink->done().size(), 2u);
  EXPECT_FALSE(rig.marker().has_value());
}

TEST(TurnOrchestrator, EachWayATurnEndsIsToldAndLeavesTheSessionClean) {
  struct tc {
    const char* name;
    heldRunner::Ends ends;
    bool cancel;          // the user stops the turn while it runs
    bool wantErr;         // the turn's end carries an error
    bool wantCancelled;   // ... marked as a cancel
    std::vector<std::string> wantSaved;
  };
  const std::vector<tc> cases = {
      {"answered", heldRunner::Ends::answers, false, false, false, {"you are a test", "go", "answer to go"}},
      {"failed", heldRunner::Ends::fails, false, true, false, {"you are a test", "go"}},
      {"cancelled", heldRunner::Ends::waitsForCancel, true, true, true, {"you are a test", "go", "(interrupted)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orchestratorRig rig;
    rig.runner->endAs(c.ends);
    ASSERT_TRUE(rig.orchestrator().Admit(FrontEndTurnRequest("go")).admitted());
    rig.runner->waitEntered();
    if (c.cancel) {
      rig.c->Turns().Cancel();
    } else {
      rig.runner->release();
    }
    rig.c->Turns().waitTurnsIdle();
    auto done = rig.sink->done();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(static_cast<bool>(done[0].Err), c.wantErr) << done[0].Err.Message();
    EXPECT_EQ(done[0].Cancelled, c.wantCancelled);
    EXPECT_FALSE(rig.c->Turns().Running()) << "the session is free for the next turn";
    EXPECT_FALSE(rig.marker().has_value()) << "no marker is left for a recovery to find";
    EXPECT_EQ(rig.saved(), c.wantSaved);
  }
}

}  // namespace
}  // namespace qm::control
