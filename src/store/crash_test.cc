// A writer process that appends log records, records revisions and appends
// transcript lines with their index, killed at random moments, at every write
// step and in the middle of a record or a line: after the tail repair every
// acknowledged record replays, a transcript written whole is the old or the
// new one, the sidecar decodes with at least the last acknowledged revision,
// and a line cut midway is caught.
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "platform/env.h"
#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/identity.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/store_crash_test.h"
#include "store/store_internal.h"
#include "store/store_test.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::store {
namespace {

using namespace testmsg;

// Cycle i saves i + 1 messages, so a writer that is left alone ends with a conversation of 24.
constexpr int kCycles = 24;

// Every few cycles the whole conversation is written again (a rewrite save).
bool FullCycle(int i) { return i % 8 == 0; }

// The writer. QM_CRASH_TORN_LOG / QM_CRASH_TORN_LINE name a cycle at which it
// writes half of that cycle's log record or transcript line and dies.
TEST(StoreCrashChild, Writer) {
  // The role is what keeps an ordinary run of the test binary from writing and killing itself.
  if (testing::ChildRole() != "store-writer") GTEST_SKIP() << "runs only as a crash-test child";
  const std::string session = platform::Getenv("QM_STORE_SESSION");
  // The parent passes -1 to switch a torn write off, since no cycle has that number. Empty text
  // would parse as 0 and tear the first cycle.
  const int torn_log = std::atoi(platform::Getenv("QM_CRASH_TORN_LOG").c_str());
  const int torn_line = std::atoi(platform::Getenv("QM_CRASH_TORN_LINE").c_str());
  testcrash::KillAtWriteStep killer;
  testing::ChildReport("start");
  int64_t revision = 0;
  for (int i = 0; i < kCycles; ++i) {
    const auto messages = Conversation(i + 1);
    const auto digest = digestAndSizeSessionMessages(messages)->digest;
    const std::string hex = hash::HexEncode(digest);
    // No "log-begin" goes out for the torn record, so the parent expects it to vanish. Torn at
    // cycle 5, the last reports are "log-begin 5" and "log 5", and the replay must then hold
    // exactly 5 messages.
    if (i == torn_log) {
      sessionEvent e;
      e.Type = "append";
      e.MessageIndex = i;
      e.Messages = {messages.back()};
      e.CreatedAt = Time(std::chrono::seconds(1));
      std::string line = *encodeSessionEvent(e);
      auto f = fileutil::osfile::OpenAppend(SessionEventLog(session), 0600, true);
      (void)f->WriteAll(line.substr(0, line.size() / 2));
      testing::KillSelf();
    }
    // The report before the write and the one after it bracket the save: a kill between them may
    // leave either count in the log, and the parent accepts both.
    testing::ChildReport("log-begin " + std::to_string(i + 1));
    // Cycles 0, 8 and 16 log the whole conversation as a replacement; the others log just the
    // newest message at position i.
    Result<> logged = FullCycle(i) ? appendSessionReplaceEvent(session, messages, revision, "snapshot", hex)
                                   : appendSessionAppendEvent(session, i, {messages.back()}, revision, hex);
    ASSERT_TRUE(logged) << logged.error().Message();
    testing::ChildReport("log " + std::to_string(i + 1));
    auto rev = recordSessionContentRevision(session, revision, digest);
    ASSERT_TRUE(rev) << rev.error().Message();
    testing::ChildReport("rev " + std::to_string(*rev));
    // By now the log and the sidecar hold this cycle. What remains of the transcript step is half
    // a line without its newline, behind the index's back.
    if (i == torn_line) {
      std::string line = *EncodeTranscriptLine(messages.back());
      auto f = fileutil::osfile::OpenAppend(session, 0600, true);
      (void)f->WriteAll(line.substr(0, line.size() / 2));
      testing::KillSelf();
    }
    // A full cycle leaves this false, which makes the settling step rewrite the transcript instead
    // of keeping an append.
    bool appended = false;
    if (!FullCycle(i)) {
      auto a = appendSessionDisplayReadModel(session, messages, i, revision);
      ASSERT_TRUE(a) << a.error().Message();
      appended = *a;
    }
    testing::ChildReport("transcript-begin " + std::to_string(i + 1));
    auto settled = settleDisplayReadModel(session, messages, appended, i);
    ASSERT_TRUE(settled.settled);
    testing::ChildReport("transcript " + std::to_string(i + 1));
    // The index is refreshed after the transcript, with the base count the settling step returned:
    // i after an append, -1 after a rewrite, which forces a rebuild. A kill just before this line
    // leaves an index whose size no longer fits the transcript.
    ASSERT_TRUE(refreshSessionDisplayIndex(session, messages, *rev, settled.base_count, digest));
    ASSERT_TRUE(writeSessionEventIndex(session, i + 1, *rev, hex));
    revision = *rev;
  }
  testing::ChildReport("done");
}

// What the dead writer had reported. The acknowledged counts are lower bounds for what must be on
// disk, the begun counts lead to the upper bounds.
struct Acks {
  int log = 0;         // messages the log acknowledged
  int log_begun = 0;   // messages of the last log write started
  int64_t rev = 0;     // last acknowledged revision
  int transcript = 0;  // messages the transcript acknowledged
  int transcript_begun = 0;
};

// Reports come in order and a later one overwrites an earlier one, so the last of each kind wins.
// "start" and "done" carry no number and are passed over.
Acks Parse(const std::vector<std::string>& reports) {
  Acks a;
  for (const auto& r : reports) {
    auto cut = text::Cut(r, " ");
    if (!cut.found) continue;
    const std::string_view what = cut.before;
    const int64_t n = std::stoll(std::string(cut.after));
    if (what == "log") a.log = static_cast<int>(n);
    if (what == "log-begin") a.log_begun = static_cast<int>(n);
    if (what == "rev") a.rev = n;
    if (what == "transcript") a.transcript = static_cast<int>(n);
    if (what == "transcript-begin") a.transcript_begun = static_cast<int>(n);
  }
  return a;
}

void Verify(const std::string& session, const Acks& acks, bool torn_line) {
  // The log: repaired, then every acknowledged message replays.
  ASSERT_TRUE(repairSessionEventLogTail(session));
  if (std::filesystem::exists(SessionEventLog(session))) {
    auto replay = replaySessionEventLogWithLimits(SessionEventLog(session));
    ASSERT_TRUE(replay) << replay.error().Message();
    EXPECT_FALSE(replay->Damaged);
    const int n = static_cast<int>(replay->Messages.size());
    EXPECT_GE(n, acks.log);
    // Killed between "log-begin 6" and "log 6", the writer may have left 5 or 6 messages, and both
    // pass.
    EXPECT_LE(n, std::max(acks.log_begun, acks.log));
    EXPECT_EQ(replay->Messages, Conversation(n));
    const std::string log_text = testing::ReadFile(SessionEventLog(session));
    EXPECT_TRUE(log_text.empty() || log_text.ends_with("\n"));
  } else {
    EXPECT_EQ(acks.log, 0);
  }

  // The sidecar decodes and never holds less than what was acknowledged.
  auto meta = LoadBranchMeta(session);
  ASSERT_TRUE(meta) << meta.error().Message();
  // With no revision acknowledged the sidecar may not exist yet, so nothing more can be asked of
  // it.
  if (acks.rev > 0) {
    ASSERT_TRUE(meta->found);
    EXPECT_GE(meta->meta.Revision, acks.rev);
  }

  // The transcript: whole lines are the conversation's; a cut line is caught.
  if (!std::filesystem::exists(session)) {
    EXPECT_EQ(acks.transcript, 0);
    return;
  }
  const std::string text = testing::ReadFile(session);
  // One past the last newline, or 0 without one. For "a\nb\nc" this is 4, and the "c" behind it
  // counts as a cut line.
  const size_t whole_end = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  auto lines = text::Split(std::string_view(text).substr(0, whole_end), "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  const int whole = static_cast<int>(lines.size());
  EXPECT_GE(whole, acks.transcript);
  // The extra one is for the append, which reaches the file before "transcript-begin" is reported:
  // killed in between at cycle 5, the transcript has 6 lines while the last begun count is 5.
  EXPECT_LE(whole, std::max(acks.transcript_begun, acks.transcript) + 1);
  const auto conv = Conversation(whole);
  for (int i = 0; i < whole; ++i) EXPECT_EQ(std::string(lines[i]), *EncodeTranscriptLine(conv[i])) << "line " << i;
  auto index = LoadSessionDisplayIndex(SessionDisplayIndexPath(session));
  const bool cut = whole_end != text.size();
  if (torn_line) {
    EXPECT_TRUE(cut) << "the torn line is there to be caught";
  }
  // A matching size means the index is trusted by the readers, so the range it serves has to be
  // the true conversation. With another size both the range read and the next append must refuse
  // it.
  if (index && index->TranscriptSize == static_cast<int64_t>(text.size())) {
    EXPECT_FALSE(cut);
    auto range = LoadSessionDisplayMessageRange(session, 0, index->MessageCount);
    ASSERT_FALSE(range.err) << range.err.Message();
    EXPECT_EQ(range.messages, Conversation(static_cast<int>(index->MessageCount)));
  } else if (index) {
    EXPECT_EQ(LoadSessionDisplayMessageRange(session, 0, 1).err.Message(), "display index transcript size changed");
    auto next = appendSessionDisplayReadModel(session, Conversation(whole + 1), index->MessageCount, index->Revision);
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next) << "the next append declines and the save rewrites";
  }
}

// A torn field of -1 matches no cycle, so that tear is off.
struct RoundPlan {
  int kill_at = 0;
  int torn_log = -1;
  int torn_line = -1;
};

// Runs one writer in its own directory and checks what it left. Returns whether the writer got to
// its end, which the caller counts. A failed assertion inside Verify leaves just Verify, so the
// worker loop looks for failures itself.
bool Round(int round, const RoundPlan& plan, std::mt19937& rng, testing::KillWindow& window) {
  testing::MemoryTempDir dir;
  const std::string session = (dir.Path() / "s.jsonl").string();
  const auto delay = window.Draw(rng);
  auto out = testing::RunCrashRound("StoreCrashChild.Writer", "store-writer",
                                    {{"QM_STORE_SESSION", session},
                                     {"QM_CRASH_TORN_LOG", std::to_string(plan.torn_log)},
                                     {"QM_CRASH_TORN_LINE", std::to_string(plan.torn_line)}},
                                    plan.kill_at, delay);
  SCOPED_TRACE("round " + std::to_string(round) + " kill_at " + std::to_string(plan.kill_at) + " torn_log " +
               std::to_string(plan.torn_log) + " torn_line " + std::to_string(plan.torn_line) + " delay_us " +
               std::to_string(delay.count()));
  EXPECT_TRUE(out.finished || out.killed) << "the writer failed on its own";
  window.Saw(out);
  Verify(session, Parse(out.reports), plan.torn_line >= 0);
  return out.finished;
}

TEST(StoreCrashTest, KilledWriterLosesNoSyncedRecord) {
  // A child process must not start children of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  const uint32_t seed = testing::CrashSeed();
  SCOPED_TRACE("QM_CRASH_SEED=" + std::to_string(seed));
  std::vector<RoundPlan> plans;
  for (int i = 0; i < 200; ++i) plans.push_back({});  // random moments
  for (int step = 1; step <= 80; ++step) plans.push_back({.kill_at = step});
  // Torn rounds die by their own hand at the torn write: no other kill.
  constexpr int kNever = 1 << 30;
  // Cycles 0 and 8 are full saves, 1 and 9 follow directly on one, and 5 lies in a run of appends.
  for (int cycle : {0, 1, 5, 8, 9}) {
    plans.push_back({.kill_at = kNever, .torn_log = cycle});
    plans.push_back({.kill_at = kNever, .torn_line = cycle});
  }
  constexpr int kWorkers = 3;
  std::atomic<int> finished{0};
  testing::KillWindow window(std::chrono::microseconds(40000));
  {
    // The threads join when this block ends, so the count below is read after the last round.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        // Each worker has its own engine, because a std::mt19937 may not be shared between threads
        // without a lock.
        std::mt19937 rng(seed + w);
        // The workers stride through the plans without sharing a queue: worker 1 takes 1, 4, 7 and
        // so on. After a failure no new round starts.
        for (size_t r = w; r < plans.size() && !::testing::Test::HasFailure(); r += kWorkers) {
          if (Round(static_cast<int>(r), plans[r], rng, window)) ++finished;
        }
      });
    }
  }
  // There are 200 + 80 + 10 = 290 plans, so fewer than 145 writers may reach their end; otherwise
  // the kills come too late to test much.
  EXPECT_LT(finished.load(), static_cast<int>(plans.size()) / 2) << "most rounds must stop the writer midway";
}

}  // namespace
}  // namespace qm::store
