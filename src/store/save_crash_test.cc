// The save pipeline under SIGKILL: a child saves a growing conversation in a
// loop (appends, rewrites, compacting rewrites) and acknowledges each save's
// cycle and revision; it is killed at random moments and at each write step.
// A load in this (another) process never fails, gives the content of the last
// acknowledged save or of the one in flight, and at least its revision; the
// next save brings every index up to date. Two lease-less writers that answer
// conflicts with recovery branches lose no acknowledged message.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fileutil/atomic.h"
#include "platform/env.h"
#include "store/conflict.h"
#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/identity.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/recovery.h"
#include "store/session.h"
#include "store/store_crash_test.h"
#include "store/store_internal.h"
#include "store/store_test.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::IsOk;

// Cycles run from 0 to 29, so ContentAfter(29) is the longest content a saver reaches, and the
// checker must not expect a cycle 30.
constexpr int kSaveCycles = 30;

// rewrite replaces message 0 and keeps the length, while compact adds messages exactly as append
// does and differs only in the save call used.
enum class Op { append, rewrite, compact };
// A pure function of the cycle, so the child and the checking process agree without passing state.
// Below 30 it gives rewrite at 8, 17 and 26, and compact at 12 and 25. Cycle 0 has to stay an
// append, because a rewrite needs a message to replace.
Op OpOf(int cycle) {
  if (cycle % 9 == 8) return Op::rewrite;
  if (cycle % 13 == 12) return Op::compact;
  return Op::append;
}

// The conversation after each cycle, the same in writer and checker.
std::vector<provider::Message> ContentAfter(int cycle) {
  // Replays the cycles from 0 on each call. Cycle 0 gives a question and an answer, cycles 1 and 2
  // one question each, cycle 3 two more messages, so ContentAfter(3) has 6. Neighbouring cycles
  // always differ, in length or in message 0, which lets the checker tell the acknowledged save
  // from the one in flight.
  std::vector<provider::Message> m;
  const std::string pad(300, 'x');
  for (int i = 0; i <= cycle; ++i) {
    switch (OpOf(i)) {
      // The cycle number in the text makes each rewrite distinct, so a stale first message shows
      // up as a mismatch even though the count is unchanged.
      case Op::rewrite: m[0] = User("rewritten at " + std::to_string(i) + " " + pad); break;
      case Op::compact:
      case Op::append:
        m.push_back(User("question " + std::to_string(i) + " " + pad));
        if (i % 3 == 0) m.push_back(Assistant("answer " + std::to_string(i) + " " + pad));
        break;
    }
  }
  return m;
}

TEST(StoreSaveCrashChild, Saver) {
  if (testing::ChildRole() != "store-saver") GTEST_SKIP() << "runs only as a crash-test child";
  const std::string T = platform::Getenv("QM_STORE_SESSION");
  // Created before the first save, so write steps are counted from the very first file onward and
  // a kill can leave no loadable session at all.
  testcrash::KillAtWriteStep killer;
  testing::ChildReport("start");
  Session s;
  for (int i = 0; i < kSaveCycles; ++i) {
    const auto want = ContentAfter(i);
    Result<> saved;
    switch (OpOf(i)) {
      case Op::rewrite:
        // The whole list is replaced because message 0 changed; adding a tail, as the append case
        // does, could not express that.
        s.Rewrite(want, "test rewrite");
        saved = s.SaveRewrite(T);
        break;
      case Op::compact:
      case Op::append:
        // Between rewrites the earlier content is a prefix of the wanted one, so adding from Len()
        // on is enough. It also keeps the session's list growing in place instead of being
        // replaced.
        for (size_t k = s.Len(); k < want.size(); ++k) s.Add(want[k]);
        saved = OpOf(i) == Op::compact ? s.SaveRewriteCompact(T) : s.Save(T);
        break;
    }
    ASSERT_TRUE(saved) << saved.error().Message();
    // Reported after the save has returned. A kill between the two leaves a complete save without
    // an ack, which is why the checker also accepts the cycle after the acknowledged one.
    testing::ChildReport("ack " + std::to_string(i) + " " + std::to_string(s.persistState(T).revision));
  }
  testing::ChildReport("done");
}

