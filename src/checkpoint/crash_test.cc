// A process that begins turns, captures a file before and after each edit
// and expires old payloads, killed at every write step and at random moments:
// the reopened store holds every checkpoint and capture it acknowledged, and
// every payload it still claims verifies.
#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "checkpoint/paths.h"
#include "checkpoint/rewind_test.h"
#include "checkpoint/store.h"
#include "fileutil/atomic.h"
#include "platform/env.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "testing/temp_dir.h"

namespace qm::checkpoint {
namespace {

namespace fs = std::filesystem;

constexpr int kTurns = 8;

// The text differs per turn, so a digest or payload stored under the wrong turn shows up as a
// mismatch.
std::string contentOf(int turn) { return "version " + std::to_string(turn) + "\n"; }

diff::Change edit(std::string p, std::string old_text) {
  diff::Change c;
  c.Path = std::move(p);
  c.OldText = std::move(old_text);
  return c;
}

// Child half of the crash tests. It reports each call only after that call returned, so the parent
// may treat a reported line as acknowledged; reporting earlier would make the parent demand state
// that was not yet stored. In a normal test run the role does not match and the test skips itself.
TEST(CheckpointCrashChild, Writer) {
  if (qm::testing::ChildRole() != "checkpoint-writer") GTEST_SKIP() << "runs only as a crash-test child";
  const std::string folder = platform::Getenv("QM_CKPT_FOLDER");
  const std::string ws = platform::Getenv("QM_CKPT_WS");
  qm::testing::KillAtStep killer;
  // Every durable write of the store ends in a rename.
  fileutil::ScopedMoveSeams steps([&](const fs::path& from, const fs::path& to) {
    // The step comes before the rename, so a kill here leaves the target without the new content
    // while the temporary may already be written.
    killer.Step();
    return fileutil::SystemRename(from, to);
  });
  StoreOptions o;
  // Eight turns against three retained ones make the store expire payloads while the run is still
  // going, so kills can also land around an expiry.
  o.RetainN = 3;
  auto s = New(folder, ws, o);
  qm::testing::ChildReport("start");
  for (int t = 0; t < kTurns; ++t) {
    s->Begin(t, "turn " + std::to_string(t), t);
    qm::testing::ChildReport("begun " + std::to_string(t));
    qm::testing::WriteFile(fs::path(ws) / "f.txt", contentOf(t));
    s->CaptureBeforeFromChange({}, edit("f.txt", contentOf(t)));
    qm::testing::ChildReport("captured " + std::to_string(t));
    qm::testing::WriteFile(fs::path(ws) / "f.txt", contentOf(t) + "edited\n");
    CaptureAfterOpts after;
    after.Seq = t + 1;
    s->CaptureAfter("f.txt", after);
    qm::testing::ChildReport("after " + std::to_string(t));
  }
}

// Reopens the store as a later process would and compares it with the child's reports. The reports
// are a lower bound: a turn stored just before the kill may be present without a report, and that
// is no error. A fatal assertion leaves only this function, not the calling test.
void verify(const std::string& folder, const std::string& ws, const std::vector<std::string>& reports) {
  std::set<int> begun, captured, after;
  for (const auto& line : reports) {
    const auto space = line.find(' ');
    // A line without a number, such as "start", names no turn and would make stoi throw.
    if (space == std::string::npos) continue;
    const int n = std::stoi(line.substr(space + 1));
    const std::string what = line.substr(0, space);
    (what == "begun" ? begun : what == "captured" ? captured : after).insert(n);
  }
  auto s = New(folder, ws);
  std::map<int64_t, Checkpoint> byTurn;
  for (auto& c : s->Checkpoints()) byTurn[c.Turn] = c;
  for (int t : begun) ASSERT_TRUE(byTurn.contains(t)) << "lost checkpoint " << t;
  for (int t : captured) {
    const auto& c = byTurn[t];
    ASSERT_EQ(c.Files.size(), 1u) << "lost capture " << t;
    EXPECT_EQ(c.Files[0].SHA256, Digest(contentOf(t)));
    // Expiry drops the payload but not the digest, so the hash is compared for every captured turn
    // and the content only while the payload is kept.
    if (!c.ExpiredFilePayload) {
      ASSERT_EQ(c.Files[0].Content, contentOf(t));
      EXPECT_TRUE(s->Blobs()->Has(c.Files[0].BlobRef)) << "payload of turn " << t << " lost";
    }
  }
  for (int t : after) EXPECT_EQ(byTurn[t].Files[0].AfterSHA256, Digest(contentOf(t) + "edited\n"));
  // Whatever the store claims still verifies.
  for (const auto& [turn, c] : byTurn) {
    // Unreported turns are covered too: an unacknowledged capture may be missing, but a reference
    // that is present must resolve.
    for (const auto& f : c.Files) {
      if (!f.BlobRef.empty()) {
        EXPECT_TRUE(s->Blobs()->Has(f.BlobRef)) << "turn " << turn;
      }
    }
  }
}

// Moves the kill one step later each round, in a fresh directory so that the steps repeat. A child
// with 30 steps would be killed in rounds 1 to 30 and finish in round 31, which shows that the
// whole run was covered. The child must therefore need fewer than 60 steps; more turns or more
// renames per turn may need a higher limit.
TEST(CheckpointCrashTest, NoAcknowledgedCheckpointIsLostAtAnyWriteStep) {
  std::mt19937 rng(qm::testing::CrashSeed());
  SCOPED_TRACE("QM_CRASH_SEED=" + std::to_string(qm::testing::CrashSeed()));
  bool finished = false;
  for (int round = 1; round <= 60 && !finished; ++round) {
    qm::testing::MemoryTempDir dir;
    const std::string folder = (dir.Path() / "s.ckpt").string();
    const std::string ws = (dir.Path() / "ws").string();
    fs::create_directories(ws);
    auto out = qm::testing::RunCrashRound("CheckpointCrashChild.Writer", "checkpoint-writer",
                                          {{"QM_CKPT_FOLDER", folder}, {"QM_CKPT_WS", ws}}, round,
                                          std::chrono::microseconds(0));
    SCOPED_TRACE("kill at step " + std::to_string(round));
    ASSERT_TRUE(out.finished || out.killed) << "the writer failed on its own";
    verify(folder, ws, out.reports);
    finished = out.finished;
  }
  EXPECT_TRUE(finished) << "the writer never ran to its end";
  for (int round = 0; round < 6; ++round) {
    qm::testing::MemoryTempDir dir;
    const std::string folder = (dir.Path() / "s.ckpt").string();
    const std::string ws = (dir.Path() / "ws").string();
    fs::create_directories(ws);
    // These rounds pass step 0 and a delay of 0 to 30 ms, so a kill can also fall between renames,
    // and the child may finish first. The seed in the trace reproduces the delays, though not the
    // exact point the child had reached.
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng));
    auto out = qm::testing::RunCrashRound("CheckpointCrashChild.Writer", "checkpoint-writer",
                                          {{"QM_CKPT_FOLDER", folder}, {"QM_CKPT_WS", ws}}, 0, delay);
    SCOPED_TRACE("delay_us " + std::to_string(delay.count()));
    ASSERT_TRUE(out.finished || out.killed);
    verify(folder, ws, out.reports);
  }
}

