/*
 * Drives the recorder, the writer and the day-file readers on a temporary folder and checks the
 * JSON lines that end up on disk. Events go in through Emit and RecordTurnCompletion; Flush waits
 * for the queued appends, and the files are read after it because Emit does not wait for the disk.
 * An Error counts as true when something failed, so success reads as ASSERT_FALSE.
 */
#include "stats/stats.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "billing/quote.h"
#include "event/recording_sink_test.h"
#include "platform/env.h"
#include "provider/usage.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::stats {
namespace {

namespace fs = std::filesystem;

// Returns the lines of the .jsonl files in name order, which for day names is date order. The lock
// file falls out by its extension, and a folder not made yet gives no lines.
std::vector<std::string> lines(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".jsonl") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    for (std::string l; std::getline(in, l);) out.push_back(l);
  }
  return out;
}

// The total goes into the prompt count as well, so the event reads as all prompt and no
// completion. A RequestCount of 0 beside tokens is written as one request; 0 for both leaves
// nothing to record.
event::Event usage(int64_t total, int64_t requests) {
  event::Event e;
  e.Kind = event::Kind::kUsage;
  e.ModelRef = "p/m";
  auto u = std::make_shared<provider::Usage>();
  u->PromptTokens = total;
  u->TotalTokens = total;
  u->RequestCount = requests;
  e.Usage = u;
  return e;
}

event::Event kind(event::Kind k) {
  event::Event e;
  e.Kind = k;
  return e;
}

class StatsTest : public qm::testing::TempDirTest {
 protected:
  std::string statsDir() const { return (dir() / "stats").string(); }
};

