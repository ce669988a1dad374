// The checkpoint keeper alone: a real store in a temporary folder, a real
// conversation and a session view that records what the keeper asks of it.
#include "control/checkpoints/checkpoint_keeper.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/checkpoints/rewind_refusal.h"
#include "store/paths.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;

// Drives checkpointKeeper against a fake session whose counters and lists show which calls reached
// it. keeperRig joins the fake, a temporary folder and a bound keeper, and its turn() plays a
// whole user turn: open, question, answer. With one system message in front, successive turns
// therefore begin at 1, 3 and 5. The tests read results both from the keeper's lookups and from
// the fake's fields. Each test, and each row of a table test, builds its own rig, so no state
// carries over.
class fakeCheckpointSession : public checkpointSession {
 public:
  // Switching this off also makes conversation() return null, as the interface requires without an
  // agent.
  bool agent = true;
  agent::SessionPtr session = std::make_shared<agent::Session>();
  std::string path;
  // While set, beginChange returns it, which is how the tests imitate a running turn.
  Error changeRefusal;
  int saves = 0;
  int rewrites = 0;
  // Changes begun minus changes ended. It must be back at 0 after an operation, whether that
  // succeeded or was refused.
  int changesOpen = 0;
  std::vector<std::shared_ptr<checkpoint::MutationObserver>> observers;
  // Mutable because notice() is const in the interface and still has to record its text.
  mutable std::vector<std::string> notices;

  bool hasAgent() const override { return agent; }
  agent::SessionPtr conversation() const override { return agent ? session : nullptr; }
  void observeMutations(std::shared_ptr<checkpoint::MutationObserver> o) override { observers.push_back(o); }
  void conversationRewritten() override { ++rewrites; }
  std::pair<bool, Error> saveRewrite() override {
    ++saves;
    return {true, Error()};
  }
  std::string sessionPath() const override { return path; }
  Error beginChange() override {
    // A refused change is not counted, so an endChange after a refusal would show up as -1.
    if (changeRefusal) return changeRefusal;
    ++changesOpen;
    return Error();
  }
  void endChange() override { --changesOpen; }
  void notice(event::Level, std::string text) const override { notices.push_back(std::move(text)); }
  // The index and direction of each summary request, in call order; no real summary is made.
  std::vector<std::pair<int64_t, bool>> summarized;
  Error summarizeAtBoundary(const Context&, int64_t index, bool after) override {
    summarized.emplace_back(index, after);
    return Error();
  }
};

provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

std::vector<std::string> contents(const agent::SessionPtr& s) {
  std::vector<std::string> out;
  for (const auto& m : s->Snapshot()) out.push_back(m.Content);
  return out;
}

struct keeperRig {
  // Declared before the keeper and so destroyed after it: the folder outlives the store that works
  // in it.
  testing::TempDir dir;
  // Not owned. The keeper owns the fake, so this pointer is valid only as long as the keeper
  // lives.
  fakeCheckpointSession* view;
  std::unique_ptr<checkpointKeeper> keeper;

  keeperRig() {
    auto v = std::make_unique<fakeCheckpointSession>();
    // Taken before the move below, which leaves v empty.
    view = v.get();
    view->path = (fs::path(dir.Path()) / "s.jsonl").string();
    // Occupies index 0, which is why the first turn begins at 1.
    view->session->Add(msg("system", "be brief"));
    keeper = std::make_unique<checkpointKeeper>(std::move(v), dir.Path(), DefaultClock());
    keeper->rebind(view->path);
  }

  // One user turn: its checkpoint opens before the question goes in.
  std::shared_ptr<guardedTurnCompletion> turn(const std::string& question) {
    auto completion = std::make_shared<guardedTurnCompletion>();
    // The completion travels in the context, where open finds it and attaches the checkpoint
    // record. Opening after the Add below would put the boundary one too high.
    keeper->open(withGuardedTurnCompletion(Background(), completion), question);
    view->session->Add(msg("user", question));
    view->session->Add(msg("assistant", "answer to " + question));
    return completion;
  }
};

