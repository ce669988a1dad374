#include "agent/reasoning_watch.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/turn_rig_test.h"
#include "fileutil/osfile.h"
#include "platform/env.h"
#include "testing/child_process.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;
using provider::Chunk;

// A scripted provider whose model must return reasoning with its tool calls.
class ReasoningProvider : public ChunkScriptProvider,
                          public provider::MissingToolCallReasoningWarningPolicy,
                          public provider::MissingToolCallReasoningWarningIdentityPolicy {
 public:
  explicit ReasoningProvider(std::vector<std::vector<Chunk>> script = {}, std::string id = "reasoner-a")
      : ChunkScriptProvider(std::move(script)), id_(std::move(id)) {}
  bool WarnOnMissingToolCallReasoning() const override { return true; }
  std::string MissingToolCallReasoningWarningIdentity() const override { return id_; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& req) override {
    ++calls;
    return ChunkScriptProvider::Stream(ctx, req);
  }
  int calls = 0;

 private:
  std::string id_;
};

class AuditSink : public event::RecordingSink, public event::ProtocolRecoveryAuditSink {
 public:
  void RecordProtocolRecovery(const event::ProtocolRecoveryAudit& a) override {
    std::lock_guard lock(mu);
    kinds.push_back(a.Kind);
  }
  std::mutex mu;
  std::vector<std::string> kinds;
};

const std::vector<provider::ToolCall> kCalls = [] {
  provider::ToolCall c;
  c.ID = "c1";
  c.Name = "echo";
  c.Arguments = "{}";
  return std::vector<provider::ToolCall>{c};
}();

AgentPtr Watcher(std::string dir = "", std::string id = "reasoner-a") {
  return New(std::make_shared<ReasoningProvider>(std::vector<std::vector<Chunk>>{}, std::move(id)), nullptr, nullptr,
             nullptr, {.MissingReasoningWarnStateDir = std::move(dir)});
}

int Missing(Agent& a) { return a.observeMissingToolCallReasoning(kCalls, "", 25); }
int Healthy(Agent& a) { return a.observeMissingToolCallReasoning(kCalls, "thinking", 25); }

std::string Fingerprint(std::string id = "reasoner-a") {
  ReasoningProvider p({}, std::move(id));
  return provider::MissingToolCallReasoningWarningFingerprint(&p);
}

// Claims the incident of QM_FP in QM_STATE_DIR from a process of its own.
TEST(ReasoningChild, Claimer) {
  if (testing::ChildRole() != "reasoning-claimer") GTEST_SKIP() << "runs only as a multi-process child";
  missingReasoningWarnState state(platform::Getenv("QM_STATE_DIR"));
  testing::ChildReport(state.claimAt(platform::Getenv("QM_FP"), Time{}) ? "claim 1" : "claim 0");
}

TEST(ReasoningWatchTest, InMemoryWithoutAStateFolder) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  auto a = Watcher();
  EXPECT_EQ(a->observeMissingToolCallReasoning(kCalls, " ", 0), 1) << "silent model";
  EXPECT_EQ(a->observeMissingToolCallReasoning({}, "", 25), 0) << "no tool calls";
  EXPECT_EQ(Missing(*a), 3);
  EXPECT_EQ(Missing(*a), 2);
  // A missing response between healthy ones restarts the count.
  EXPECT_EQ(Healthy(*a), 0);
  EXPECT_EQ(Healthy(*a), 0);
  EXPECT_EQ(Missing(*a), 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Healthy(*a), 0);
  EXPECT_EQ(Missing(*a), 3);
  // A provider that expects no reasoning is never watched.
  auto plain =
      New(std::make_shared<ChunkScriptProvider>(std::vector<std::vector<Chunk>>{}), nullptr, nullptr, nullptr, {});
  EXPECT_EQ(Missing(*plain), 0);
}

TEST(ReasoningWatchTest, SharedByAgentsAndProcesses) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir tmp;
  const std::string dir = (tmp.Path() / "home" / "state").string();
  auto first = Watcher(dir);
  auto second = Watcher(dir);
  EXPECT_EQ(Missing(*first), 3);
  EXPECT_EQ(Missing(*second), 2);
  auto child = testing::ChildProcess::SpawnSelf("ReasoningChild.Claimer", "reasoning-claimer",
                                                {{"QM_STATE_DIR", dir}, {"QM_FP", Fingerprint()}});
  EXPECT_EQ(child.ReadLine(std::chrono::seconds(30)).value_or(""), "claim 0");
  child.Wait();
  // Another provider's incident is its own.
  EXPECT_EQ(Missing(*Watcher(dir, "reasoner-b")), 3);

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((fs::path(dir) / kMissingReasoningStateFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Three healthy responses close the incident in the file; the next missing one is new.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Healthy(*first), 0);
  missingReasoningWarnState state(dir);
  auto incidents = state.load(DefaultClock().Now());
  ASSERT_TRUE(incidents);
  ASSERT_TRUE(incidents->contains(Fingerprint()));
  const auto& closed = incidents->at(Fingerprint());
  EXPECT_FALSE(closed.open());
  EXPECT_EQ(closed.resolveStreak, 0);
  EXPECT_GT(closed.lastResolvedAtUnixNano, 0);
  EXPECT_EQ(Missing(*first), 3);
}

