// The session queries alone, over a scripted session view and executor:
// compaction inside the session-change guard (refused during a turn, the
// guard always given back), jobs scoped to the view's session, unsaved
// changes judged against the view's current path.
#include "control/session/session_queries.h"

#include <gtest/gtest.h>

#include "control/state/fakes_test.h"
#include "control/session/session_save.h"
#include "control/state/turn_types.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

// Checks the queries with a view whose path, id and errors each test sets by hand, and an executor
// that records compaction requests. QueryRig joins them with a real job manager and keeps a
// pointer to the view, so a test can change the session under a live SessionQueries and ask again.
// The view's begun and ended counters show whether the change guard was balanced.
struct scriptedQueryView : sessionQueryView {
  std::string path;
  std::string id = "mine";
  Error beginErr;
  int begun = 0, ended = 0;
  std::vector<std::string> grants;

  std::string sessionPath() const override { return path; }
  std::string sessionID() const override { return id; }
  std::string systemPrompt() const override { return "the prompt"; }
  std::vector<std::string> sessionAuthorizations() const override { return grants; }
  void restoreSessionAuthorizations(const std::vector<std::string>& g) override { grants = g; }
  bool imageInputEnabled() const override { return true; }
  Error beginChange() override {
    // A refusal leaves begun untouched, so begun and ended match at 0 when the guard was never
    // taken.
    if (beginErr) return beginErr;
    ++begun;
    return Error();
  }
  void endChange() override { ++ended; }
};

struct compactingExecutor : testfakes::FakeExecutor {
  std::vector<std::string> focuses;
  Error compactErr;
  Error CompactNow(const Context&, std::string_view focus) override {
    // The focus is recorded before the scripted error is returned, so a failing compaction still
    // counts as one attempt.
    focuses.emplace_back(focus);
    return compactErr;
  }
};

struct QueryRig {
  std::shared_ptr<compactingExecutor> exec = std::make_shared<compactingExecutor>();
  std::shared_ptr<jobs::Manager> jobs = jobs::NewManager(event::NopSink());
  scriptedQueryView* view = nullptr;
  std::unique_ptr<SessionQueries> q;

  // The view is owned by q once moved, so the raw pointer is good just as long as q is. Passing
  // false leaves the executor null while exec itself still exists.
  explicit QueryRig(bool with_executor = true) {
    auto v = std::make_unique<scriptedQueryView>();
    view = v.get();
    q = std::make_unique<SessionQueries>(
        std::move(v), SessionQueryParts{.Executor = with_executor ? exec : nullptr, .Jobs = jobs, .Label = "main"});
  }
};

TEST(SessionQueries, CompactRunsInsideTheChangeGuard) {
  struct compactCase {
    std::string name;
    Error beginErr;
    Error compactErr;
    std::string want;  // "" : no error
    int wantCompacts;
  };
  // The last two cases both fail at beginChange: the running-turn error must come back reworded,
  // the other word for word, and neither may reach the executor.
  const std::vector<compactCase> cases = {
      {"idle", Error(), Error(), "", 1},
      {"compaction fails", Error(), Error::New("nothing to compact"), "nothing to compact", 1},
      {"turn running", ErrTurnRunning, Error(), "cannot compact while a turn is running", 0},
      {"another change", Error::New("a session change is under way"), Error(), "a session change is under way", 0},
  };
  for (const auto& c : cases) {
    // A new rig for each case starts the counters and the focus list from zero.
    QueryRig rig;
    rig.view->beginErr = c.beginErr;
    rig.exec->compactErr = c.compactErr;
    Error err = rig.q->Compact(Background(), "the tests");
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
    EXPECT_EQ(rig.exec->focuses.size(), static_cast<size_t>(c.wantCompacts)) << c.name;
    EXPECT_EQ(rig.view->ended, rig.view->begun) << c.name << ": a guard taken is given back, one refused is not";
  }
  // With no executor, Compact returns success before asking for the guard, hence begun stays 0.
  QueryRig bare(false);
  EXPECT_FALSE(bare.q->Compact(Background(), ""));
  EXPECT_EQ(bare.view->begun, 0) << "nothing to compact without an agent";
}

TEST(SessionQueries, JobsAreThoseOfTheViewsSession) {
  QueryRig rig;
  // The jobs block until their context ends, so both are still unfinished when the lists are read.
  auto wait = [](const Context& ctx, const jobs::Writer&) {
    ctx.Wait();
    return jobs::RunResult{"", Error()};
  };
  auto mine = rig.jobs->StartForSession("mine", "bash", "a", wait);
  auto theirs = rig.jobs->StartForSession("theirs", "bash", "b", wait);
  ASSERT_EQ(rig.q->Jobs().size(), 1u);
  EXPECT_EQ(rig.q->Jobs()[0].ID, mine->ID);
  // The refused cancel must leave this job running, because it is expected in the list once the
  // view switches to "theirs".
  EXPECT_FALSE(rig.q->CancelJob(theirs->ID)) << "cancel stays inside the session";
  rig.view->id = "theirs";
  ASSERT_EQ(rig.q->Jobs().size(), 1u) << "the session the view names now";
  EXPECT_EQ(rig.q->Jobs()[0].ID, theirs->ID);
  // The view names "theirs" by now, so this kill crosses sessions, which CancelJob just refused to
  // do.
  EXPECT_TRUE(rig.q->KillJob(mine->ID)) << "kill reaches any session";
  EXPECT_TRUE(rig.q->CancelJob(theirs->ID));
}

TEST(SessionQueries, UnsavedChangesAreJudgedAgainstTheCurrentPath) {
  testing::TempDir dir;
  QueryRig rig;
  provider::Message m;
  m.Role = "user";
  m.Content = "hello";
  rig.exec->Session()->Add(m);
  rig.view->path = (dir.Path() / "a.jsonl").string();
  EXPECT_TRUE(rig.q->SessionHasUnsavedChanges());
  // An Error converts to true on failure, so ASSERT_FALSE demands that the save succeeded before
  // the checks below depend on it.
  ASSERT_FALSE(saveSessionToStore(*rig.exec->Session(), rig.view->path, true));
  EXPECT_FALSE(rig.q->SessionHasUnsavedChanges());
  EXPECT_TRUE(rig.q->SessionPersistedState().second);
  // No message was added since the save; the changed path alone turns the answer back to true.
  rig.view->path = (dir.Path() / "b.jsonl").string();
  EXPECT_TRUE(rig.q->SessionHasUnsavedChanges()) << "saved elsewhere is not saved here";
}

}  // namespace
}  // namespace qm::control
