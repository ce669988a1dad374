// Usage through the assembled runtime: the recorder the sink chain places
// writes the day files of the configured stats folder, its manager opens the
// usage catalog, and range statistics add them up.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "control/inbox/inbox.h"
#include "event/recording_sink_test.h"
#include "stats/manager.h"
#include "stats/range.h"
#include "stats/stats.h"
#include "testing/provider_server.h"
#include "tool/registry.h"
#include "usagecatalog/catalog.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

class UsageBuildTest : public testfixture::BuildFixture {
 protected:
  UsageBuildTest() : BuildFixture({.git = true, .keyEnv = "QM_USAGE_KEY"}) {}

  void writeConfig(const std::string& agent) {
    writeScriptedConfig("[agent]\n" + agent + "\n",
                        "models = [\"scripted-model\", \"judge\"]\n"
                        "price = { input = 2.0, output = 8.0, currency = \"USD\" }\n");
  }

  Options options(std::string headless) {
    Options o = BuildFixture::options();
    o.HeadlessApprovalMode = std::move(headless);
    o.StatsSource = "serve";
    return o;
  }

  // Every record the chain queued is on disk and in the catalog.
  void flush() {
    ASSERT_FALSE(stats::NewRecorder(nullptr, config::StatsDir(), "serve")->Flush(Background()));
  }

  std::vector<stats::record> records() {
    std::vector<stats::record> out;
    if (!fs::exists(config::StatsDir())) return out;
    for (const auto& e : fs::directory_iterator(config::StatsDir())) {
      if (e.path().extension() != ".jsonl") continue;
      std::ifstream in(e.path());
      for (std::string l; std::getline(in, l);) {
        auto r = stats::decodeRecord(l);
        EXPECT_TRUE(r) << l;
        if (r) out.push_back(*r);
      }
    }
    return out;
  }
  size_t turns() {
    size_t n = 0;
    for (const auto& r : records()) n += r.Turn;
    return n;
  }
  // A turn's events may still be on their way through the chain when the
  // turn is over: its record lands a moment later.
  size_t turnsOnceAtLeast(size_t n) {
    for (int i = 0; i < 1500 && turns() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      flush();
    }
    return turns();
  }
};

TEST_F(UsageBuildTest, EachTurnLeavesOneTurnRecordHoweverItRan) {
  writeConfig("");
  auto built = BuildRuntime(Background(), options("yolo"));
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  c->Lifecycle().switching().EnsureSessionPath();

  server_.Enqueue(ScriptedTurn().Text("direct").Usage(100, 5));
  c->Submission().Submit(control::FrontEndTurnRequest("a direct turn"));
  c->Turns().waitTurnsIdle();
  flush();
  EXPECT_EQ(turnsOnceAtLeast(1), 1u) << "direct";

  // Queued while idle, the inbox dispatches it as a turn of its own.
  server_.Enqueue(ScriptedTurn().Text("queued").Usage(100, 5));
  control::InboxRequest req;
  req.Display = req.Raw = req.Submit = "a queued turn";
  req.Source = "http";
  auto receipt = c->Inbox().TryEnqueueFollowup(req);
  ASSERT_TRUE(receipt) << receipt.error().Message();
  // The dispatch may be retried after a delay, and a loaded machine is slow:
  // wait until the item's turn reached the provider and left the inbox.
  for (int i = 0; i < 3000 && (!c->Inbox().Snapshot().Items.empty() || server_.Requests().size() < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(server_.Requests().size(), 2u) << "the queued turn never reached the provider";
  c->Turns().waitTurnsIdle();
  flush();
  EXPECT_EQ(turnsOnceAtLeast(2), 2u) << "dispatched from the inbox";

  // The synchronous run of a queued item.
  server_.Enqueue(ScriptedTurn().Text("synchronous").Usage(100, 5));
  ASSERT_FALSE(c->Inbox().SetPausedPassive(true));
  req.Submit = req.Raw = req.Display = "a synchronous queued turn";
  auto held = c->Inbox().TryEnqueueFollowup(req);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_FALSE(c->Inbox().SetPausedPassive(false));
  Error ran = c->Inbox().RunItemTurn(Background(), held->ItemID);
  ASSERT_FALSE(ran) << ran.Message();
  flush();
  EXPECT_EQ(turnsOnceAtLeast(3), 3u) << "run synchronously";
  EXPECT_EQ(server_.Requests().size(), 3u);

  // The range adds up to the files, from the catalog of the configured folder.
  auto manager = stats::existingUsageManager(config::StatsDir());
  ASSERT_NE(manager, nullptr);
  ASSERT_FALSE(manager->awaitOpening(Background()));
  ASSERT_NE(manager->catalog(), nullptr);
  flush();
  const Time now = DefaultClock().Now();
  auto [from, to] = stats::LastDays(now, 1);
  auto q = stats::Query(stats::Writer(config::StatsDir()), "", from, to);
  ASSERT_TRUE(q) << q.error().Message();
  int64_t tokens = 0, requests = 0;
  for (const auto& r : records()) {
    tokens += r.Total;
    requests += r.Turn ? 0 : std::max<int64_t>(r.Requests, 1);
  }
  EXPECT_EQ(q->Turns, 3);
  EXPECT_EQ(q->Tokens, tokens);
  EXPECT_EQ(q->Requests, requests);
  EXPECT_EQ(q->Tokens, 3 * 105);
  built->Close();
}

TEST_F(UsageBuildTest, AReviewedActionRecordsTheGuardiansTokens) {
  writeConfig("guardian_model = \"local/judge\"");
  auto built = BuildRuntime(Background(), options(""));
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  c->Approvals().SetToolApprovalMode("ask");
  c->Lifecycle().switching().EnsureSessionPath();
  const bool haveBash = tool::LookupBuiltin("bash") != nullptr;
  const std::string call = haveBash ? R"({"command":"echo hi > out.txt"})" : R"({"path":"out.txt","content":"hi\n"})";
  server_.Enqueue(ScriptedTurn().ToolUse("t1", haveBash ? "bash" : "write_file", {call}).StopReason("tool_use"));
  server_.Enqueue(
      ScriptedTurn().Text(R"({"risk_level":"low","user_authorization":"high","outcome":"allow","rationale":"asked"})")
          .Usage(300, 20));
  server_.Enqueue(ScriptedTurn().Text("Done.").Usage(900, 5));
  c->Submission().Submit(control::FrontEndTurnRequest("write hi into out.txt"));
  c->Turns().waitTurnsIdle();
  flush();
  EXPECT_TRUE(fs::exists(ws_ / "out.txt"));
  EXPECT_EQ(turnsOnceAtLeast(1), 1u);
  int judged = 0;
  for (const auto& r : records()) {
    if (r.ModelRef == "local/judge") {
      ++judged;
      EXPECT_EQ(r.Total, 320);
      EXPECT_EQ(r.Source, "serve");
      EXPECT_TRUE(r.UsageSource.empty());
      EXPECT_FALSE(r.HasQuote);
    }
  }
  EXPECT_EQ(judged, 1);
  EXPECT_EQ(turns(), 1u);
  built->Close();
}

}  // namespace
}  // namespace qm::boot