TEST(ReasoningWatchTest, FileFormsAndBounds) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir tmp;
  const std::string dir = tmp.Path().string();
  const fs::path file = tmp.Path() / kMissingReasoningStateFile;
  const std::string fp = Fingerprint();
  const int64_t now_ns = DefaultClock().Now().time_since_epoch().count();
  const int64_t now_ms = now_ns / 1'000'000;
  // Version 1 is read as empty and rewritten as version 2.
  std::ofstream(file)
      << nlohmann::json{{"version", 1},
                        {"incidents",
                         {{{"fingerprint", fp}, {"warnedAtUnixMs", now_ms}, {"lastMissingAtUnixMs", now_ms}}}}}
             .dump();
  auto a = Watcher(dir);
  EXPECT_EQ(Missing(*a), 3);
  auto doc = nlohmann::json::parse(*fileutil::osfile::ReadFile(file));
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["incidents"][0]["fingerprint"], fp);
  EXPECT_FALSE(doc.contains("providers"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(file) << "not json";
  EXPECT_EQ(Missing(*Watcher(dir)), 3);

  // Invalid and stale incidents are dropped on loading.
  auto valid = [&](std::string f, int64_t ms) {
    missingReasoningIncident i;
    i.fingerprint = std::move(f);
    i.warnedAtUnixMs = ms;
    i.lastMissingAtUnixMs = ms;
    return i;
  };
  missingReasoningWarnState state(dir);
  const Time now = DefaultClock().Now();
  std::string upper = fp;
  upper[0] = 'A';
  upper[1] = 'B';
  auto negative = valid(std::string(64, '1'), now_ms - 10);
  negative.lastHealthyAtUnixNano = -5;
  auto streak = valid(std::string(64, '2'), now_ms - 10);
  streak.resolveStreak = 3;
  auto stale = valid(std::string(64, '4'), now_ms - int64_t{25} * 3600 * 1000);
  for (auto [inc, ok] : {std::pair{valid(fp, now_ms - 10), true}, std::pair{valid(upper, now_ms - 10), false},
                         std::pair{negative, false}, std::pair{streak, false},
                         std::pair{valid(std::string(64, '3'), now_ms + 60'000), false}, std::pair{stale, false}}) {
    EXPECT_EQ(normalizeMissingReasoningIncident(inc, now).second, ok) << inc.fingerprint;
  }
  auto [filled, ok] = normalizeMissingReasoningIncident(valid(fp, now_ms - 10), now);
  ASSERT_TRUE(ok);
  EXPECT_EQ(filled.lastMissingAtUnixNano, (now_ms - 10) * 1'000'000);

  // 300 incidents keep the 256 with the latest activity, ordered by fingerprint.
  std::map<std::string, missingReasoningIncident> many;
  for (int i = 0; i < 300; ++i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", (i * 7919) % 300);
    auto inc = valid(buf, now_ms - 1000 - ((i * 7919) % 300));
    many[inc.fingerprint] = inc;
  }
  ASSERT_TRUE(state.save(many));
  auto loaded = state.load(now);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 256u);
  // Activity falls with the number in the fingerprint: 0 to 255 stay.
  char last[65];
  std::snprintf(last, sizeof last, "%064x", 255);
  EXPECT_TRUE(loaded->contains(last));
  std::snprintf(last, sizeof last, "%064x", 256);
  EXPECT_FALSE(loaded->contains(last));
  auto saved = nlohmann::json::parse(*fileutil::osfile::ReadFile(file));
  std::vector<std::string> order;
  for (const auto& i : saved["incidents"]) order.push_back(i["fingerprint"]);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(ReasoningWatchTest, ANewlyClaimedIncidentRepeatsTheResponseOnce) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  Chunk usage;
  usage.Type = provider::ChunkUsage;
  usage.Usage = provider::Usage{};
  usage.Usage->PromptTokens = 10;
  usage.Usage->CompletionTokens = 40;
  usage.Usage->TotalTokens = 50;
  usage.Usage->ReasoningTokens = 30;
  Chunk reasoning;
  reasoning.Type = provider::ChunkReasoning;
  reasoning.Text = "thinking it over";
  auto p = std::make_shared<ReasoningProvider>(std::vector<std::vector<Chunk>>{
      {CallChunk("c1", "echo", "{}"), usage},
      {reasoning, CallChunk("c1", "echo", "{}"), usage},
      {TextChunk("done")},
  });
  auto sink = std::make_shared<AuditSink>();
  auto tools = std::make_shared<tool::Registry>();
  tools->Add(std::make_shared<EchoTool>());
  auto session = std::make_shared<Session>();
  auto a = New(p, tools, session, sink, {.ModelRef = "scripted/m"});
  ASSERT_FALSE(a->Run(Background(), "go"));
  EXPECT_EQ(p->calls, 3);
  EXPECT_EQ(sink->kinds, (std::vector<std::string>{"missing_reasoning_detected", "missing_reasoning_retry_attempted",
                                                   "missing_reasoning_retry_recovered"}));
  auto msgs = session->Snapshot();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].ReasoningContent, "thinking it over");
  // One tool round: the first response's events were dropped.
  int dispatches = 0;
  for (const auto& e : sink->Events()) dispatches += e.Kind == event::Kind::kToolDispatch && !e.Tool.Partial;
  EXPECT_EQ(dispatches, 1);
}

}  // namespace
}  // namespace qm::agent
