// A process that begins turns, captures a file before and after each edit
// and expires old payloads, killed at every write step and at random moments:
// the reopened store holds every checkpoint and capture it acknowledged, and
// every payload it still claims verifies.
#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>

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

std::string contentOf(int turn) { return "version " + std::to_string(turn) + "\n"; }

diff::Change edit(std::string p, std::string old_text) {
  diff::Change c;
  c.Path = std::move(p);
  c.OldText = std::move(old_text);
  return c;
}

TEST(CheckpointCrashChild, Writer) {
  if (qm::testing::ChildRole() != "checkpoint-writer") GTEST_SKIP() << "runs only as a crash-test child";
  const std::string folder = platform::Getenv("QM_CKPT_FOLDER");
  const std::string ws = platform::Getenv("QM_CKPT_WS");
  qm::testing::KillAtStep killer;
  // Every durable write of the store ends in a rename.
  fileutil::ScopedMoveSeams steps([&](const fs::path& from, const fs::path& to) {
    killer.Step();
    return fileutil::SystemRename(from, to);
  });
  StoreOptions o;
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

void verify(const std::string& folder, const std::string& ws, const std::vector<std::string>& reports) {
  std::set<int> begun, captured, after;
  for (const auto& line : reports) {
    const auto space = line.find(' ');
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
    if (!c.ExpiredFilePayload) {
      ASSERT_EQ(c.Files[0].Content, contentOf(t));
      EXPECT_TRUE(s->Blobs()->Has(c.Files[0].BlobRef)) << "payload of turn " << t << " lost";
    }
  }
  for (int t : after) EXPECT_EQ(byTurn[t].Files[0].AfterSHA256, Digest(contentOf(t) + "edited\n"));
  // Whatever the store claims still verifies.
  for (const auto& [turn, c] : byTurn) {
    for (const auto& f : c.Files) {
      if (!f.BlobRef.empty()) {
        EXPECT_TRUE(s->Blobs()->Has(f.BlobRef)) << "turn " << turn;
      }
    }
  }
}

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
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng));
    auto out = qm::testing::RunCrashRound("CheckpointCrashChild.Writer", "checkpoint-writer",
                                          {{"QM_CKPT_FOLDER", folder}, {"QM_CKPT_WS", ws}}, 0, delay);
    SCOPED_TRACE("delay_us " + std::to_string(delay.count()));
    ASSERT_TRUE(out.finished || out.killed);
    verify(folder, ws, out.reports);
  }
}

}  // namespace
}  // namespace qm::checkpoint