// ---- a rewind of files and conversation, then its undo ----

constexpr int kRewindFiles = 4;

std::string fileName(int i) { return "f" + std::to_string(i) + ".txt"; }

// Turn 0 edits f0..f3 from "before i" to "after i", creates new.txt and
// removes old.txt; the conversation has four messages, the turn began at 1.
void prepareRewindRound(const fs::path& root) {
  const fs::path ws = root / "ws";
  fs::create_directories(ws);
  for (int i = 0; i < kRewindFiles; ++i) qm::testing::WriteFile(ws / fileName(i), "before " + std::to_string(i));
  qm::testing::WriteFile(ws / "old.txt", "old");
  qm::testing::WriteFile(root / "conversation.txt", "m0\nm1\nm2\nm3\n");
  auto s = New((root / "s.ckpt").string(), ws.string());
  s->Begin(0, "turn", 1);
  for (int i = 0; i < kRewindFiles; ++i) rewindtest::Change(*s, ws, fileName(i), "after " + std::to_string(i));
  rewindtest::Change(*s, ws, "new.txt", "new");
  rewindtest::Change(*s, ws, "old.txt", std::nullopt);
  // The second turn makes the two end states differ in their counter too: the next turn is 2 with
  // both turns kept and 0 after the rewind.
  s->Begin(1, "next", 3);
}

// Child that rewinds to turn 0 and then undoes it. Exit codes 2 to 4 mark a refused plan, commit
// or undo; the parent expects such an exit to count as neither finished nor killed, and so reports
// a failure of the rewinder itself and not a crash.
TEST(CheckpointCrashChild, Rewinder) {
  if (qm::testing::ChildRole() != "checkpoint-rewinder") GTEST_SKIP() << "runs only as a crash-test child";
  const fs::path root = platform::Getenv("QM_CKPT_ROOT");
  qm::testing::KillAtStep killer;
  // Every manifest write ends in a rename; every file step of a publish or
  // a compensation is a confined operation.
  fileutil::ScopedMoveSeams steps([&](const fs::path& from, const fs::path& to) {
    killer.Step();
    return fileutil::SystemRename(from, to);
  });
  // Both seams count on the same killer, so one running step number covers manifest renames and
  // file operations in the order they happen.
  ScopedBetweenCheckAndUse fileSteps([&](const std::string&) { killer.Step(); });
  auto s = New((root / "s.ckpt").string(), (root / "ws").string());
  rewindtest::FileApplier applier;
  applier.file = root / "conversation.txt";
  applier.store = s.get();
  qm::testing::ChildReport("start");
  auto plan = s->PrepareRewind(0, kScopeBoth, 0, 1, true);
  if (!plan || !plan->CanFiles || !plan->CanConversation) std::exit(2);
  auto [res, err] = s->CommitRewindWithForward(plan->PlanID, applier.Read(), &applier);
  if (err) std::exit(3);
  qm::testing::ChildReport("committed");
  auto [undone, uerr] = s->UndoRewind(res.TransactionID, &applier);
  if (uerr) std::exit(4);
  qm::testing::ChildReport("undone");
}

