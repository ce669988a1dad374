/*
 * Exercises the logger from call to finished line: quoting, value forms, levels, time zones,
 * captures and concurrent use. A fixture pins the clock and zone and redirects output into a
 * vector, so whole lines can be compared exactly. The logger is global, so the fixture saves its
 * zone, level and writer before each test and puts them back afterwards; tests may change them
 * freely in between.
 */
#include "log/log.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"

namespace qm::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T18:14:22.123456789Z
const Time kT = Time(std::chrono::seconds(1797358462)) + 123456789ns;

// Fixed clock and zone, output collected in memory, level restored afterwards.
class LogTest : public ::testing::Test {
 protected:
  LogTest() : clock_(kT), scoped_clock_(clock_) {
    old_zone_ = SetZone(0s);
    old_level_ = SetLevel(Level::Info);
    // The lambda holds a bare this, so the destructor has to replace it before the fixture's
    // members go away.
    old_writer_ = SetOutput([this](std::string_view line) {
      // The logger calls in under its own lock, but Lines reads without that lock, so the vector
      // needs its own.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogTest() override {
    // Swapping takes the logger's lock, so once this returns no thread is still inside the lambda.
    SetOutput(std::move(old_writer_));
    SetLevel(old_level_);
    SetZone(old_zone_);
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Last() {
    auto l = Lines();
    return l.empty() ? "" : l.back();
  }

  // Declared ahead of scoped_clock_, which is built from it and must be destroyed before it.
  FakeClock clock_;
  ScopedDefaultClock scoped_clock_;
  std::optional<std::chrono::seconds> old_zone_;
  Level old_level_{};
  Writer old_writer_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineShape) {
  Warn("serve: request", {{"path", "/x"}, {"err", Error::New("boom")}});
  EXPECT_EQ(Last(), "time=2026-12-15T18:14:22.123Z level=WARN msg=\"serve: request\" path=/x err=boom\n");
  Info("ready");
  EXPECT_EQ(Last(), "time=2026-12-15T18:14:22.123Z level=INFO msg=ready\n");
}

TEST_F(LogTest, QuotingAndValueForms) {
  struct Case {
    const char* name;
    Attr attr;
    std::string want;
  };
  // Each attribute's C++ type picks the Value constructor. The floats straddle the switch to
  // exponent form: 123456 and 0.0001 stay plain, while 1e6 becomes 1e+06 and 0.00001 becomes
  // 1e-05.
  const Case cases[] = {
      {"plain", {"k", "abc"}, "k=abc"},
      {"empty", {"k", ""}, "k=\"\""},
      {"space", {"k", "a b"}, "k=\"a b\""},
      {"equals", {"k", "a=b"}, "k=\"a=b\""},
      {"double quote", {"k", "say \"hi\""}, R"(k="say \"hi\"")"},
      {"lone quote", {"k", "a\"b"}, R"(k="a\"b")"},
      {"backslash alone stays bare", {"k", R"(C:\dir\f)"}, R"(k=C:\dir\f)"},
      {"backslash in quoted", {"k", R"(C:\my dir)"}, R"(k="C:\\my dir")"},
      {"newline", {"k", "a\nb"}, R"(k="a\nb")"},
      {"tab", {"k", "a\tb"}, R"(k="a\tb")"},
      {"control byte", {"k", "a\x01"}, R"(k="a\x01")"},
      {"printable non-ASCII", {"k", "h\u00e9llo\u4e16\U0001F600"}, "k=h\u00e9llo\u4e16\U0001F600"},
      {"no-break space", {"k", "a\u00a0b"}, R"(k="a\u00a0b")"},
      {"zero-width space", {"k", "a\u200bb"}, R"(k="a\u200bb")"},
      {"invalid UTF-8", {"k", "a\xff"}, R"(k="a\xff")"},
      {"literal replacement char", {"k", "a\ufffd"}, "k=\"a\ufffd\""},
      {"key with space", {"a b", 1}, "\"a b\"=1"},
      {"empty key", {"", 1}, "\"\"=1"},
      {"negative int", {"k", -42}, "k=-42"},
      {"max uint64", {"k", std::numeric_limits<uint64_t>::max()}, "k=18446744073709551615"},
      {"size_t", {"k", size_t{7}}, "k=7"},
      {"bool", {"k", true}, "k=true"},
      {"float", {"k", 1.5}, "k=1.5"},
      {"float integral", {"k", 123456.0}, "k=123456"},
      {"float big", {"k", 1e6}, "k=1e+06"},
      {"float long", {"k", 1234567.5}, "k=1.2345675e+06"},
      {"float small", {"k", 0.0001}, "k=0.0001"},
      {"float tiny", {"k", 0.00001}, "k=1e-05"},
      {"float huge", {"k", 1e300}, "k=1e+300"},
      {"float negative zero", {"k", -0.0}, "k=-0"},
      {"float third", {"k", 1.0 / 3}, "k=0.3333333333333333"},
      {"float NaN", {"k", std::nan("")}, "k=NaN"},
      {"float -Inf", {"k", -std::numeric_limits<double>::infinity()}, "k=-Inf"},
      {"duration", {"k", 90s}, "k=1m30s"},
      {"duration hours", {"k", 2h}, "k=2h0m0s"},
      {"duration fraction", {"k", 1500us}, "k=1.5ms"},
      {"duration micro", {"k", 1500ns}, "k=1.5\u00b5s"},
      {"duration zero", {"k", 0ms}, "k=0s"},
      {"error wrapped", {"err", Wrap(Error::New("boom"), "read {}", "x")}, R"(err="read x: boom")"},
      {"nil error", {"err", qm::Error()}, "err=<nil>"},
      {"error with newline", {"err", Error::Join({Error::New("a"), Error::New("b")})}, R"(err="a\nb")"},
  };
  for (const auto& c : cases) {
    // The message needs no quotes, so only the attribute varies from line to line.
    Info("m", {c.attr});
    EXPECT_EQ(Last(), "time=2026-12-15T18:14:22.123Z level=INFO msg=m " + c.want + "\n") << c.name;
  }
}

TEST_F(LogTest, MessageQuotingAndLevels) {
  // Needed for the Debug record below, which the fixture's Info minimum would drop.
  SetLevel(Level::Debug);
  Debug("");
  EXPECT_EQ(Last(), "time=2026-12-15T18:14:22.123Z level=DEBUG msg=\"\"\n");
  Error("x=y");
  EXPECT_EQ(Last(), "time=2026-12-15T18:14:22.123Z level=ERROR msg=\"x=y\"\n");
  // A colon alone does not cause quoting; the messages elsewhere that hold one are quoted for
  // their space.
  Log(Level::Warn, "agent:load");
  EXPECT_EQ(Last(), "time=2026-12-15T18:14:22.123Z level=WARN msg=agent:load\n");
}

TEST_F(LogTest, MinimumLevel) {
  EXPECT_EQ(GetLevel(), Level::Info);
  // With no capture alive the floor equals the minimum, so Enabled agrees with what is written.
  EXPECT_FALSE(Enabled(Level::Debug));
  Debug("hidden");
  Info("shown");
  SetLevel(Level::Warn);
  Info("hidden");
  Warn("shown");
  Error("shown");
  auto lines = Lines();
  // One line from before the level was raised and two from after.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::HasSubstr("msg=shown"));
}

TEST_F(LogTest, TimeZonesAndMilliseconds) {
  struct Case {
    std::chrono::seconds offset;
    std::string want;
  };
  // At -5:30 the clock goes from 18:14 back to 12:44, and the half hour must appear in the suffix
  // too.
  const Case cases[] = {
      {0s, "2026-12-15T18:14:22.123Z"},
      {1h, "2026-12-15T19:14:22.123+01:00"},
      {-(5h + 30min), "2026-12-15T12:44:22.123-05:30"},
      {9h, "2026-12-16T03:14:22.123+09:00"},  // across midnight
  };
  for (const auto& c : cases) {
    SetZone(c.offset);
    Info("t");
    EXPECT_EQ(Last(), "time=" + c.want + " level=INFO msg=t\n");
  }
  SetZone(0s);
  clock_.Set(Time(std::chrono::seconds(1797358462)) + 999999999ns);  // truncated, not rounded
  Info("t");
  EXPECT_EQ(Last(), "time=2026-12-15T18:14:22.999Z level=INFO msg=t\n");
}

// With no fixed zone the local one applies, written as slog does: "Z" under UTC.
TEST_F(LogTest, LocalZoneFromTZ) {
  SetZone(std::nullopt);
  {
    // localtime_r need not reread TZ on its own, so tzset follows each change, and once more after
    // the block has ended.
    platform::ScopedEnv env{{"TZ", "UTC"}};
    ::tzset();
    Info("t");
    EXPECT_THAT(Last(), ::testing::StartsWith("time=2026-12-15T18:14:22.123Z "));
    // POSIX counts hours west of UTC as positive, so -2 lies east and 18:14 becomes 20:14.
    ASSERT_TRUE(platform::Setenv("TZ", "QMT-2"));  // two hours east, no daylight saving
    ::tzset();
    Info("t");
    EXPECT_THAT(Last(), ::testing::StartsWith("time=2026-12-15T20:14:22.123+02:00 "));
  }
  ::tzset();
}

TEST_F(LogTest, CaptureCollectsInsteadOfWriting) {
  {
    // Its default level is Debug, which lowers the logger's floor and lets the Debug record
    // through.
    Capture cap;
    Debug("d", {{"n", 1}});  // below the minimum, still captured
    Warn("store: save", {{"path", "/a b"}, {"err", Error::New("disk full")}});
    auto recs = cap.Records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].level, Level::Warn);
    EXPECT_EQ(recs[1].msg, "store: save");
    // The record keeps the full nanoseconds; only the formatted line is cut to milliseconds.
    EXPECT_EQ(recs[1].time, kT);
    // Get returns the bare text, while Lines below shows the same value in quotes.
    EXPECT_EQ(recs[1].Get("path"), "/a b");
    EXPECT_EQ(recs[1].Get("err"), "disk full");
    EXPECT_EQ(recs[1].Get("missing"), std::nullopt);
    EXPECT_EQ(cap.Lines()[1],
              "time=2026-12-15T18:14:22.123Z level=WARN msg=\"store: save\" path=\"/a b\" err=\"disk full\"\n");
    EXPECT_TRUE(Lines().empty());
    cap.Clear();
    EXPECT_TRUE(cap.Records().empty());
  }
  // The capture is gone, so the writer receives records again; the single line also shows that
  // nothing captured was replayed.
  Info("after");
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(LogTest, CaptureWriteThroughAndNesting) {
  // Its Warn level limits what it records, not what is written: the Info record below reaches the
  // writer but not this capture.
  Capture outer({.min_level = Level::Warn, .write_through = true});
  Info("one");
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(outer.Records().empty());  // below its own level
  {
    Capture inner;  // not write-through: nothing reaches the writer meanwhile
    // Both captures record this, yet the writer gets nothing, because one capture without
    // write_through is enough to silence it.
    Warn("two");
    EXPECT_EQ(inner.Records().size(), 1u);
    EXPECT_EQ(Lines().size(), 1u);
  }
  Warn("three");
  // "one" and "three" were written; "two" fell within the inner capture's life.
  EXPECT_EQ(Lines().size(), 2u);
  ASSERT_EQ(outer.Records().size(), 2u);
  EXPECT_EQ(outer.Records()[0].msg, "two");
  // With inner gone the floor is back at Info, so this is dropped at once.
  Debug("four");
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(LogTest, ConcurrentRecordsArriveWhole) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) Info("worker: tick", {{"thread", t}, {"i", i}, {"pad", std::string(64, 'x')}});
    });
  }
  // Joining first makes sure that all 8 * 200 = 1600 records are in before they are counted.
  for (auto& th : threads) th.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  const std::regex shape(R"(time=\S+ level=INFO msg="worker: tick" thread=\d i=\d+ pad=x{64}\n)");
  // regex_match must cover the whole string, so a line that was split or mixed with another fails.
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
}  // namespace qm::log
