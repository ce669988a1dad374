// The in-flight turns alone: real transcripts and markers in a temporary
// folder, and a session view whose saves can be made to fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/inflight/inflight.h"
#include "control/session/session_save.h"
#include "store/meta.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

// Exercises inFlightTurns without a controller: a test marks a turn, adds messages to the
// conversation, then finishes, recovers or transplants, and reads the marker back from disk. The
// fake session writes through the real store, so transcripts and markers are true files. Its
// public fields are the switches, and tests set them between steps to make saves fail or take the
// agent away. Each rig starts from three saved messages, which is why turns are marked at index 3.
provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The three save methods share one path, so a single fault stops them all, and the counters record
// what inFlightTurns asked for.
class fakeInFlightSession : public inFlightSession {
 public:
  std::string path;
  bool agent = true;
  agent::SessionPtr session = std::make_shared<agent::Session>();
  Error saveFault;  // every save fails with it when set
  int replaced = 0;
  mutable std::vector<std::string> notices;

  std::string sessionPath() const override { return path; }
  bool hasAgent() const override { return agent; }
  // Gives null without an agent, while the session field stays filled so that a test can check it
  // was left alone.
  agent::SessionPtr conversation() const override { return agent ? session : nullptr; }
  std::pair<bool, Error> saveTurn(size_t, turnCommit&) override { return save(false); }
  std::pair<bool, Error> saveRewrite() override { return save(true); }
  std::pair<bool, Error> saveEmpty() override { return save(false); }
  // The conversation is replaced in memory first and the save result is dropped. A failed save
  // thus leaves the repaired messages in memory and the old ones on disk.
  void replaceAfterCut(std::vector<provider::Message> messages) override {
    ++replaced;
    session->Rewrite(std::move(messages), "interrupted turn");
    (void)save(true);
  }
  void notice(event::Level, std::string text) const override { notices.push_back(std::move(text)); }

 private:
  // Returns whether the save worked together with its error. With a fault set it returns before
  // touching the disk.
  std::pair<bool, Error> save(bool rewrite) {
    if (saveFault) return {false, saveFault};
    Error err = saveSessionToStore(*session, path, rewrite);
    return {!err, err};
  }
};

std::optional<store::InFlightTurnMeta> markerAt(const std::string& path) {
  auto m = store::LoadBranchMeta(path);
  if (!m || !m->found) return std::nullopt;
  return m->meta.InFlightTurn;
}

struct turnsRig {
  // Declared first and so destroyed last, after turns, which works on files in this folder.
  testing::TempDir dir;
  // Points into the session that turns owns, so it is valid only as long as turns is.
  fakeInFlightSession* view;
  std::unique_ptr<inFlightTurns> turns;

  turnsRig() {
    auto v = std::make_unique<fakeInFlightSession>();
    view = v.get();
    view->path = (dir.Path() / "s.jsonl").string();
    view->session->Add(msg("system", "be brief"));
    view->session->Add(msg("user", "one"));
    view->session->Add(msg("assistant", "a1"));
    // The transcript is on disk before a turn is marked.
    EXPECT_FALSE(saveSessionToStore(*view->session, view->path, true));
    turns = std::make_unique<inFlightTurns>(std::move(v));
  }
};

