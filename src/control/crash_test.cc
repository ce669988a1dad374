// A child runs controller turns (a tool round each on the scripted provider,
// autosave every 100 ms) and acknowledges every turn whose end-of-turn save
// returned; it is killed at random and a new process resumes. Every
// acknowledged turn is there whole and reaches the model, and the revision
// never goes down.
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/lifecycle_test.h"
#include "control/session/session_save.h"
#include "platform/env.h"
#include "store/load.h"
#include "store/meta.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "text/strings.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using testrig::TurnRig;

// An echo slow enough that autosave ticks fall inside turns.
class SlowEcho : public testrig::EchoTool {
 public:
  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    Sleep(ctx, std::chrono::milliseconds(120));
    return testrig::EchoTool::Execute(ctx, args);
  }
};

// The number of the "turn-N" a user message opens with; 0 for others.
int TurnNumber(const provider::Message& m) {
  if (m.Role != "user" || !m.Content.starts_with("turn-")) return 0;
  return std::atoi(m.Content.c_str() + 5);
}

agent::SessionPtr Reopen(const std::string& path) {
  auto loaded = loadSessionFromStore(path);
  return loaded ? *loaded : nullptr;
}

ControllerOptions CrashOptions(const std::string& dir) {
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = dir;
  o.Label = "crash";
  return o;
}

TEST(ControllerCrashChild, Turns) {
  if (testing::ChildRole() != "controller-turns") GTEST_SKIP() << "runs only as a crash-test child";
  const std::string path = platform::Getenv("QM_CRASH_SESSION");
  SetAutosaveInterval(std::chrono::milliseconds(100));
  TurnRig rig(CrashOptions(fs::path(path).parent_path().string()));
  rig.tools->Add(std::make_shared<SlowEcho>());
  int last = 0;
  if (auto s = Reopen(path)) {
    for (const auto& m : s->Snapshot()) last = std::max(last, TurnNumber(m));
    ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(s, path));
  } else {
    rig.c->Lifecycle().switching().SetFreshSessionPath(path);
  }
  testing::ChildReport("start " + std::to_string(last));
  for (int i = last + 1; i <= last + 40; ++i) {
    rig.AnswerWithTool("call-" + std::to_string(i), "answer-" + std::to_string(i));
    testing::ChildReport("begin " + std::to_string(i));
    Error e = rig.Turn("turn-" + std::to_string(i));
    ASSERT_FALSE(e) << e.Message();
    testing::ChildReport("ack " + std::to_string(i));
  }
  testing::ChildReport("done");
}

TEST(ControllerCrashTest, KilledTurnsLoseNothingAcknowledged) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::MemoryTempDir dir;
  const std::string path = (dir.Path() / "crash.jsonl").string();
  std::mt19937 rng(testing::CrashSeed());
  std::uniform_int_distribution<int> delayMs(0, 400);
  int acked = 0;
  std::set<int> ackedTurns;
  int64_t revision = 0;
  for (int round = 0; round < 100; ++round) {
    auto out = testing::RunCrashRound("ControllerCrashChild.Turns", "controller-turns", {{"QM_CRASH_SESSION", path}}, 0,
                                      std::chrono::milliseconds(delayMs(rng)));
    int inFlight = 0;
    for (const auto& r : out.reports) {
      auto cut = text::Cut(r, " ");
      if (!cut.found) continue;
      const int n = std::atoi(std::string(cut.after).c_str());
      if (cut.before == "ack") {
        acked = std::max(acked, n);
        ackedTurns.insert(n);
      }
      if (cut.before == "begin") inFlight = n;
    }
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(testing::CrashSeed()));
    auto s = Reopen(path);
    if (acked == 0 && !s) continue;
    ASSERT_TRUE(s) << "acknowledged turns without a transcript";
    const auto messages = s->Snapshot();
    // Turns appear once each, in order, without gaps; every acknowledged one
    // has its final answer after it.
    std::vector<int> turns;
    std::set<std::string> answers;
    for (const auto& m : messages) {
      if (int n = TurnNumber(m)) turns.push_back(n);
      if (m.Role == "assistant") answers.insert(m.Content);
    }
    for (size_t i = 0; i < turns.size(); ++i) ASSERT_EQ(turns[i], int(i) + 1);
    ASSERT_GE(int(turns.size()), acked);
    std::string shown;
    for (const auto& m : messages) shown += m.Role + ": " + m.Content.substr(0, 20) + "\n";
    for (int i : ackedTurns) ASSERT_TRUE(answers.count("answer-" + std::to_string(i))) << i << "\n" << shown;
    if (inFlight > acked) {
      ASSERT_LE(int(turns.size()), inFlight);
    }
    // A kill between the transcript and its revision record leaves no
    // metadata only before the first acknowledged save.
    auto meta = store::LoadBranchMeta(path);
    ASSERT_TRUE(meta);
    if (!meta->found) {
      ASSERT_TRUE(ackedTurns.empty());
      continue;
    }
    ASSERT_GE(meta->meta.Revision, revision) << "the revision never goes down";
    revision = meta->meta.Revision;
  }
  ASSERT_GT(acked, 0);

  // A last runtime resumes and the model sees every acknowledged turn.
  TurnRig rig(CrashOptions(dir.Path().string()));
  auto s = Reopen(path);
  ASSERT_TRUE(s);
  ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(s, path));
  rig.Answer("final");
  ASSERT_FALSE(rig.Turn("one more"));
  auto requests = rig.server.Requests();
  ASSERT_FALSE(requests.empty());
  for (int i : ackedTurns) {
    EXPECT_THAT(requests.back().body, ::testing::HasSubstr("\"answer-" + std::to_string(i) + "\"")) << i;
  }
}

}  // namespace
}  // namespace qm::control
