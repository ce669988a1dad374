// The summary fold alone over a stand-in host and the scripted provider
// server: a fold commits a projection into the projection state, never takes
// the running turn, and keeps nothing when the transcript moved under it or
// its projection cannot be saved.
#include "agent/context/summary_fold.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/context/context_host_test.h"
#include "agent/context/scripted_model_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::agent {
namespace {

// The members are initialised in declaration order and refer to one another: settings takes its
// provider from rig, host takes session, and window, projection and folds are built over the
// members before them. Moving a member above one it reads would hand out an object that is not
// built yet.
struct FoldRig {
  // The window parameter hides the member of the same name inside the initialisers, so folds must
  // be given this->window; the plain name there would be the integer.
  explicit FoldRig(std::string path, int64_t window = 200000)
      : settings{.Provider = rig.Anthropic(), .SessionPath = std::move(path), .ContextWindow = window},
        projection(host, "", "", settings.SessionPath),
        window(host, projection, settings),
        folds(host, this->window, projection, settings) {}

  ScriptedModel rig;
  SessionPtr session = contexttest::Conversation(6, 400);
  contexttest::HostStub host{session};
  ContextSettings settings;
  ProjectionState projection;
  WindowBudgets window;
  SummaryFold folds;
};

TEST(SummaryFoldTest, AFoldCommitsAProjectionThatAnotherBindingRestores) {
  testing::TempDir dir;
  const std::string path = (dir.Path() / "s.jsonl").string();
  FoldRig r(path);
  r.rig.server.Enqueue(testing::ScriptedTurn().Text("Six questions were asked and answered."));

  auto [unchanged, err] = r.folds.compactToProjection(Background(), "manual", "", true, false);
  ASSERT_THAT(err, testing::IsOk());
  EXPECT_FALSE(unchanged);
  // One scripted turn is queued and one request is expected, so the fold needs a single summary
  // call.
  EXPECT_EQ(r.rig.server.Requests().size(), 1u);
  EXPECT_GT(r.projection.ProjectionVersion(), 0u);
  const auto visible = r.projection.modelVisibleMessages();
  EXPECT_LT(visible.size(), r.session->Snapshot().size());
  EXPECT_EQ(r.projection.checkpointStateCopy(), "applied");
  EXPECT_TRUE(std::filesystem::exists(ContextStatePath(path)));

  // The second host and projection share only the session and the path with the first, and the
  // path is bound afterwards, so what is restored cannot come from the first projection's memory.
  contexttest::HostStub later(r.session);
  ProjectionState restored(later, "", "", "");
  restored.BindSessionPath(path, true);
  EXPECT_EQ(restored.modelVisibleMessages().size(), visible.size());
  EXPECT_EQ(restored.checkpointStateCopy(), "restored");
}

TEST(SummaryFoldTest, TheRunningTurnIsNeverFolded) {
  FoldRig r("");
  const std::vector<provider::Message> view = r.session->Snapshot();
  // With no active turn set there must be something to fold, or the bounds checked in the loop
  // would prove little.
  const SummaryFold::foldRegion open = r.folds.planFoldRegion(view, true);
  ASSERT_TRUE(open.ok);
  // Each question i stands at 1 + 2i and carries CreatedAt 1000 + i.
  for (int turn : {1, 2, 3}) {
    SCOPED_TRACE(turn);
    r.host.activeTurn = 1000 + turn;
    // Turn 2, for example, has CreatedAt 1002 and its question at index 5, so a region may end at
    // 5 at the latest, which leaves the question itself out.
    const size_t at = static_cast<size_t>(1 + 2 * turn);
    const SummaryFold::foldRegion region = r.folds.planFoldRegion(view, true);
    EXPECT_LE(region.end, at);
    // An empty region must be reported as not ok, and a non-empty one as ok.
    EXPECT_EQ(region.ok, region.start < region.end);
  }
}

TEST(SummaryFoldTest, NothingIsKeptWhenTheTranscriptMovedDuringTheSummary) {
  testing::TempDir dir;
  const std::string path = (dir.Path() / "s.jsonl").string();
  FoldRig r(path);
  r.rig.server.Enqueue(testing::ScriptedTurn().Text("Six questions were asked and answered."));
  // The added message makes the live transcript differ from the one the summary was asked for.
  r.host.onSummary = [&] { r.session->Add(contexttest::Msg("user", "typed while the summary ran")); };

  auto [unchanged, err] = r.folds.compactToProjection(Background(), "manual", "", true, false);
  EXPECT_THAT(err, testing::ErrorIs(kConversationChanged));
  EXPECT_EQ(r.projection.ProjectionVersion(), 0u);
  EXPECT_EQ(r.projection.modelVisibleMessages().size(), r.session->Snapshot().size());
  EXPECT_FALSE(std::filesystem::exists(ContextStatePath(path)));
}

TEST(SummaryFoldTest, AProjectionThatCannotBeSavedIsNotKept) {
  testing::TempDir dir;
  // The transcript's folder is a regular file: nothing can be written beside it.
  const std::filesystem::path blocker = dir.Path() / "not-a-folder";
  // The temporary stream is closed at the end of this statement, so the blocking file exists
  // before the rig is built.
  std::ofstream(blocker) << "x";
  FoldRig r((blocker / "s.jsonl").string());
  r.rig.server.Enqueue(testing::ScriptedTurn().Text("Six questions were asked and answered."));

  auto [unchanged, err] = r.folds.compactToProjection(Background(), "manual", "", true, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("persist projection"), std::string::npos) << err.Message();
  // The failed save must leave the projection in memory as it was before the fold, with the full
  // transcript visible.
  EXPECT_EQ(r.projection.ProjectionVersion(), 0u);
  EXPECT_EQ(r.projection.checkpointStateCopy(), "none");
  EXPECT_EQ(r.projection.modelVisibleMessages().size(), r.session->Snapshot().size());
}

}  // namespace
}  // namespace qm::agent