struct SaveAck {
  // -1 means no save was acknowledged; cycle + 1 is then 0, the first save, which may have been in
  // flight.
  int cycle = -1;
  int64_t revision = 0;
};

// Later acks overwrite earlier ones, so the last in report order wins. Lines such as "start" and
// "done" do not split into three parts and are skipped; with no ack the defaults remain.
SaveAck LastAck(const std::vector<std::string>& reports) {
  SaveAck a;
  for (const auto& r : reports) {
    auto parts = text::Split(r, " ");
    if (parts.size() == 3 && parts[0] == "ack") {
      a.cycle = std::stoi(std::string(parts[1]));
      a.revision = std::stoll(std::string(parts[2]));
    }
  }
  return a;
}

void VerifyAfterKill(const std::string& T, const SaveAck& ack) {
  auto loaded = LoadSession(T);
  if (!loaded) {
    // A failed load is accepted only when nothing was acknowledged, since the first save may have
    // been cut off before the session was complete.
    ASSERT_EQ(ack.cycle, -1) << "an acknowledged save must load: " << loaded.error().Message();
    return;
  }
  const auto got = (*loaded)->Snapshot();
  // With an ack of cycle 7 the load must equal the content of cycle 7 or of cycle 8, the rewrite.
  // Anything else is a lost or mixed save.
  const bool last = ack.cycle >= 0 && got == ContentAfter(ack.cycle);
  // The bound stops the check at the last cycle: after an ack of 29 no further save can have been
  // in flight.
  const bool next = ack.cycle + 1 < kSaveCycles && got == ContentAfter(ack.cycle + 1);
  ASSERT_TRUE(last || next || (ack.cycle == -1 && got.empty()))
      << "loaded " << got.size() << " messages after ack of cycle " << ack.cycle;
  // At least, not equal: the save in flight may already have recorded a higher revision than the
  // acknowledged one.
  EXPECT_GE((*loaded)->persistState(T).revision, ack.revision);

  // The next save heals the transcript and every index.
  ASSERT_THAT((*loaded)->Save(T), IsOk());
  // The checks below compare with the snapshot taken before the healing save, so that save must
  // bring the indexes in line without changing the messages.
  const int64_t n = static_cast<int64_t>(got.size());
  auto meta = LoadBranchMeta(T);
  ASSERT_THAT(meta, IsOk());
  const std::string digest = *ContentDigestForMessages(got);
  EXPECT_EQ(meta->meta.ContentDigest, digest);
  EXPECT_GE(meta->meta.Revision, ack.revision);
  EXPECT_EQ(*loadSessionMessagesFromJSONL(T), got);
  auto ei = readSessionEventIndex(T);
  ASSERT_THAT(ei, IsOk());
  // An absent index is a successful read with no value, so it needs its own check besides the
  // error check above.
  ASSERT_TRUE(ei->has_value());
  EXPECT_EQ((*ei)->LogSize, sessionEventLogSize(T));
  EXPECT_EQ((*ei)->MessageCount, n);
  EXPECT_EQ((*ei)->Revision, meta->meta.Revision);
  auto range = LoadSessionDisplayMessageRange(T, 0, n);
  ASSERT_FALSE(range.err) << range.err.Message();
  EXPECT_EQ(range.messages, got);
  ASSERT_TRUE(range.index.has_value());
  EXPECT_EQ(range.index->Revision, meta->meta.Revision);
}

// The variable can raise the number of rounds but not lower it: with base 200, "1000" gives 1000
// and "50" gives 200. Text that is not a number reads as 0 and so gives the base.
int Rounds(int base) {
  const std::string s = platform::Getenv("QM_CRASH_ROUNDS");
  return s.empty() ? base : std::max(base, std::atoi(s.c_str()));
}

