// The branch operations alone, over a scripted session view and a real
// session folder: what is refused before anything changes (a running turn,
// a failed save, a transcript another process holds), and that a branch or
// a switch hands the session exactly one new transcript to take on.
#include "control/branch_control.h"

#include <csignal>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/session/session_save.h"
#include "control/state/turn_types.h"
#include "store/meta.h"
#include "store/paths.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

// Only role and content are set; the other fields of the message keep their defaults.
provider::Message branchMsg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// One record per adopt() call. The message count is taken during the call, because the session is
// shared and may grow later; a null session counts as 0.
struct adoption {
  std::string path;
  bool loaded = false;
  size_t messages = 0;
};

// The session as the branches see it: a conversation at a path, a change
// guard and a save a test can make fail.
struct fakeBranchSession : branchSession {
  agent::SessionPtr session;
  bool agent = true;
  std::string path;
  // An empty Error tests false and means success; setting one of these makes the matching call
  // fail.
  Error beginErr, saveErr;
  // begun counts granted guards alone while ended counts every endChange(), so equal numbers after
  // an operation mean that each guard taken was given back.
  int begun = 0, ended = 0, saves = 0;
  // Mutable because notice() is const in the interface and still has to record.
  mutable std::vector<std::pair<event::Level, std::string>> notices;
  std::vector<adoption> adopted;

  agent::SessionPtr conversation() const override { return session; }
  bool hasAgent() const override { return agent; }
  std::string sessionPath() const override { return path; }
  Error beginChange() override {
    if (beginErr) return beginErr;
    ++begun;
    return Error();
  }
  void endChange() override { ++ended; }
  Error save() override {
    ++saves;
    if (saveErr) return saveErr;
    // Writes a real transcript, since a listing of the session folder can find this session only
    // once its file exists.
    if (session && !path.empty()) return saveSessionToStore(*session, path, true);
    return Error();
  }
  void notice(event::Level level, std::string text) const override { notices.emplace_back(level, std::move(text)); }
  Error ensureReconciled(const std::string&) override { return Error(); }
  // Takes over the session and its path, which the next operation then reads; it moves no lease
  // and restores no saved state.
  void adopt(const agent::SessionPtr& s, const std::string& p, bool loaded) override {
    adopted.push_back({p, loaded, s ? s->Len() : 0});
    session = s;
    path = p;
  }
};

// view points into the fake that branches owns, so it is valid only while branches lives. dir is
// declared first and so destroyed last, after the object working in it.
struct BranchRig {
  testing::TempDir dir;
  fakeBranchSession* view = nullptr;
  std::unique_ptr<BranchControl> branches;

  explicit BranchRig(bool persist = true) {
    auto v = std::make_unique<fakeBranchSession>();
    // Taken before the move below, which leaves v null.
    view = v.get();
    view->session = std::make_shared<agent::Session>(std::vector<provider::Message>{
        branchMsg("system", "p"), branchMsg("user", "first"), branchMsg("assistant", "a1")});
    view->path = (dir.Path() / "20250101-000000.000000001-main.jsonl").string();
    // Without persistence the folder is empty but the view keeps its path, so a refusal can come
    // only from the folder setting.
    branches = std::make_unique<BranchControl>(std::move(v), persist ? dir.Path().string() : "", "main");
  }
};

TEST(BranchControl, RefusalsChangeNothingAndAreAnnounced) {
  struct refusalCase {
    std::string name;
    std::function<void(fakeBranchSession&)> arrange;
    bool persist;
    std::string want;
    // Compared with both counters: 0 when the operation is refused before the guard or by it, 1
    // when it fails after the guard was granted.
    int wantEnded;
  };
  // A running turn is announced in words about branching, while another guard error comes through
  // with its own text.
  const std::vector<refusalCase> cases = {
      {"turn running", [](fakeBranchSession& v) { v.beginErr = ErrTurnRunning; }, true,
       "cannot branch while a turn is running", 0},
      {"other change", [](fakeBranchSession& v) { v.beginErr = Error::New("a session change is under way"); }, true,
       "a session change is under way", 0},
      {"no agent", [](fakeBranchSession& v) { v.agent = false; }, true, "branch unavailable", 0},
      {"no persistence", [](fakeBranchSession&) {}, false, "branch needs session persistence, which is disabled", 0},
      {"empty conversation", [](fakeBranchSession& v) { v.session = std::make_shared<agent::Session>(); }, true,
       "nothing to branch yet", 1},
      {"failed save", [](fakeBranchSession& v) { v.saveErr = Error::New("disk full"); }, true, "disk full", 1},
  };
  for (const auto& c : cases) {
    BranchRig rig(c.persist);
    c.arrange(*rig.view);
    auto got = rig.branches->Branch("try");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    ASSERT_EQ(rig.view->notices.size(), 1u) << c.name;
    EXPECT_EQ(rig.view->notices[0], std::make_pair(event::Level::kWarn, c.want)) << c.name;
    EXPECT_TRUE(rig.view->adopted.empty()) << c.name;
    EXPECT_EQ(rig.view->ended, c.wantEnded) << c.name << ": a guard begun is ended once, one refused never";
    EXPECT_EQ(rig.view->begun, c.wantEnded) << c.name;
  }
}

