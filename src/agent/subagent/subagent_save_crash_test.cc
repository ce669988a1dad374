// The grouped saves of a fan-out call under SIGKILL: a child saves calls of
// eight new runs at a time through one save group, and acknowledges each run
// its commit put in place. Killed at random moments, it leaves every
// acknowledged run readable with its answer, no meta naming a transcript it
// did not finish, and a folder the next call saves into as ever.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "agent/subagent/subagent_store.h"
#include "platform/env.h"
#include "store/meta.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "text/strings.h"

namespace qm::agent {
namespace {

// The child makes calls 0 to 5, so number 6 is free for the call the test makes afterwards. At
// eight items a call, a child that runs to its end acknowledges at most 48 runs.
constexpr int kSavedCalls = 6;
constexpr int kItemsPerCall = 8;
constexpr const char* kParent = "parent-1";
constexpr const char* kWorkspace = "/ws";

SubagentSpec itemSpec() {
  SubagentSpec spec;
  spec.Kind = "task";
  spec.Name = "task";
  spec.WorkspaceRoot = kWorkspace;
  spec.SystemPrompt = "research";
  spec.ParentSession = kParent;
  return spec;
}

// Each answer is unique to its call and item: call 3, item 2 gives "answer 3-2 " and 600 times the
// letter c. A mixed-up or cut transcript therefore cannot compare equal.
std::string answerOf(int call, int item) {
  return "answer " + std::to_string(call) + "-" + std::to_string(item) + " " + std::string(600, 'a' + item);
}

// One call's items saved through a group; the refs its commit put in place
// with their answers.
std::vector<std::pair<std::string, std::string>> saveCall(SubagentStore& store, int call) {
  SubagentSaveGroup group;
  std::vector<SubagentRunPtr> runs;
  std::map<std::string, std::string> answers;
  for (int i = 0; i < kItemsPerCall; ++i) {
    auto run = store.PrepareFresh(itemSpec());
    EXPECT_TRUE(run) << run.error().Message();
    if (!run) return {};
    for (auto [role, content] : std::initializer_list<std::pair<const char*, std::string>>{
             {"user", "question " + std::to_string(i)}, {"assistant", answerOf(call, i)}}) {
      provider::Message m;
      m.Role = role;
      m.Content = content;
      (*run)->Session->Add(std::move(m));
    }
    // With a group this only stages the meta. The run cannot be read back until the group's
    // Commit, so nothing may be acknowledged here.
    auto saved = store.SaveCompleted(**run, &group);
    EXPECT_TRUE(saved) << saved.error().Message();
    answers[(*run)->Ref] = answerOf(call, i);
    runs.push_back(*run);
  }
  // Commit returns the refs it could not put in place. They are erased, so the caller never
  // acknowledges them.
  for (const auto& [ref, err] : group.Commit()) {
    ADD_FAILURE() << ref << ": " << err.Message();
    answers.erase(ref);
  }
  // The ref locks are held until after Commit. They must go before the return, because
  // ReadFinalAnswer on the same store takes the same lock and would report the run as still
  // running.
  for (auto& r : runs) r->Release();
  return {answers.begin(), answers.end()};
}

TEST(SubagentSaveCrashChild, GroupSaver) {
  if (testing::ChildRole() != "subagent-group-saver") GTEST_SKIP() << "runs only as a crash-test child";
  auto store = NewSubagentStore(platform::Getenv("QM_SUBAGENT_SESSIONS"));
  testing::ChildReport("start");
  for (int call = 0; call < kSavedCalls; ++call) {
    // The acknowledgement follows the commit. A kill between the two leaves runs that are readable
    // but were never reported.
    for (const auto& [ref, answer] : saveCall(*store, call)) testing::ChildReport("ack " + ref + " " + answer);
  }
  testing::ChildReport("done");
}

// Three workers share the 45 rounds by stride, so worker 1 takes rounds 1, 4, 7 and so on, 15 in
// all. Each round has its own folder, and a failure anywhere keeps new rounds from starting.
TEST(SubagentSaveCrashTest, AKilledFanOutLeavesOnlyWholeRunsNamed) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  const uint32_t seed = testing::CrashSeed();
  SCOPED_TRACE("QM_CRASH_SEED=" + std::to_string(seed));
  constexpr int kRounds = 45;
  constexpr int kWorkers = 3;
  std::atomic<int> finished{0};
  std::atomic<int> killed{0};
  testing::KillWindow window(std::chrono::microseconds(80000));
  {
    // The threads join at the end of this block, before the counters are read below.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        // Each worker owns its generator, as std::mt19937 must not be shared between threads
        // without a lock.
        std::mt19937 rng(seed + 31 * w);
        for (int r = w; r < kRounds && !::testing::Test::HasFailure(); r += kWorkers) {
          testing::MemoryTempDir dir;
          store::BranchMeta parent;
          parent.ID = kParent;
          ASSERT_TRUE(store::SaveBranchMetaPreserveUpdated((dir.Path() / "parent-1.jsonl").string(), parent));
          const auto delay = window.Draw(rng);
          auto out = testing::RunCrashRound("SubagentSaveCrashChild.GroupSaver", "subagent-group-saver",
                                            {{"QM_SUBAGENT_SESSIONS", dir.Path().string()}}, 0, delay);
          SCOPED_TRACE("round " + std::to_string(r) + " delay_us " + std::to_string(delay.count()));
          EXPECT_TRUE(out.finished || out.killed) << "the saver failed on its own";
          window.Saw(out);
          if (out.finished) ++finished;
          if (out.killed) ++killed;

          // A new store starts with no locked refs, so whatever it finds comes from the files the
          // child left.
          auto store = NewSubagentStore(dir.Path().string());
          std::map<std::string, std::string> acked;
          for (const auto& line : out.reports) {
            // The limit of three keeps the spaces inside the answer: "ack", the ref, then all the
            // rest.
            auto parts = text::SplitN(line, " ", 3);
            if (parts.size() == 3 && parts[0] == "ack") acked[std::string(parts[1])] = std::string(parts[2]);
          }
          for (const auto& [ref, answer] : acked) {
            auto read = store->ReadFinalAnswer(ref, kParent, kWorkspace);
            ASSERT_TRUE(read) << ref << ": " << read.error().Message();
            EXPECT_EQ(*read, answer);
          }
          // Whatever a meta names reads back whole, acknowledged or not.
          auto listed = store->ListForParent(kParent, kWorkspace);
          ASSERT_TRUE(listed) << listed.error().Message();
          // There may be more runs than acknowledgements, since the child can die after a commit
          // and before its report.
          EXPECT_GE(listed->size(), acked.size());
          for (const auto& m : *listed) {
            EXPECT_EQ(m.Status, "completed");
            auto read = store->ReadFinalAnswer(m.Ref, kParent, kWorkspace);
            ASSERT_TRUE(read) << m.Ref << ": " << read.error().Message();
            EXPECT_TRUE(read->starts_with("answer ")) << *read;
          }
          auto cleaned = store->CleanupStaleRunning();
          ASSERT_TRUE(cleaned) << cleaned.error().Message();
          // PrepareFresh writes no meta and SaveCompleted writes only completed ones, so no
          // running meta can be left to settle.
          EXPECT_EQ(*cleaned, 0);
          // The next call saves beside what the killed one left.
          for (const auto& [ref, answer] : saveCall(*store, kSavedCalls)) {
            auto read = store->ReadFinalAnswer(ref, kParent, kWorkspace);
            ASSERT_TRUE(read) << ref << ": " << read.error().Message();
            EXPECT_EQ(*read, answer);
          }
        }
      });
    }
  }
  RecordProperty("killed", killed.load());
  std::printf("killed the group saver in %d of %d rounds\n", killed.load(), kRounds);
  // Half of 45 is 22 in integers, so at most 21 rounds may run to the end.
  EXPECT_LT(finished.load(), kRounds / 2) << "most rounds must stop the saver midway";
}

}  // namespace
}  // namespace qm::agent