TEST_F(StatsTest, RecorderWritesUsageRecordsAndPassesEventsOn) {
  auto sink = std::make_shared<event::RecordingSink>();
  auto rec = NewRecorder(sink, statsDir(), " desktop ");
  event::Event priced = usage(100, 0);
  auto q = std::make_shared<billing::CostQuote>();
  q->Original = {"0.0002", "USD"};
  priced.CostQuote = q;
  rec->Emit(priced);
  rec->Emit(usage(0, 3));  // request-only: recorded, not passed on
  rec->Emit(usage(0, 0));  // nothing to record, passed on
  event::Event reviewed = kind(event::Kind::kGuardianAssessment);
  reviewed.ModelRef = "rev/judge";
  rec->Emit(reviewed);  // a review without a model call records nothing
  auto spent = std::make_shared<provider::Usage>();
  spent->PromptTokens = 300;
  spent->CompletionTokens = 20;
  spent->TotalTokens = 320;
  reviewed.Guardian.Usage = spent;
  reviewed.UsageSource = "ignored";
  reviewed.CostQuote = q;
  rec->Emit(reviewed);
  ASSERT_FALSE(rec->Flush(Background()));

  // Of the five events the request-only one is held back, which leaves four. Three of the five
  // make a record: the priced usage, the request-only usage and the review that carries tokens.
  EXPECT_EQ(sink->Events().size(), 4u);
  auto got = lines(statsDir());
  ASSERT_EQ(got.size(), 3u);
  // The event said 0 requests, yet tokens were spent, so the line says 1; the source has lost its
  // blanks. Both completeness flags are written though false, because a quote is there.
  EXPECT_NE(got[0].find(R"("model":"p/m","source":"desktop","prompt":100,"total":100,"requests":1,)"
                        R"("cost_amount":"0.0002","cost_currency":"USD","cost_complete":false,)"
                        R"("display_complete":false})"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find(R"("requests":3})"), std::string::npos) << got[1];
  // The guardian's own tokens, on its model, without a label or a cost.
  EXPECT_NE(got[2].find(R"("model":"rev/judge","source":"desktop","prompt":300,"completion":20,"total":320,)"
                        R"("requests":1})"),
            std::string::npos)
      << got[2];
}

TEST_F(StatsTest, OneTurnLeavesOneTurnRecord) {
  struct row {
    std::string name;
    std::vector<std::string> steps;  // "start", "done", "completion"
    size_t turns;
  };
  // The last row guards the reset at a turn's start: were the mark of the first, already counted
  // turn still set, the completion call of the second would be taken for a repeat and the row
  // would give 1.
  const row rows[] = {
      {"direct", {"start", "done"}, 1},
      {"queued: done, then the completion call", {"start", "done", "completion"}, 1},
      {"completion call alone", {"start", "completion"}, 1},
      {"two queued turns", {"start", "done", "completion", "start", "done", "completion"}, 2},
      {"a direct turn, then a turn ended by the call alone", {"start", "done", "start", "completion"}, 2},
  };
  for (const auto& r : rows) {
    // A folder for each row, so that counts do not add up across rows; &r - rows is the row's
    // index, from 0 to 4.
    const fs::path folder = dir() / ("turns-" + std::to_string(&r - rows));
    auto sink = std::make_shared<event::RecordingSink>();
    auto rec = NewRecorder(sink, folder.string(), "serve");
    for (const auto& s : r.steps) {
      if (s == "start") rec->Emit(kind(event::Kind::kTurnStarted));
      if (s == "done") rec->Emit(kind(event::Kind::kTurnDone));
      if (s == "completion") rec->RecordTurnCompletion();
    }
    ASSERT_FALSE(rec->Flush(Background()));
    auto got = lines(folder);
    EXPECT_EQ(got.size(), r.turns) << r.name;
    for (const auto& l : got) EXPECT_NE(l.find(R"("source":"serve","turn":true})"), std::string::npos) << l;
  }
  // Without a folder every event passes and nothing is written.
  auto sink = std::make_shared<event::RecordingSink>();
  auto bare = NewRecorder(sink, "  ", "cli");
  bare->Emit(usage(10, 1));
  bare->Emit(kind(event::Kind::kTurnDone));
  EXPECT_FALSE(bare->Flush(Background()));
  EXPECT_EQ(sink->Events().size(), 2u);
}

TEST_F(StatsTest, RecordsGoToTheDayTheyWereMadeOn) {
  // POSIX writes zones with the sign turned round: CET-1 is one hour east of UTC, the 3600 seconds
  // set below.
  platform::ScopedEnv tz{{"TZ", std::string("CET-1")}};
  record r;
  // 23:59:59.9 on 31 Dec in UTC+1, appended whenever the task gets to it.
  r.Timestamp = Time(std::chrono::milliseconds(1767225599900 - 3600 * 1000));
  r.OffsetSeconds = 3600;
  r.Source = "cli";
  r.Turn = true;
  EXPECT_EQ(recordDay(r), "2025-12-31");
  // A line torn by a crash stays a line of its own.
  qm::testing::WriteFile(dir() / "s" / "2025-12-31.jsonl", "{\"ts\":\"torn");
  ASSERT_FALSE(Writer(dir().string() + "/s").Append(r));
  auto got = lines(dir() / "s");
  // Two lines, not one: Append ended the torn text with a line feed before it wrote its own line.
  // readDaily then skips the torn one, which does not decode, and gives back one record.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"ts":"2025-12-31T23:59:59.9+01:00","source":"cli","turn":true})");
  auto back = readDaily(dir().string() + "/s", "2025-12-31");
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(localDay((*back)[0].Timestamp), "2025-12-31");
  record next = r;
  next.Timestamp += std::chrono::milliseconds(100);  // midnight: the next day's new file
  ASSERT_FALSE(Writer(dir().string() + "/s").Append(next));
  EXPECT_EQ(qm::testing::FileMode(dir() / "s" / "2026-01-01.jsonl"), 0600u);
  EXPECT_EQ(qm::testing::FileMode(dir() / "s"), 0700u);
  EXPECT_FALSE(Writer("  ").Append(r));  // no folder: nothing written
}

// A record the disk takes only part of (here a file size limit: a full
// disk's short write) leaves nothing behind: no half line that later
// records follow.
TEST_F(StatsTest, ARecordTheDiskCutsShortLeavesNoPartOfItself) {
  record r;
  r.Timestamp = Time(std::chrono::milliseconds(1767225599900));
  r.Source = "cli";
  r.Turn = true;
  const Writer w(statsDir());
  ASSERT_FALSE(w.Append(r));
  const fs::path file = fs::path(statsDir()) / (recordDay(r) + ".jsonl");
  const auto before = fs::file_size(file);
  {
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    // SIGXFSZ by default ends a process that writes past the limit; ignored, it lets the write
    // fail with an error instead.
    auto* old = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = was;
    // Room for ten more bytes: the line starts to fit, then the limit cuts it.
    tight.rlim_cur = before + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const Error cut = w.Append(r);
    // The limit holds for the whole process, so it is lifted as soon as the append is back.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    std::signal(SIGXFSZ, old);
    EXPECT_TRUE(cut);
  }
  EXPECT_EQ(fs::file_size(file), before);
  ASSERT_FALSE(w.Append(r));
  const auto got = lines(statsDir());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
}

TEST_F(StatsTest, ReadingSkipsBadLinesButNotOverlongOnes) {
  const std::string good = R"({"ts":"2026-03-10T12:00:00Z","model":"a/x","total":5,"extra":{"k":[1]}})";
  struct row {
    std::string text;
    size_t records;
    bool fails;
  };
  // The records field counts the lines that decode; unknown keys such as "extra" do no harm. In
  // the failing row it is not compared, since the good line before the overlong one is not handed
  // out either.
  const row rows[] = {
      {"", 0, false},
      {"\n\n  \r\n", 0, false},
      {good + "\r\n" + good, 2, false},
      {"{bad\n" + good + "\n[1,2]\n", 1, false},
      {R"({"ts":"yesterday","total":5})" "\n" + good, 1, false},
      {R"({"ts":"2026-03-10T12:00:00Z","model":5})" "\n" + good, 1, false},
      {R"({"ts":"2026-03-10T12:00:00Z","total":"5"})", 0, false},
      {std::string(1000, '[') + "\n" + good, 1, false},
      {good + "\n" + std::string((1 << 20) + 1, ' ') + "x\n" + good, 1, true},
  };
  for (const auto& r : rows) {
    auto got = decodeRecords(r.text);
    if (r.fails) {
      ASSERT_FALSE(got) << r.text.substr(0, 40);
      EXPECT_EQ(got.error().Message(), "bufio.Scanner: token too long");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), r.records) << r.text.substr(0, 60);
    }
  }
  // Missing folder, missing day, stray files of other names.
  EXPECT_TRUE(readDailyRange((dir() / "none").string(), {"2026-03-10"})->empty());
  qm::testing::WriteFile(dir() / "st" / "2026-03-10.jsonl", good + "\n");
  // Long enough to fail a read if it were opened: the range succeeds because the days asked for
  // name the files.
  qm::testing::WriteFile(dir() / "st" / "notes.jsonl", std::string((1 << 20) + 10, 'x'));
  auto range = readDailyRange((dir() / "st").string(), {"2026-03-09", "2026-03-10"});
  ASSERT_TRUE(range) << range.error().Message();
  EXPECT_EQ(range->size(), 1u);
  EXPECT_EQ(range->at("2026-03-10").size(), 1u);
}