TEST(StoreSaveCrashTest, KilledSaverLosesNoAcknowledgedSave) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  const uint32_t seed = testing::CrashSeed();
  SCOPED_TRACE("QM_CRASH_SEED=" + std::to_string(seed));
  std::vector<int> plans;  // 0: a random moment; n: the n-th write step
  const int random_rounds = Rounds(200);
  for (int i = 0; i < random_rounds; ++i) plans.push_back(0);
  // Steps 3, 6, up to 300. With the default 200 random rounds that makes 300 plans.
  for (int step = 1; step <= 100; ++step) plans.push_back(step * 3);  // steps spread over the first cycles
  constexpr int kWorkers = 3;
  std::atomic<int> finished{0};
  std::atomic<int> killed{0};
  // Shared by the workers: each draws its delay from the window and feeds the outcome of the round
  // back into it.
  testing::KillWindow window(std::chrono::microseconds(60000));
  {
    // The inner block ends the lifetime of the jthreads, which joins them, so the counters are
    // final when they are read below.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        std::mt19937 rng(seed + 17 * w);
        // Worker w takes rounds w, w + 3, w + 6 and so on, so each plan has exactly one worker and
        // needs no lock. After the first failure the workers start no further round.
        for (size_t r = w; r < plans.size() && !::testing::Test::HasFailure(); r += kWorkers) {
          // A fresh folder per round, so files left by one kill cannot reach the next check.
          testing::MemoryTempDir dir;
          const std::string T = (dir.Path() / "s.jsonl").string();
          const auto delay = window.Draw(rng);
          auto out = testing::RunCrashRound("StoreSaveCrashChild.Saver", "store-saver", {{"QM_STORE_SESSION", T}},
                                            plans[r], delay);
          SCOPED_TRACE("round " + std::to_string(r) + " kill_at " + std::to_string(plans[r]) + " delay_us " +
                       std::to_string(delay.count()));
          EXPECT_TRUE(out.finished || out.killed) << "the saver failed on its own";
          window.Saw(out);
          if (out.finished) ++finished;
          if (out.killed) ++killed;
          VerifyAfterKill(T, LastAck(out.reports));
        }
      });
    }
  }
  RecordProperty("killed", killed.load());
  std::printf("killed the saver in %d of %zu rounds\n", killed.load(), plans.size());
  // Guards the test itself: if savers mostly ran to the end, the checks would pass without having
  // met an interrupted save. With 300 plans fewer than 150 may finish.
  EXPECT_LT(finished.load(), static_cast<int>(plans.size()) / 2) << "most rounds must stop the saver midway";
}

// A writer without a lease: on a conflict its content moves to a recovery
// branch, which becomes where it saves next.
TEST(StoreSaveCrashChild, RivalWriter) {
  if (testing::ChildRole() != "store-rival") GTEST_SKIP() << "runs only as a rival child";
  const std::string T = platform::Getenv("QM_STORE_SESSION");
  const std::string me = platform::Getenv("QM_STORE_WRITER");
  // Stays in force for the whole test, since both rivals contend for the same session file from
  // their first save.
  ScopedSessionFileLockWait patient(std::chrono::seconds(20), std::chrono::milliseconds(5));
  std::string path = T;
  SessionPtr s;
  if (auto loaded = LoadSession(T)) {
    s = *loaded;
  } else {
    s = std::make_shared<Session>();
  }
  for (int i = 0; i < 40; ++i) {
    const std::string text = me + " " + std::to_string(i);
    s->Add(User(text));
    auto r = s->Save(path);
    // Only a snapshot conflict leads to a branch; any other error keeps r failed and stops the
    // test at the assertion below.
    if (!r && Is(r.error(), ErrSessionSnapshotConflict)) {
      RecoveryBranchOptions o;
      o.OriginalPath = path;
      o.Reason = "snapshot conflict";
      auto b = s->SaveRecoveryBranch(o);
      // When the chain of recovery branches is too deep for another link, the other kind of branch
      // takes the content instead.
      if (!b && Is(b.error(), ErrSessionRecoveryChainDepth)) b = s->SaveConflictRecoveryBranch(o);
      ASSERT_TRUE(b) << b.error().Message();
      // Later saves go to the branch, and a later conflict names that branch as its original path.
      path = b->Path;
      // The branch now holds the message, so this counts as a save and may be acknowledged.
      r = Ok();
    }
    ASSERT_TRUE(r) << r.error().Message();
    testing::ChildReport("saved " + text);
  }
  testing::ChildReport("done");
}

