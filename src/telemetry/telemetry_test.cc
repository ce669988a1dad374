/*
 * Checks the telemetry policy, the bucket words, the install identity, the daily ping and the
 * queue, using real files in a temporary home and a local HTTP server. The Service fixture
 * supplies both, and its tests mostly queue batches, run a flush and then compare the requests the
 * server saw with the files left behind. Ages are simulated by setting file times back, so no test
 * has to wait for a limit. The sink tests wait for the first reporter's flush before queueing,
 * since that flush could otherwise take the new batch.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "event/recording_sink_test.h"
#include "netclient/errors.h"
#include "platform/env.h"
#include "provider/errors.h"
#include "telemetry/client.h"
#include "telemetry/sink.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::telemetry {
namespace {

namespace fs = std::filesystem;
using qm::testing::HTTPTestServer;
using qm::testing::IsOk;

// No CI or opt-out variable of the machine running the tests leaks in.
struct cleanEnv {
  platform::ScopedEnv env{{"CI", std::nullopt},
                          {"CONTINUOUS_INTEGRATION", std::nullopt},
                          {"GITHUB_ACTIONS", std::nullopt},
                          {"GITLAB_CI", std::nullopt},
                          {"BUILDKITE", std::nullopt},
                          {"CIRCLECI", std::nullopt},
                          {"JENKINS_URL", std::nullopt},
                          {"TEAMCITY_VERSION", std::nullopt},
                          {"TF_BUILD", std::nullopt},
                          {"DO_NOT_TRACK", std::nullopt},
                          {"QUILLMOT_TELEMETRY", std::nullopt}};
};

// Moves both file times into the past. Fractions of a second are dropped, so a file may look up to
// one second older than asked: 119 s means 119 to just under 120. The function returns void
// because ASSERT_EQ needs that, and a failure leaves only this helper.
void setAge(const fs::path& p, std::chrono::seconds age) {
  struct timespec ts[2];
  auto t = std::chrono::system_clock::now() - age;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  ts[0].tv_sec = ts[1].tv_sec = s.count();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A missing directory gives an empty list instead of an exception, which lets tests look at a
// queue that was never made. Sorting is needed because directory order is not defined.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An empty setting takes the default, while "on" overrides a default of false. It does not
// override a "dev" version, CI or an opt-out variable, as the later rows show.
TEST(Policy, SettingVersionAndEnvironmentTable) {
  struct Case {
    const char* setting;
    const char* version;
    // An empty optional leaves the variable unset, which keeps that case apart from a variable
    // holding only blanks.
    std::optional<std::string> dnt, qt, ci;
    bool defaultOn, want;
  } cases[] = {
      {"", "v2.9.0", {}, {}, {}, true, true},
      {"", "v2.9.0", {}, {}, {}, false, false},
      {"on", "v2.9.0", {}, {}, {}, false, true},
      {" OFF ", "v2.9.0", {}, {}, {}, true, false},
      {"on", "dev", {}, {}, {}, true, false},
      {"on", "v2.9.0", "0", {}, {}, true, false},  // any DO_NOT_TRACK value, "0" too
      {"on", "v2.9.0", "  ", {}, {}, true, true},
      {"on", "v2.9.0", {}, "False", {}, true, false},
      {"", "v2.9.0", {}, "yes", {}, true, true},
      {"on", "v2.9.0", {}, {}, "1", true, false},
      {"", "2.9.0+build.1", {}, {}, {}, true, true},
  };
  for (const auto& c : cases) {
    // Declared before the row's own variables, so these are set on an already cleared environment
    // and are undone first.
    cleanEnv clean;
    platform::ScopedEnv env;
    if (c.dnt) env.Set("DO_NOT_TRACK", *c.dnt);
    if (c.qt) env.Set("QUILLMOT_TELEMETRY", *c.qt);
    if (c.ci) env.Set("CI", *c.ci);
    EXPECT_EQ(Enabled(c.setting, c.version, c.defaultOn), c.want)
        << c.setting << " " << c.version << " " << c.dnt.value_or("-") << c.qt.value_or("-") << c.ci.value_or("-");
  }
}

// Only the status is filled in, since it is the one field the bucket function reads from such an
// error.
Error apiError(int status) {
  provider::APIError e;
  e.Status = status;
  return provider::MakeAPIError(e);
}

event::Event eventOf(event::Kind kind) {
  event::Event e;
  e.Kind = kind;
  return e;
}

// Mostly values at the edges of a range, where a wrong comparison would show: 999 and 1000 tokens,
// or 59.9 and 60 seconds, must land in neighbouring buckets.
TEST(Buckets, VocabularyTable) {
  using namespace std::chrono_literals;
  EXPECT_EQ(tokenBucket(999), "0_1k");
  EXPECT_EQ(tokenBucket(1000), "1k_4k");
  EXPECT_EQ(tokenBucket(4000000), "4m_plus");
  EXPECT_EQ(tokenBucket(0), "0");
  EXPECT_EQ(latencyBucket(59900ms), "s_15_60");
  EXPECT_EQ(latencyBucket(60s), "m_1_5");
  EXPECT_EQ(latencyBucket(900s), "m_15_plus");
  // 3 * 100 / 1000 is 0 in whole numbers, so a small but real hit rate still reads "0"; the next
  // line gives exactly 25, the lower edge of its bucket.
  EXPECT_EQ(cacheHitBucket(3, 997), "0");
  EXPECT_EQ(cacheHitBucket(250, 750), "25_49");
  EXPECT_EQ(cacheHitBucket(0, 0), "unknown");
  EXPECT_EQ(toolErrorBucket("Access DENIED"), "permission");
  // Both words are present, which pins the order of the tests in toolErrorBucket.
  EXPECT_EQ(toolErrorBucket("timeout after cancel"), "timeout");
  EXPECT_EQ(toolErrorBucket("context deadline exceeded"), "timeout");
  EXPECT_EQ(toolErrorBucket("open /home/me/secret.txt: no such file"), "not_found");
  EXPECT_EQ(languageBucket("zh-TW"), "zh");
  EXPECT_EQ(languageBucket("English"), "other");
  EXPECT_EQ(languageBucket("EN_us"), "en");
  EXPECT_EQ(finishReasonBucket("STOP "), "stop");
  EXPECT_EQ(finishReasonBucket("max_tokens"), "other");
  EXPECT_EQ(permissionBucket("bypassPermissions"), "yolo");
  EXPECT_EQ(safeBucket("v2.9.0", "other"), "v2_9_0");
  EXPECT_EQ(safeBucket("  !!  ", "other"), "other");
  EXPECT_EQ(providerErrorBucket(apiError(403)), "request");
  EXPECT_EQ(providerErrorBucket(apiError(302)), "http");
  EXPECT_EQ(providerErrorBucket(apiError(429)), "rate_limit");
  provider::AuthError auth;
  auth.Status = 401;
  // This Wrap adds context to an error and is not the one that builds a sink. The bucket must be
  // found beneath the added layer.
  EXPECT_EQ(providerErrorBucket(Wrap(provider::MakeAuthError(auth), "turn")), "auth");
  EXPECT_EQ(providerErrorBucket(netclient::MakeNetError(netclient::NetErrorKind::kOther, "dial tcp")), "network");
  EXPECT_EQ(providerErrorBucket(Errorf("something odd")), "");
  event::Event done = eventOf(event::Kind::kTurnDone);
  // Both the flag and an error are set, so the result shows which of them wins.
  done.Cancelled = true;
  done.Err = Errorf("boom");
  EXPECT_EQ(exitBucket(done), "cancelled");
}

// Each test gets its own home folder and server. The two statuses can be changed in the middle of
// a test to let the service fail and recover, and are atomic because the handlers read them while
// the server runs.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("POST", "/v1/ping", [this](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
      w.Status(pingStatus_);
      w.Body("{}");
    });
    server_.Handle("POST", "/v1/metrics", [this](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
      w.Status(metricsStatus_);
      w.Body("{}");
    });
  }
  // The proxy is off so that requests go straight to the local server. After a failed creation the
  // result is null, and a test that uses it without checking would crash.
  std::shared_ptr<Client> client(std::string base) {
    auto c =
        Client::New(home_.Path().string(), "v2.9.0", "desktop", netclient::ProxySpec{.mode = "off"}, std::move(base));
    EXPECT_THAT(c, IsOk());
    return c ? *c : nullptr;
  }
  // The client appends "/ping" and "/metrics" to this, which gives the two paths handled above.
  std::string base() const { return server_.URL() + "/v1"; }
  std::vector<qm::testing::Request> requests(std::string_view path) const {
    std::vector<qm::testing::Request> out;
    for (auto& r : server_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Worked out again at each call from the current UTC date, the same day that the ping is claimed
  // for.
  fs::path claim() const { return home_.Path() / pingClaimName("desktop", utcDate(DefaultClock().Now())); }
  fs::path queue() const { return home_.Path() / kPendingDir; }

  cleanEnv clean_;
  qm::testing::TempDir home_;
  HTTPTestServer server_;
  std::atomic<int> pingStatus_{200};
  std::atomic<int> metricsStatus_{200};
};

TEST_F(Service, OnePingPerDayUnderAnExclusiveClaim) {
  auto c = client(base());
  c->backgroundFlush(true);
  auto pings = requests("/v1/ping");
  ASSERT_EQ(pings.size(), 1u);
  auto body = nlohmann::json::parse(pings[0].body);
  // Both sides are parsed and dumped again, so spacing and key order do not matter, only the
  // fields and their values.
  EXPECT_EQ(
      body.dump(),
      nlohmann::json::parse(
          fmt::format(R"({{"installId":"{}","version":"v2.9.0","os":"windows","arch":"amd64","surface":"desktop"}})",
                      c->id()))
          .dump());
  EXPECT_EQ(pings[0].Header("Content-Type"), "application/json");
  EXPECT_THAT(claim().filename().string(),
              ::testing::MatchesRegex("cli-telemetry-ping-desktop-[0-9]{4}-[0-9]{2}-[0-9]{2}"));
  std::ifstream in(claim());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The claim is kept after success with its text changed to "sent"; it is what holds back the
  // second flush below.
  EXPECT_EQ(text, "sent\n");
  struct stat st {};
  ASSERT_EQ(::stat(claim().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  c->backgroundFlush(true);
  EXPECT_EQ(requests("/v1/ping").size(), 1u);

  // A claim still "sending": 119 s old holds the ping off, 121 s old is stale.
  std::ofstream(claim(), std::ios::trunc) << "sending\n";
  setAge(claim(), std::chrono::seconds(119));
  c->backgroundFlush(true);
  EXPECT_EQ(requests("/v1/ping").size(), 1u);
  setAge(claim(), std::chrono::seconds(121));
  // An old day's claim of this surface is pruned, another surface's is kept.
  std::ofstream(home_.Path() / "cli-telemetry-ping-desktop-2025-01-31") << "sent\n";
  std::ofstream(home_.Path() / "cli-telemetry-ping-serve-2025-01-31") << "sent\n";
  // One flush shows both effects: the stale claim is taken over, which brings the pings to two,
  // and the old day's claim is removed.
  c->backgroundFlush(true);
  EXPECT_EQ(requests("/v1/ping").size(), 2u);
  EXPECT_FALSE(fs::exists(home_.Path() / "cli-telemetry-ping-desktop-2025-01-31"));
  EXPECT_TRUE(fs::exists(home_.Path() / "cli-telemetry-ping-serve-2025-01-31"));

  // A rejected ping leaves no claim, so the next start pings again.
  fs::remove(claim());
  pingStatus_ = 500;
  // Called directly because backgroundFlush returns nothing, so the failure could not be seen
  // through it.
  EXPECT_FALSE(c->sendDailyPing(Background()));
  EXPECT_FALSE(fs::exists(claim()));
}

TEST_F(Service, TheBuildsEmptyBaseSendsNothing) {
  // Any connection attempt would reach this server as a proxy.
  auto c = Client::New(home_.Path().string(), "v2.9.0", "desktop",
                       netclient::ProxySpec{.mode = "custom", .url = server_.URL()}, "");
  ASSERT_THAT(c, IsOk());
  // Gives the flush something to upload; with an empty queue the lack of requests would prove
  // less.
  ASSERT_THAT(appendPending(home_.Path().string(), "v2.9.0", "windows", "desktop", {{"turns", "count", 1}}), IsOk());
  (*c)->backgroundFlush(true);
  EXPECT_TRUE(server_.Requests().empty());
  // A claim made without sending would use up the day's ping, so none may exist.
  EXPECT_FALSE(fs::exists(claim()));
  ASSERT_EQ(namesIn(queue()).size(), 1u);
  EXPECT_THAT(namesIn(queue())[0], ::testing::EndsWith(".json"));  // still queued, not lost
}

TEST_F(Service, QueueIsBoundedAndUploadedInSummedGroups) {
  const std::string home = home_.Path().string();
  for (int i = 0; i < 64; ++i) {
    // Each count is below the limit of 1000000, but two of them already add up to 1200000, so the
    // cap seen later must come from summing.
    ASSERT_THAT(appendPending(home, "v2.9.0", "windows", "desktop", {{"turns", "count", 600000}}), IsOk());
  }
  auto names = namesIn(queue());
  ASSERT_EQ(names.size(), 64u);
  // The 64 files are written almost at the same moment. Setting one back by 100 s makes it clearly
  // the oldest, so the next batch has a definite file to evict.
  setAge(queue() / names[0], std::chrono::seconds(100));
  ASSERT_THAT(appendPending(home, "v2.9.0", "windows", "desktop", {{"turns", "count", 1}}), IsOk());
  auto after = namesIn(queue());
  EXPECT_EQ(after.size(), 64u);
  EXPECT_EQ(std::find(after.begin(), after.end(), names[0]), after.end()) << "the oldest was not evicted";

  // Files of other groups, a corrupt one and a "dev" one.
  ASSERT_THAT(appendPending(home, "v2.9.0", "windows", " tui ",
                            {{"turns", "count", 2}, {"bogus", "x", 1}, {"turns", "Other", 1}}),
              IsOk());
  // These files are written directly because appendPending would not produce them: one does not
  // parse, one has a version that is no release, and one is a temporary file left half way.
  std::ofstream(queue() / "1-1-aaaaaaaaaaaaaaaa.json") << "{not json";
  std::ofstream(queue() / "2-1-bbbbbbbbbbbbbbbb.json")
      << R"({"version":"dev","os":"windows","counters":[{"signal":"turns","bucket":"count","count":1}]})";
  std::ofstream(queue() / ".3-1-cccccccccccccccc.json.tmp") << "{}";

  // The service is down: every claimed file goes back to the queue.
  metricsStatus_ = 503;
  client(base())->backgroundFlush(false);
  // A name still ending in ".uploading" would keep its batch from the next flush until the claim
  // went stale.
  for (const auto& n : namesIn(queue())) EXPECT_FALSE(n.ends_with(".uploading")) << n;

  metricsStatus_ = 200;
  client(base())->backgroundFlush(false);
  auto uploads = requests("/v1/metrics");
  std::map<std::string, nlohmann::json> bySurface;
  for (auto& r : uploads) {
    auto j = nlohmann::json::parse(r.body);
    // The server also remembers the bodies of the failed round. Keying by surface leaves one body
    // for each, and bodies without counters are passed over.
    if (r.body.find("\"counters\"") != std::string::npos) bySurface[j["surface"]] = j;
  }
  ASSERT_TRUE(bySurface.contains("desktop"));
  ASSERT_TRUE(bySurface.contains("cli"));                            // "tui" is sent as "cli"
  EXPECT_EQ(bySurface["desktop"]["counters"][0]["count"], 1000000);  // the sum is capped
  EXPECT_EQ(bySurface["cli"]["counters"].size(), 1u);                // unknown signal and bucket left out
  EXPECT_EQ(bySurface["cli"]["counters"][0]["count"], 2);
  // Only the crash-left temporary file stays.
  EXPECT_EQ(namesIn(queue()), std::vector<std::string>{".3-1-cccccccccccccccc.json.tmp"});
}

// A queued batch and its upload keep their forms; a batch whose counters
// are of another kind is dropped, not sent.
TEST_F(Service, QueuedBatchesAndTheirUploadKeepTheirForm) {
  const std::string home = home_.Path().string();
  // The surface is empty on purpose: the queued file then has no such field, and the upload below
  // must fill in "cli".
  ASSERT_THAT(appendPending(home, "v2.9.0", "windows", "", {{"turns", "count", 3}, {"tool_error", "bash", 1}}), IsOk());
  auto names = namesIn(queue());
  ASSERT_EQ(names.size(), 1u);
  // Compared as raw text, unlike the ping, so field order and spacing are part of what is checked.
  EXPECT_EQ(qm::testing::ReadFile(queue() / names[0]),
            R"({"version":"v2.9.0","os":"windows","counters":[{"signal":"turns","bucket":"count","count":3},)"
            R"({"signal":"tool_error","bucket":"bash","count":1}]})");
  // The count is a string here. Had it been read as a number, the upload would show 3 + 9 = 12 for
  // turns instead of 3.
  std::ofstream(queue() / "1-1-aaaaaaaaaaaaaaaa.json")
      << R"({"version":"v2.9.0","os":"windows","counters":[{"signal":"turns","bucket":"count","count":"9"}]})";

  client(base())->backgroundFlush(false);
  std::vector<std::string> bodies;
  for (auto& r : requests("/v1/metrics"))
    if (r.body.find("\"counters\"") != std::string::npos) bodies.push_back(r.body);
  // The counters arrive sorted by signal, although "turns" was queued first.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"version":"v2.9.0","os":"windows","surface":"cli","counters":[)"
                        R"({"signal":"tool_error","bucket":"bash","count":1},{"signal":"turns","bucket":"count","count":3}]})"}));
  EXPECT_TRUE(namesIn(queue()).empty());
}

TEST_F(Service, ClaimsInFlightAndExpiredBatchesShapeTheRoom) {
  const std::string home = home_.Path().string();
  fs::create_directories(queue());
  std::ofstream(queue() / "1-1-0000000000000000.json") << "{}";
  // One second past the limit of 1209600 s, so this batch has just expired.
  setAge(queue() / "1-1-0000000000000000.json", std::chrono::seconds(1209601));
  // Fresh claims cannot be evicted but still take up room, and 64 of them fill the queue.
  for (int i = 0; i < 64; ++i) std::ofstream(queue() / fmt::format("2-{}-0000000000000000.json.uploading", i)) << "{}";
  // A batch dropped for lack of room is still reported as success, so only the file names show
  // what happened.
  ASSERT_THAT(appendPending(home, "v2.9.0", "windows", "desktop", {{"turns", "count", 1}}), IsOk());
  auto names = namesIn(queue());
  EXPECT_EQ(names.size(), 64u);  // the expired batch is gone, the new one dropped
  for (const auto& n : names) EXPECT_TRUE(n.ends_with(".uploading")) << n;

  // Claims abandoned for 120 s count as queued again and make room by eviction.
  for (const auto& n : names) setAge(queue() / n, std::chrono::seconds(121));
  // 121 s is past the limit of 120, so the 64 claims turn back into queued files. One is evicted
  // and the new batch takes its place, which makes 64 again.
  ASSERT_THAT(appendPending(home, "v2.9.0", "windows", "desktop", {{"turns", "count", 1}}), IsOk());
  names = namesIn(queue());
  EXPECT_EQ(names.size(), 64u);
  for (const auto& n : names) EXPECT_FALSE(n.ends_with(".uploading")) << n;
}

TEST_F(Service, InstallIdentityIsKeptOrReplaced) {
  const fs::path idFile = home_.Path() / kInstallIDFile;
  fs::create_directories(home_.Path());
  // Upper-case digits are accepted and returned unchanged, without the line end.
  std::ofstream(idFile) << "ABCDEF0123456789ABCDEF0123456789\n";
  EXPECT_EQ(installID(home_.Path().string()).value(), "ABCDEF0123456789ABCDEF0123456789");
  // One character short of 32, so the stored value is replaced, and the last check shows that the
  // new one was saved.
  std::ofstream(idFile, std::ios::trunc) << std::string(31, 'a') << "\n";
  auto fresh = installID(home_.Path().string());
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_NE(*fresh, std::string(31, 'a'));
  EXPECT_EQ(installID(home_.Path().string()).value(), *fresh);
}

TEST(Identity, TwoProcessesCreatingItAtOnceAgree) {
  // Repeated because the two processes meet at a different point each time, and a single round
  // could miss the race.
  for (int round = 0; round < 40; ++round) {
    qm::testing::TempDir home;
    const fs::path childOut = home.Path() / "child.txt";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The folder "h" does not exist yet, so both processes start from nothing. The child's
      // answer goes outside it, where it cannot mix with the files being raced for.
      auto id = installID((home.Path() / "h").string());
      // The stream is a temporary, so the text is written out by the end of this statement. That
      // matters because _exit flushes no streams; it also runs no destructors, so the child does
      // not remove the shared folder.
      std::ofstream(childOut) << (id ? *id : std::string("none"));
      ::_exit(0);
    }
    auto mine = installID((home.Path() / "h").string());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after the child has ended, when its answer is complete.
    std::ifstream in(childOut);
    std::string theirs((std::istreambuf_iterator<char>(in)), {});
    // The loser reads the winner's identity, or runs without one this time.
    if (mine && theirs != "none") {
      EXPECT_EQ(*mine, theirs);
    }
    // One of the two may fail, but not both.
    EXPECT_TRUE(mine || theirs != "none");
  }
}

TEST_F(Service, RecoveryFiguresQueueOneBatchOfTheirOwn) {
  StartOptions o{.Setting = "on",
                 .Version = "v2.9.0",
                 .Surface = "desktop",
                 .SkipPing = true,
                 .Home = home_.Path().string(),
                 .DefaultOn = true,
                 .Proxy = {.mode = "off"},
                 .Base = base()};
  auto r = Start(o);
  ASSERT_NE(r, nullptr);
  // The flush must be over before anything is recorded, or it could upload the batch that is
  // examined next.
  r->waitFlush();
  recovery::Metrics m;
  m.FailureEvents = 2;
  m.HumanPrompts = 1;
  m.TaskGrantUses = 9;  // not counted
  m.ReviewLatencyMsSum = 90000;
  m.ReviewLatencyCount = 3;  // 30 s on average
  r->RecordRecovery(m);
  auto names = namesIn(queue());
  ASSERT_EQ(names.size(), 1u);
  std::ifstream in(queue() / names[0]);
  auto j = nlohmann::json::parse(in);
  EXPECT_EQ(j["os"], "windows");
  std::map<std::string, std::pair<std::string, int>> got;
  for (const auto& c : j["counters"]) got[c["signal"]] = {c["bucket"], c["count"]};
  // Failures, human prompts and the review latency make three; figures that are zero get no
  // counter.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got["recovery_failure"], std::make_pair(std::string("count"), 2));
  EXPECT_EQ(got["recovery_review_latency"], std::make_pair(std::string("s_15_60"), 3));
}

TEST_F(Service, TheCountingSinkQueuesOneBatchPerTurnAndTheNextStartUploadsIt) {
  StartOptions o{.Setting = "on",
                 .Version = "v2.9.0",
                 .Surface = "desktop",
                 .SkipPing = true,
                 .Home = home_.Path().string(),
                 .DefaultOn = true,
                 .Proxy = {.mode = "off"},
                 .Language = "zh-CN",
                 .Base = base()};
  auto r = Start(o);
  ASSERT_NE(r, nullptr);
  r->waitFlush();
  auto rec = std::make_shared<event::RecordingSink>();
  auto sink = Wrap(r, rec);
  sink->Emit(eventOf(event::Kind::kTurnStarted));
  event::Event text = eventOf(event::Kind::kText);
  // The path and the word "secret" are bait: the upload is searched for them further down, as it
  // is for the path in the tool error.
  text.Text = "the secret prompt text /home/me/project";
  sink->Emit(text);
  auto usage = std::make_shared<provider::Usage>();
  usage->PromptTokens = 999;
  usage->CompletionTokens = 1000;
  usage->FinishReason = "stop";
  event::Event used = eventOf(event::Kind::kUsage);
  used.Usage = usage;
  sink->Emit(used);
  event::Event toolErr = eventOf(event::Kind::kToolResult);
  toolErr.Tool.Err = "open /home/me/.env: permission denied";
  sink->Emit(toolErr);
  // This event closes the turn and queues the batch, with the start counters in it.
  sink->Emit(eventOf(event::Kind::kTurnDone));
  EXPECT_EQ(rec->Events().size(), 5u);  // every event passes on
  EXPECT_TRUE(requests("/v1/metrics").empty());

  auto next = Start(o);
  ASSERT_NE(next, nullptr);
  next->waitFlush();
  auto uploads = requests("/v1/metrics");
  // Only the first reporter's batch is there to send; the start counters of the new one wait for a
  // turn of their own.
  ASSERT_EQ(uploads.size(), 1u);
  const std::string body = uploads[0].body;
  EXPECT_EQ(body.find("secret"), std::string::npos);
  EXPECT_EQ(body.find("/home"), std::string::npos);
  auto j = nlohmann::json::parse(body);
  std::map<std::string, std::string> got;
  for (const auto& c : j["counters"]) got[c["signal"]] = c["bucket"];
  EXPECT_EQ(got["turn_prompt_tokens"], "0_1k");
  // 1000 completion tokens are the first value of this bucket, while the 999 prompt tokens above
  // are the last of theirs.
  EXPECT_EQ(got["turn_output_tokens"], "1k_4k");
  EXPECT_EQ(got["tool_error"], "permission");
  EXPECT_EQ(got["client_version"], "v2_9_0");
  EXPECT_EQ(got["settings_language"], "zh");
  EXPECT_EQ(got["cli_exit"], "success");
  EXPECT_EQ(got["cli_turn_latency"], "lt_1s");
  EXPECT_FALSE(got.contains("empty_final"));
}

TEST_F(Service, OptOutRemovesTheQueueAndCIKeepsIt) {
  ASSERT_THAT(appendPending(home_.Path().string(), "v2.9.0", "windows", "desktop", {{"turns", "count", 1}}), IsOk());
  StartOptions o{.Version = "v2.9.0",
                 .Surface = "desktop",
                 .Home = home_.Path().string(),
                 .DefaultOn = true,
                 .Proxy = {.mode = "off"},
                 .Base = base()};
  {
    platform::ScopedEnv ci{{"CI", "1"}};
    // CI turns telemetry off without touching the waiting batch, so the same file is still there
    // for the opt-out below to remove.
    EXPECT_EQ(Start(o), nullptr);
    EXPECT_TRUE(fs::exists(queue()));
  }
  {
    platform::ScopedEnv dnt{{"DO_NOT_TRACK", "0"}};
    EXPECT_EQ(Start(o), nullptr);
    EXPECT_FALSE(fs::exists(queue()));
  }
  // SkipPing is false in these options, so this also shows that no ping was sent.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace qm::telemetry