TEST_F(StatsTest, DaysStayWholeAcrossClockChanges) {
  platform::ScopedEnv tz{{"TZ", std::string("CET-1CEST,M3.5.0,M10.5.0/3")}};
  // 2026-10-24 12:00 CEST to 2026-10-26 12:00 CET: the middle day has 25 hours.
  const Time from{std::chrono::seconds(1792836000)};
  // 176400 seconds after from: 49 hours for two calendar days.
  const Time to{std::chrono::seconds(1793012400)};
  EXPECT_EQ(daysInRange(from, to), (std::vector<std::string>{"2026-10-24", "2026-10-25", "2026-10-26"}));
  EXPECT_EQ(daysInRange(from, from), (std::vector<std::string>{"2026-10-24"}));
  EXPECT_TRUE(daysInRange(to, from).empty());
}

// Two processes record into one folder at once: the lock file keeps every
// line whole.
TEST_F(StatsTest, TwoProcessesAppendWholeLines) {
  // Runs in the spawned children; the parent has no role and goes on below.
  if (qm::testing::ChildRole() == "append") {
    const char* folder = std::getenv("QM_STATS_DIR");
    ASSERT_NE(folder, nullptr);
    auto rec = NewRecorder(nullptr, folder, "cli");
    for (int i = 0; i < 1000; ++i) {
      event::Event e = usage(1000 + i, 1);
      // Long model names make long lines, where a write landing inside another would show.
      e.ModelRef = std::string("p/") + std::string(200, 'm');
      rec->Emit(e);
      if (i % 100 == 99) {
        ASSERT_FALSE(rec->Flush(Background()));  // the queue holds 2048
      }
    }
    ASSERT_FALSE(rec->Flush(Background()));
    qm::testing::ChildReport("done");
    return;
  }
  if (!qm::testing::ChildRole().empty()) GTEST_SKIP();
  const std::vector<std::pair<std::string, std::string>> env = {{"QM_STATS_DIR", statsDir()}};
  auto a = qm::testing::ChildProcess::SpawnSelf("StatsTest.TwoProcessesAppendWholeLines", "append", env);
  auto b = qm::testing::ChildProcess::SpawnSelf("StatsTest.TwoProcessesAppendWholeLines", "append", env);
  EXPECT_EQ(a.ReadLine(std::chrono::seconds(120)).value_or(""), "done");
  EXPECT_EQ(b.ReadLine(std::chrono::seconds(120)).value_or(""), "done");
  const int sa = a.Wait(), sb = b.Wait();
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  auto got = lines(statsDir());
  ASSERT_EQ(got.size(), 2000u);
  int64_t tokens = 0;
  for (const auto& l : got) {
    auto r = decodeRecord(l);
    ASSERT_TRUE(r) << l;
    tokens += r->Total;
  }
  // Each child writes 1000 + i for i from 0 to 999: 1000000 + 499500 = 1499500, so 2999000 for
  // both. A line lost or written twice would change the sum.
  EXPECT_EQ(tokens, 2 * (1000 * 1000 + 999 * 1000 / 2));
}

}  // namespace
}  // namespace qm::stats