TEST(CheckpointKeeperTest, TurnsAreNumberedAtTheirBoundariesAndFollowTheSessionPath) {
  keeperRig rig;
  // The one observer comes from the rebind in the rig's constructor.
  ASSERT_EQ(rig.view->observers.size(), 1u);
  auto first = rig.turn("q0");
  rig.turn("q1");
  EXPECT_EQ(rig.keeper->revision(), 2);
  // The system message is 0, q0 and its answer are 1 and 2, so q1 goes in at 3.
  EXPECT_EQ(rig.keeper->turnsByMessageIndex(), (std::map<int64_t, int64_t>{{1, 0}, {3, 1}}));
  auto list = rig.keeper->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Prompt, "q1");
  EXPECT_TRUE(rig.keeper->hasBoundary(1));
  EXPECT_FALSE(rig.keeper->hasBoundary(2));
  EXPECT_EQ(rig.keeper->validatedTurn(*first), 0);
  EXPECT_TRUE(fs::exists(fs::path(store::SessionCheckpointsDir(rig.view->path)) / "turn-1.json"));

  // Another path: its own folder, numbering from 0, a new observer; a
  // completion of the old store no longer validates.
  const std::string other = (fs::path(rig.dir.Path()) / "t.jsonl").string();
  rig.keeper->rebind(other);
  EXPECT_EQ(rig.view->observers.size(), 2u);
  EXPECT_TRUE(rig.keeper->list().empty());
  // The conversation is still the same one; it is the new store, with no turn 0 yet, that makes
  // the old record fail.
  EXPECT_EQ(rig.keeper->validatedTurn(*first), std::nullopt);
  rig.turn("fresh");
  EXPECT_EQ(rig.keeper->list().front().Turn, 0);

  // Back to the first path: its turns are still there and numbering goes on.
  rig.keeper->rebind(rig.view->path);
  EXPECT_EQ(rig.keeper->list().size(), 2u);
  // The number comes from what the first store reports on reopening: turns 0 and 1 exist, so this
  // one is 2.
  rig.turn("q2");
  EXPECT_EQ(rig.keeper->list().back().Turn, 2);
}

TEST(CheckpointKeeperTest, AConversationRewindCutsTheTurnSavesAndCanBeUndone) {
  keeperRig rig;
  for (auto q : {"q0", "q1", "q2"}) rig.turn(q);
  const int64_t before = rig.keeper->revision();
  // An Error is true when it holds a failure, so a false value here means the rewind went through.
  ASSERT_FALSE(rig.keeper->Rewind(1, RewindScope::Conversation));
  // Turn 1 begins at 3, so messages 0 to 2 stay and both q1 and q2 go, with their answers.
  EXPECT_THAT(contents(rig.view->session), ::testing::ElementsAre("be brief", "q0", "answer to q0"));
  EXPECT_GE(rig.view->saves, 1);
  EXPECT_GE(rig.view->rewrites, 1);
  EXPECT_EQ(rig.view->changesOpen, 0);
  // A rewind counts as one revision step, just as an opened turn does; here it goes from 3 to 4.
  EXPECT_EQ(rig.keeper->revision(), before + 1);
  EXPECT_THAT(rig.view->notices, ::testing::Contains("rewound conversation to turn 1"));
  // The rewound turns are gone and the next turn takes the first free number.
  EXPECT_EQ(rig.keeper->list().size(), 1u);
  // Turn 1 itself is cut along with turn 2; only turn 0 is left.
  EXPECT_FALSE(rig.keeper->hasBoundary(1));
  rig.turn("again");
  EXPECT_EQ(rig.keeper->list().back().Turn, 1);
}