// Recovers the reopened store, then lets the transaction manifests decide which end state to
// expect, and holds files, conversation and turn counter to that one state. A mix, such as
// restored files with an uncut conversation, fails.
void verifyRewindRound(const fs::path& root) {
  const fs::path ws = root / "ws";
  auto s = New((root / "s.ckpt").string(), ws.string());
  rewindtest::FileApplier applier;
  applier.file = root / "conversation.txt";
  applier.store = s.get();
  auto lines = s->RecoverTransactionsWithApplier(&applier);
  // What the manifests say happened.
  std::optional<TransactionManifest> rewind, undo;
  std::vector<TransactionManifest> all;
  std::error_code ec;
  // A child killed early may not have created this directory; with the error code the loop then
  // runs zero times and the forward state is expected.
  for (const auto& e : fs::directory_iterator(root / "s.ckpt" / "transactions", ec)) {
    if (e.path().extension() != ".json") continue;
    auto m = DecodeManifest(qm::testing::ReadFile(e.path()));
    ASSERT_TRUE(m) << e.path();
    ASSERT_NE(m->State, "committing") << "left pending: " << m->Error;
    ASSERT_NE(m->State, "prepared") << m->ID << " " << m->Kind << " " << ::testing::PrintToString(lines);
    (m->Kind == "undo" ? undo : rewind) = *m;
    all.push_back(*m);
  }
  // Without a committed rewind the forward state must hold. A committed rewind gives the rewound
  // state unless a committed undo has cancelled it, so an undo that recovery rolled back still
  // counts as rewound.
  const bool rewound = rewind && rewind->State == "committed" && !(undo && undo->State == "committed");
  SCOPED_TRACE(rewound ? "rewound" : "forward");
  for (int i = 0; i < kRewindFiles; ++i) {
    EXPECT_EQ(rewindtest::Contents(ws / fileName(i)), (rewound ? "before " : "after ") + std::to_string(i));
  }
  EXPECT_EQ(rewindtest::Contents(ws / "new.txt"), rewound ? std::nullopt : std::optional<std::string>("new"));
  EXPECT_EQ(rewindtest::Contents(ws / "old.txt"), rewound ? std::optional<std::string>("old") : std::nullopt);
  EXPECT_EQ(applier.Read(), rewound ? "m0\n" : "m0\nm1\nm2\nm3\n") << "no message is lost";
  EXPECT_EQ(s->NextTurn(), rewound ? 0 : 2);
  // No publish temporary or backup of a user's file is left behind, whether
  // a manifest names it or not.
  for (const auto& e : fs::directory_iterator(ws)) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
    EXPECT_FALSE(e.path().extension() == ".bak") << e.path();
  }
  for (const auto& m : all) {
    for (const auto& t : m.Targets) {
      if (!t.PublishTmp.empty()) {
        EXPECT_FALSE(fs::exists(t.PublishTmp)) << t.PublishTmp;
      }
    }
  }
  // A second recovery changes nothing.
  EXPECT_TRUE(s->RecoverTransactionsWithApplier(&applier).empty());
  EXPECT_EQ(applier.Read(), rewound ? "m0\n" : "m0\nm1\nm2\nm3\n");
  (void)lines;
}

TEST(CheckpointCrashTest, ARewindAndItsUndoKilledAtAnyStepRecoverToOneOfTheirTwoStates) {
  bool finished = false;
  for (int round = 1; round <= 400 && !finished; ++round) {
    qm::testing::MemoryTempDir dir;
    prepareRewindRound(dir.Path());
    auto out = qm::testing::RunCrashRound("CheckpointCrashChild.Rewinder", "checkpoint-rewinder",
                                          {{"QM_CKPT_ROOT", dir.Path().string()}}, round, std::chrono::microseconds(0));
    SCOPED_TRACE("kill at step " + std::to_string(round));
    ASSERT_TRUE(out.finished || out.killed) << "the rewinder failed on its own";
    verifyRewindRound(dir.Path());
    // Fatal assertions in the helper do not end this test by themselves, so it stops here and
    // leaves the failing round as the last one in the output.
    if (HasFailure()) return;
    finished = out.finished;
  }
  EXPECT_TRUE(finished) << "the rewinder never ran to its end";
}

}  // namespace
}  // namespace qm::checkpoint
