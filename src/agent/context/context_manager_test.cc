// The context handling on its own, over a stand-in host: the notice ladder
// it appends to the host's session, and a fold against the scripted provider
// server whose projection file a second manager restores.
#include "agent/context/context_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "agent/context/context_host_test.h"
#include "agent/context/scripted_model_test.h"
#include "testing/temp_dir.h"

namespace qm::agent {
namespace {

using contexttest::HostStub;
using contexttest::KindsOf;
using contexttest::Msg;

// Drives a ContextManager over HostStub, first through the notice path alone and then through a
// whole fold with its file. The first test needs no provider because a configured window is enough
// to measure a budget. The second follows one projection through commit, restoring and
// invalidation, counting provider requests so that a hidden second summary would show.
TEST(ContextManagerTest, TheBudgetNoticeGoesIntoTheHostsSessionOncePerRung) {
  auto session = std::make_shared<agent::Session>();
  session->Add(Msg("system", "be brief"));
  // Past the upper rung at once, so the notice's own text cannot climb another.
  session->Add(Msg("user", std::string(13500, 'a')));
  HostStub host(session);
  // The default ratio of 0.85 puts the trigger at 3400 and the upper rung at 3128. At four
  // characters a token the long message alone comes to about 3375.
  ContextManager cm(host, {.ContextWindow = 4000});
  const size_t before = session->Snapshot().size();
  cm.Window().appendContextBudgetNotice();
  auto after = session->Snapshot();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().Role, "user");
  EXPECT_TRUE(after.back().Content.starts_with(kMidTurnNoticePrefix));
  // This phrase occurs only in the text of the second rung, so finding it proves the first was
  // skipped.
  EXPECT_NE(after.back().Content.find("Land what you know now"), std::string::npos) << after.back().Content;
  EXPECT_EQ(KindsOf(host.sink->Events()), std::vector<event::Kind>{event::Kind::kNotice});
  // The same rung of the same generation is not told twice.
  cm.Window().appendContextBudgetNotice();
  EXPECT_EQ(session->Snapshot().size(), before + 1);
  EXPECT_EQ(host.sink->Events().size(), 1u);
}

TEST(ContextManagerTest, AFoldIsStoredBesideTheTranscriptAndRestoredByAnotherManager) {
  testing::TempDir dir;
  ScriptedModel rig;
  const std::string path = (dir.Path() / "s.jsonl").string();
  auto session = std::make_shared<agent::Session>();
  session->Add(Msg("system", "be brief"));
  for (int i = 0; i < 6; ++i) {
    session->Add(Msg("user", "question " + std::to_string(i) + " " + std::string(400, 'q')));
    session->Add(Msg("assistant", "answer " + std::to_string(i) + " " + std::string(400, 'r')));
  }
  rig.server.Enqueue(testing::ScriptedTurn().Text("The user asked six questions; each was answered."));
  HostStub host(session);
  // The session path matters: with an empty one the fold would be kept in memory only and there
  // would be no file to restore.
  ContextSettings settings{.Provider = rig.Anthropic(), .SessionPath = path, .ContextWindow = 200000};
  ContextManager cm(host, settings);

  // An Error converts to true when it holds a failure, so false is success.
  ASSERT_FALSE(cm.CompactNow(Background(), ""));
  ASSERT_EQ(rig.server.Requests().size(), 1u) << "one summary call";
  const auto visible = cm.Projection().modelVisibleMessages();
  EXPECT_LT(visible.size(), session->Snapshot().size());
  EXPECT_GT(cm.Projection().ProjectionVersion(), 0u);
  const auto kinds = KindsOf(host.sink->Events());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), event::Kind::kCompactionStarted), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), event::Kind::kCompactionDone), kinds.end());

  HostStub later(session);
  // Built from the same settings, so its prompt cache key agrees with the one saved. Construction
  // does not read the file; the explicit load below does.
  ContextManager restored(later, settings);
  restored.Projection().LoadProjectionSidecar(path);
  EXPECT_EQ(restored.ContextMaintenanceSnapshot().CheckpointState, "restored");
  // Equal sizes show that the restored manager sees the fold and not the full transcript.
  EXPECT_EQ(restored.Projection().modelVisibleMessages().size(), visible.size());
  EXPECT_EQ(rig.server.Requests().size(), 1u) << "restoring asks the provider nothing";

  // Drops the state in memory and removes the file. With no projection left, the visible messages
  // are the transcript again.
  restored.Projection().InvalidateProjection();
  EXPECT_EQ(restored.Projection().modelVisibleMessages().size(), session->Snapshot().size());
  // A third manager has no memory of the fold, so only a leftover file could make it see fewer
  // messages.
  ContextManager afresh(later, settings);
  afresh.Projection().LoadProjectionSidecar(path);
  EXPECT_EQ(afresh.Projection().modelVisibleMessages().size(), session->Snapshot().size()) << "the file went with it";
}

}  // namespace
}  // namespace qm::agent