TEST(CheckpointKeeperTest, RefusalsChangeNothing) {
  struct row {
    const char* name;
    bool agent;
    bool turnRunning;
    int64_t turn;
    // Empty means that the wording is not checked, only that the error is a rewind refusal.
    std::string want;
  };
  const row rows[] = {
      {"no agent", false, false, 0, "checkpoints unavailable"},
      {"a turn runs", true, true, 0, "cannot rewind while a turn is running"},
      {"no such turn", true, false, 9, ""},
  };
  for (const auto& r : rows) {
    keeperRig rig;
    rig.turn("q0");
    rig.turn("q1");
    // Read while the agent is still on, because contents() needs a conversation to take its
    // snapshot from.
    const auto kept = contents(rig.view->session);
    rig.view->agent = r.agent;
    if (r.turnRunning) rig.view->changeRefusal = ErrTurnRunning;
    Error err = rig.keeper->Rewind(r.turn, RewindScope::Both);
    ASSERT_TRUE(err) << r.name;
    EXPECT_TRUE(IsRewindRefusal(err)) << r.name << ": " << err.Message();
    if (!r.want.empty()) {
      EXPECT_EQ(err.Message(), r.want) << r.name;
    }
    // One notice, not one per layer, and with the same text as the returned error.
    ASSERT_EQ(rig.view->notices.size(), 1u) << r.name;
    EXPECT_EQ(rig.view->notices.front(), err.Message()) << r.name;
    // Switched back on before the comparison: without an agent conversation() is null, and the
    // keeper's view of the session would stay hidden.
    rig.view->agent = true;
    EXPECT_EQ(contents(rig.view->session), kept) << r.name;
    EXPECT_EQ(rig.view->saves, 0) << r.name;
    EXPECT_EQ(rig.view->changesOpen, 0) << r.name;
    // Both checkpoints survive, so the store was not cut before the refusal.
    EXPECT_EQ(rig.keeper->list().size(), 2u) << r.name;
  }
}

TEST(CheckpointKeeperTest, ASummaryGoesToTheTurnsBoundaryOrIsRefused) {
  struct row {
    const char* name;
    int64_t turn;
    bool after;
    bool turnRunning;
    std::string want;  // "" for done
  };
  const row rows[] = {
      {"after turn 1", 1, true, false, ""},
      {"up to turn 0", 0, false, false, ""},
      {"a turn the folder has no boundary for", 7, true, false, "summarize unavailable for turn 7 (resumed session)"},
      {"a turn runs", 1, true, true, "cannot summarize while a turn is running"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    keeperRig rig;
    rig.turn("q0");
    rig.turn("q1");
    if (r.turnRunning) rig.view->changeRefusal = ErrTurnRunning;
    Error err = rig.keeper->summarize(Background(), r.turn, r.after);
    // Checked ahead of the branch, so that it covers the refused rows as well as the successful
    // ones.
    EXPECT_EQ(rig.view->changesOpen, 0);
    if (r.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // Each turn adds two messages after the system message, so turn 1 maps to index 3 and turn 0
      // to index 1. The direction must arrive unchanged.
      EXPECT_THAT(rig.view->summarized, ::testing::ElementsAre(std::pair{1 + 2 * r.turn, r.after}));
      EXPECT_TRUE(rig.view->notices.empty());
    } else {
      EXPECT_EQ(err.Message(), r.want);
      // A refused summary must never reach the agent, and its reason appears as the only notice.
      EXPECT_TRUE(rig.view->summarized.empty());
      EXPECT_THAT(rig.view->notices, ::testing::ElementsAre(r.want));
    }
  }
}

TEST(CheckpointKeeperTest, OnlyTheTurnsOwnUserMessageValidatesItsCheckpoint) {
  keeperRig rig;
  auto completion = rig.turn("q0");
  EXPECT_EQ(rig.keeper->validatedTurn(*completion), 0);
  // The conversation was rewritten under the turn: its message moved.
  rig.view->session->Replace({msg("system", "be brief"), msg("assistant", "hi"), msg("user", "q0")});
  // The record points at index 1, which now holds the assistant's "hi"; the same question at index
  // 2 is not searched for.
  EXPECT_EQ(rig.keeper->validatedTurn(*completion), std::nullopt);
  // Another conversation altogether.
  rig.view->session = std::make_shared<agent::Session>();
  // The new conversation is a different object, so the record fails before any message is looked
  // at.
  EXPECT_EQ(rig.keeper->validatedTurn(*completion), std::nullopt);
}

}  // namespace
}  // namespace qm::control