TEST(StoreSaveCrashTest, RivalWritersLoseNoMessageToConflicts) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir dir;
  const std::string T = (dir.Path() / "s.jsonl").string();
  Session seed(Conversation(2));
  ASSERT_THAT(seed.Save(T), IsOk());
  // Both children are started before either is waited for, so that their saves can overlap.
  std::vector<testing::ChildProcess> rivals;
  for (const char* who : {"alpha", "beta"}) {
    rivals.push_back(testing::ChildProcess::SpawnSelf("StoreSaveCrashChild.RivalWriter", "store-rival",
                                                      {{"QM_STORE_SESSION", T}, {"QM_STORE_WRITER", who}}));
  }
  std::set<std::string> acked;
  for (auto& c : rivals) {
    EXPECT_EQ(c.Wait(), 0);
    for (const std::string& line : c.ReadRest()) {
      if (line.starts_with("saved ")) acked.insert(line.substr(6));
    }
  }
  // Two writers with 40 messages each. The writer's name is part of the text, so the set merges no
  // two of them.
  EXPECT_EQ(acked.size(), 80u);
  std::set<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = e.path().filename().string();
    // The folder also holds files that are not transcripts. Messages are gathered over the
    // original and its branches, because a message may live in any one of them.
    if (!IsSessionTranscriptName(name)) continue;
    auto s = LoadSession(e.path().string());
    ASSERT_THAT(s, IsOk());
    for (const auto& m : (*s)->Snapshot()) found.insert(m.Content);
  }
  for (const std::string& a : acked) EXPECT_TRUE(found.contains(a)) << a << " vanished";
}

// Saves of pure appends onto a long session take the path that writes only
// the new messages (the display index extended in place). Killed at each of
// its write steps and at random moments, a reload has every acknowledged
// message, a display index that is either refused or true to its transcript,
// and the next save brings everything back in line.
constexpr int kSeedMessages = 400;
// Saves are numbered 1 to 25; number 0 is the seed save.
constexpr int kAppendSaves = 25;

// Each result is a prefix of the next, which both the appender and the index check rely on. An
// even i adds two messages and an odd one a single message, so 25 saves add 38.
std::vector<provider::Message> AppendedContent(int saves) {
  auto m = Conversation(kSeedMessages);
  for (int i = 0; i < saves; ++i) {
    m.push_back(User("follow-up " + std::to_string(i)));
    if (i % 2 == 0) m.push_back(Assistant("reply " + std::to_string(i)));
  }
  return m;
}

TEST(StoreSaveCrashChild, Appender) {
  if (testing::ChildRole() != "store-appender") GTEST_SKIP() << "runs only as a crash-test child";
  const std::string T = platform::Getenv("QM_STORE_SESSION");
  Session s(AppendedContent(0));
  ASSERT_THAT(s.Save(T), IsOk());
  testing::ChildReport("ack 0 " + std::to_string(s.persistState(T).revision));
  // Created after the seed save, so step 1 is the first write step of the first append and the
  // long seed is not part of the count.
  testcrash::KillAtWriteStep killer;
  for (int i = 1; i <= kAppendSaves; ++i) {
    const auto want = AppendedContent(i);
    for (size_t k = s.Len(); k < want.size(); ++k) s.Add(want[k]);
    ASSERT_THAT(s.Save(T), IsOk());
    testing::ChildReport("ack " + std::to_string(i) + " " + std::to_string(s.persistState(T).revision));
  }
  testing::ChildReport("done");
}