TEST(BranchControl, BranchThenSwitchBackAdoptsEachTranscriptOnce) {
  BranchRig rig;
  const std::string original = rig.view->path;
  auto created = rig.branches->Branch("  second try ");
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_EQ(rig.view->adopted.size(), 1u);
  EXPECT_EQ(rig.view->adopted[0].path, *created);
  EXPECT_FALSE(rig.view->adopted[0].loaded) << "a new branch carries the live conversation";
  EXPECT_EQ(rig.view->adopted[0].messages, 3u);
  EXPECT_EQ(rig.view->ended, 1);
  EXPECT_EQ(rig.view->notices.back(),
            std::make_pair(event::Level::kInfo, "created branch " + store::BranchID(*created)));

  // Two transcripts: the original, written by the save that precedes the fork, and the new branch.
  auto list = rig.branches->Branches();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Looked up by path so that the check does not depend on the order of the list.
  const auto made = std::find_if(list->begin(), list->end(), [&](const auto& b) { return b.Path == *created; });
  ASSERT_NE(made, list->end());
  EXPECT_EQ(made->Name, "second try");
  EXPECT_EQ(made->ParentID, store::BranchID(original));
  // The three copied messages hold one user message, hence one turn; the branch is current because
  // adopt() moved the view's path.
  EXPECT_THAT(rig.branches->BranchTreeText(), ::testing::HasSubstr("second try  1 turn  current"));

  auto back = rig.branches->SwitchBranch(store::BranchID(original));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(rig.view->adopted.size(), 2u);
  EXPECT_EQ(rig.view->adopted[1].path, original);
  EXPECT_TRUE(rig.view->adopted[1].loaded) << "a switch restores the saved transcript";
  EXPECT_EQ(rig.view->ended, 2);

  // Two failed switches raise ended by one, from 2 to 3: "nope" can be called unknown only after
  // the guard is taken and the folder read.
  for (std::string query : {"", "nope"}) {
    auto missing = rig.branches->SwitchBranch(query);
    ASSERT_FALSE(missing) << query;
    EXPECT_EQ(rig.view->notices.back().first, event::Level::kWarn) << query;
  }
  EXPECT_EQ(rig.view->adopted.size(), 2u);
  EXPECT_EQ(rig.view->ended, 3) << "the empty query is refused before the guard";
}

TEST(BranchControlProcessTest, ASwitchOntoATranscriptAnotherProcessHoldsIsRefused) {
  // The child runs this same binary, so the test is skipped there to keep it from spawning
  // children of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  BranchRig rig;
  const std::string theirs = (rig.dir.Path() / "20250101-000000.000000002-theirs.jsonl").string();
  {
    // The transcript has to be on disk before the child starts, since the child is given its path
    // to hold.
    store::Session s({branchMsg("system", "p"), branchMsg("user", "their question")});
    ASSERT_FALSE(saveSessionToStore(s, theirs, true));
  }
  auto child =
      testing::ChildProcess::SpawnSelf("LeaseKeeperChild.Holder", "keeper-holder", {{"QM_KEEPER_SESSION", theirs}});
  // Waiting for this line rules out a race: the switch below is tried only after the child reports
  // that it holds the session.
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), "held");

  auto refused = rig.branches->SwitchBranch(store::BranchID(theirs));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("this session is in use by another Quillmot process"));
  EXPECT_TRUE(rig.view->adopted.empty());
  EXPECT_EQ(rig.view->ended, 1) << "the change guard is released";

  // SIGKILL leaves the child no chance to give up its lease, and Wait() makes sure it is gone
  // before the next switch. A dead holder must not block the transcript.
  child.Kill(SIGKILL);
  child.Wait();
  auto now = rig.branches->SwitchBranch(store::BranchID(theirs));
  ASSERT_TRUE(now) << now.error().Message();
  ASSERT_EQ(rig.view->adopted.size(), 1u);
  EXPECT_EQ(rig.view->adopted[0].path, theirs);
  EXPECT_EQ(rig.view->adopted[0].messages, 2u);
}

}  // namespace
}  // namespace qm::control