TEST(InFlightTurnsTest, AFinishedTurnClearsItsMarkerOnlyOnceItsTranscriptIsSaved) {
  {
    SCOPED_TRACE("the save works");
    turnsRig rig;
    auto marker = rig.turns->mark(3, true);
    ASSERT_FALSE(marker.ID.empty());
    ASSERT_TRUE(markerAt(rig.view->path));
    EXPECT_NE(rig.turns->startedAt(), text::kZeroTime);
    rig.view->session->Add(msg("user", "two"));
    rig.view->session->Add(msg("assistant", "a2"));
    // Finish saves the two new messages and then clears the marker, in that order, so a crash
    // between the two still leaves a marker to settle.
    EXPECT_FALSE(rig.turns->finish(3, marker));
    EXPECT_FALSE(markerAt(rig.view->path));
    EXPECT_TRUE(rig.view->notices.empty());
  }
  {
    SCOPED_TRACE("the save fails: the marker stays, the failure is the turn's error, and the next save says so");
    turnsRig rig;
    auto marker = rig.turns->mark(3, true);
    rig.view->session->Add(msg("user", "two"));
    rig.view->saveFault = Error::New("disk full");
    Error err = rig.turns->finish(3, marker);
    EXPECT_EQ(err.Message(), "session save failed: disk full");
    EXPECT_TRUE(markerAt(rig.view->path));
    // The failure is reported through the returned error alone, without a notice.
    EXPECT_TRUE(rig.view->notices.empty());
    rig.view->saveFault = Error();
    // The same marker is finished a second time once saving works, which clears it and gives the
    // single notice about the recovery.
    EXPECT_FALSE(rig.turns->finish(3, marker));
    EXPECT_FALSE(markerAt(rig.view->path));
    ASSERT_EQ(rig.view->notices.size(), 1u);
    EXPECT_TRUE(rig.view->notices[0].starts_with("the session is saved again")) << rig.view->notices[0];
  }
  {
    SCOPED_TRACE("no path: no marker");
    turnsRig rig;
    // A path of only blanks counts as no path, and the marker comes back with an empty ID.
    rig.view->path = " ";
    EXPECT_TRUE(rig.turns->mark(3, true).ID.empty());
  }
}

TEST(InFlightTurnsTest, ResumeSettlesTheMarkerACrashLeft) {
  struct row {
    const char* name;
    bool agent;
    bool saveFails;
    bool markerKept;
    size_t messages;  // the conversation afterwards
    int replaced;
  };
  const row rows[] = {
      {"the cut turn is rebuilt and saved", true, false, false, 5, 1},
      {"a repair that cannot be saved keeps the marker", true, true, true, 5, 1},
      {"without an agent nothing is touched", false, false, true, 5, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    turnsRig rig;
    ASSERT_TRUE(rig.turns->mark(3, true).ID.size());
    rig.view->session->Add(msg("user", "two"));
    rig.view->session->Add(msg("assistant", "partial"));
    // Saved before the fault is switched on, so in each row the disk holds the cut turn with its
    // marker, as after a crash.
    ASSERT_FALSE(saveSessionToStore(*rig.view->session, rig.view->path, false));
    rig.view->agent = r.agent;
    if (r.saveFails) rig.view->saveFault = Error::New("locked");
    rig.turns->recover(rig.view->path);
    // The marker goes only when the repair reached the disk; a failed save or a missing agent
    // leaves it for a later attempt.
    EXPECT_EQ(markerAt(rig.view->path).has_value(), r.markerKept);
    EXPECT_EQ(rig.view->replaced, r.replaced);
    auto h = rig.view->session->Snapshot();
    // Five in each row: a repair swaps the partial answer for a display message, and without an
    // agent the original five remain.
    ASSERT_EQ(h.size(), r.messages);
    if (r.replaced > 0) {
      EXPECT_TRUE(h[4].LocalOnly);
      ASSERT_TRUE(h[4].InterruptedTurn);
      EXPECT_TRUE(h[4].InterruptedTurn->DroppedPartialText);
    }
  }
}

TEST(InFlightTurnsTest, AMarkerFollowsTheBranchASaveForkedTo) {
  turnsRig rig;
  auto marker = rig.turns->mark(3, true);
  const std::string fork = (rig.dir.Path() / "fork.jsonl").string();
  // The fork needs its own saved session before the marker can move there.
  ASSERT_FALSE(saveSessionToStore(*rig.view->session, fork, true));
  rig.turns->transplant(rig.view->path, fork);
  EXPECT_FALSE(markerAt(rig.view->path));
  auto moved = markerAt(fork);
  ASSERT_TRUE(moved);
  // It is the same marker under the same ID, so the turn that holds it can still finish it.
  EXPECT_EQ(moved->ID, marker.ID);
}

}  // namespace
}  // namespace qm::control