void VerifyAppendsAfterKill(const std::string& T, const SaveAck& ack) {
  ASSERT_GE(ack.cycle, 0) << "the seed save is acknowledged before any kill";
  // Before anything heals: an index that loads and matches the transcript's
  // size reads back true messages.
  if (auto idx = LoadSessionDisplayIndex(SessionDisplayIndexPath(T));
      idx && idx->TranscriptSize == static_cast<int64_t>(std::filesystem::file_size(T))) {
    auto range = LoadSessionDisplayMessageRange(T, 0, idx->MessageCount);
    ASSERT_FALSE(range.err) << range.err.Message();
    const auto longest = AppendedContent(kAppendSaves);
    // Must come before the comparison, which walks the longest content for as many messages as
    // were read and would run past its end otherwise.
    ASSERT_LE(range.messages.size(), longest.size());
    // A prefix is enough here: the index may stand at the acknowledged save or the one in flight,
    // but what it returns must be real messages in their order.
    EXPECT_TRUE(std::equal(range.messages.begin(), range.messages.end(), longest.begin()));
  }
  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  const auto got = (*loaded)->Snapshot();
  // No case for empty content, unlike the saver's check, since the seed save is always there to
  // load.
  const bool last = got == AppendedContent(ack.cycle);
  const bool next = ack.cycle < kAppendSaves && got == AppendedContent(ack.cycle + 1);
  ASSERT_TRUE(last || next) << "loaded " << got.size() << " messages after ack of save " << ack.cycle;
  EXPECT_GE((*loaded)->persistState(T).revision, ack.revision);

  // Heals, then appends again through the short path.
  ASSERT_THAT((*loaded)->Save(T), IsOk());
  (*loaded)->Add(User("after the crash"));
  // A second save on the same session object, now with one message more than the healed files
  // hold.
  ASSERT_THAT((*loaded)->Save(T), IsOk());
  const auto now = (*loaded)->Snapshot();
  EXPECT_EQ(*loadSessionMessagesFromJSONL(T), now);
  auto range = LoadSessionDisplayMessageRange(T, 0, static_cast<int64_t>(now.size()));
  ASSERT_FALSE(range.err) << range.err.Message();
  EXPECT_EQ(range.messages, now);
  auto meta = LoadBranchMeta(T);
  ASSERT_THAT(meta, IsOk());
  // The display index must carry the revision of this last append, not that of the healing save
  // before it.
  EXPECT_EQ(range.index->Revision, meta->meta.Revision);
  EXPECT_EQ(meta->meta.ContentDigest, *ContentDigestForMessages(now));
  // A fresh load from disk, so the result does not rest on what the session object holds in
  // memory.
  EXPECT_EQ((*LoadSession(T))->Snapshot(), now);
}

TEST(StoreSaveCrashTest, KilledAppenderLosesNoAcknowledgedMessage) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  const uint32_t seed = testing::CrashSeed();
  SCOPED_TRACE("QM_CRASH_SEED=" + std::to_string(seed));
  std::vector<int> plans;  // n > 0: the n-th write step after the seed save; 0: a random moment
  // Consecutive steps, not every third as for the saver, so the kills fall on neighbouring writes
  // of the short append path.
  for (int step = 1; step <= 120; ++step) plans.push_back(step);
  for (int i = 0; i < Rounds(40); ++i) plans.push_back(0);
  constexpr int kWorkers = 3;
  std::atomic<int> killed{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        std::mt19937 rng(seed + 31 * w);
        for (size_t r = w; r < plans.size() && !::testing::Test::HasFailure(); r += kWorkers) {
          testing::MemoryTempDir dir;
          const std::string T = (dir.Path() / "s.jsonl").string();
          // Drawn evenly from 0 to 30 milliseconds, without feedback from earlier rounds.
          const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng));
          auto out = testing::RunCrashRound("StoreSaveCrashChild.Appender", "store-appender", {{"QM_STORE_SESSION", T}},
                                            plans[r], delay);
          SCOPED_TRACE("round " + std::to_string(r) + " kill_at " + std::to_string(plans[r]) + " delay_us " +
                       std::to_string(delay.count()));
          EXPECT_TRUE(out.finished || out.killed) << "the appender failed on its own";
          if (out.killed) ++killed;
          VerifyAppendsAfterKill(T, LastAck(out.reports));
        }
      });
    }
  }
  std::printf("killed the appender in %d of %zu rounds\n", killed.load(), plans.size());
  // With the default 160 plans more than 80 must end in a kill, or the test would say little about
  // interrupted appends.
  EXPECT_GT(killed.load(), static_cast<int>(plans.size()) / 2) << "most rounds must stop the appender midway";
}

}  // namespace
}  // namespace qm::store
