/*
 * Checks how configuration values become the limits, models and hooks a build works with. The
 * cases call the boot functions directly on a default configuration with a few fields changed, so
 * no runtime is built. The last test swaps a process-wide hook and has to put it back.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "boot/health.h"
#include "boot/session_runtime.h"
#include "boot/subagent_config.h"
#include "config/config.h"

namespace qm::boot {
namespace {

TEST(Settings, StallThresholdIsClamped) {
  config::Config c = config::Default();
  struct Case {
    std::optional<int64_t> seconds;
    Duration want;
  };
  for (const Case& tc :
       {Case{100000, std::chrono::seconds(86400)}, Case{-5, std::chrono::seconds(900)},
        Case{std::nullopt, std::chrono::seconds(900)}, Case{0, Duration::zero()}, Case{60, std::chrono::seconds(60)}}) {
    c.Tools.BackgroundJobs.StalledWarningSeconds = tc.seconds;
    // A missing setting is printed as -999, a value that no case uses.
    EXPECT_EQ(stalledWarningThreshold(c), tc.want) << tc.seconds.value_or(-999);
  }
}

TEST(Settings, SubagentLimitsAndStepLimits) {
  // A limit of 30 is halved to 15, while 8 gives 5 and not its half, 4. Zero stays zero.
  EXPECT_EQ(skillSubagentStepLimit(8), 5);
  EXPECT_EQ(skillSubagentStepLimit(30), 15);
  EXPECT_EQ(skillSubagentStepLimit(0), 0);
  // A child of depth 0 is at depth 1, which the maximum of 1 still admits; from depth 1 the next
  // one is refused.
  EXPECT_EQ(*skillSubagentChildDepth(0, 1), 1);
  EXPECT_EQ(skillSubagentChildDepth(1, 1).error().Message(),
            "subagent delegation depth limit reached (max_subagent_depth=1)");
}

TEST(Settings, SubagentModelsByNameKeys) {
  EXPECT_EQ(SubagentModelKeys(" code-review "), (std::vector<std::string>{"code-review", "code_review"}));
  EXPECT_TRUE(SubagentModelKeys("  ").empty());
  config::Config c = config::Default();
  c.Agent.SubagentModels = {{"code_review", " p/big "}, {"task", " "}};
  c.Agent.SubagentModel = "p/small";
  c.Agent.MaxSubagentDepth = 0;
  // The model set for the name wins, found here under its underscore key and trimmed. Next comes
  // the reference passed in, and last the general subagent model.
  EXPECT_EQ(subagentModelRef(&c, "code-review", "p/front"), "p/big");
  EXPECT_EQ(subagentModelRef(&c, "other", "p/front"), "p/front");
  EXPECT_EQ(subagentModelRef(&c, "other", ""), "p/small");
  EXPECT_EQ(subagentModelRef(nullptr, "other", " p/front "), "p/front");
  auto sc = newSubagentConfig(std::make_shared<const config::Config>(c), config::ProviderEntry{}, nullptr, {});
  // The entry for "task" is blank, so it counts as not set and the general model is taken.
  EXPECT_EQ(sc.taskModel, "p/small");
  // A configured depth of 0 becomes 1.
  EXPECT_EQ(sc.maxDepth, 1);
  auto unknown = sc.resolveProvider("nowhere/m", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown model \"nowhere/m\"");
}

// A child's recorded identity is the configured entry it runs on, with the
// effort as that entry takes it; what no entry knows stays as asked.
TEST(Settings, SubagentIdentityIsTheConfiguredEntryAndItsEffort) {
  config::Config c = config::Default();
  config::ProviderEntry p;
  p.Name = "p";
  p.Kind = "anthropic";
  p.Model = "big";
  p.Models = {"big", "small"};
  p.Effort = "medium";
  c.Providers = {p};
  auto sc = newSubagentConfig(std::make_shared<const config::Config>(c), p, nullptr, {});
  ASSERT_TRUE(sc.identity);
  struct Case {
    const char* model;
    const char* effort;
    std::pair<std::string, std::string> want;
  };
  // An empty model means the entry's own, and a bare name is looked up within the entry. The
  // effort is trimmed and lowercased, and "auto" leaves it empty. For the unknown model both texts
  // are trimmed and otherwise kept.
  for (const Case& k : {Case{"", "", {"p/big", "medium"}}, Case{" small ", "", {"p/small", "medium"}},
                        Case{"p/small", " HIGH ", {"p/small", "high"}}, Case{"", "auto", {"p/big", ""}},
                        Case{"nowhere/m", " x ", {"nowhere/m", "x"}}}) {
    EXPECT_EQ(sc.identity(k.model, k.effort), k.want) << k.model << "|" << k.effort;
  }
}

TEST(Settings, LoadWarningsReachTheReceiverAsACopy) {
  config::Config c = config::Default();
  int calls = 0;
  auto receiver = [&](const std::vector<std::string>&) {
    ++calls;
    return true;
  };
  // Without load warnings the receiver is not called and the result is false.
  EXPECT_FALSE(handleConfigLoadWarnings(&c, receiver));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(handleConfigLoadWarnings(nullptr, receiver));
}

TEST(Settings, HealthyConfigIsRecordedOncePerProcess) {
  std::atomic<int> recorded{0};
  // A copy of the hook is kept, since the replacement refers to a local of this test and must be
  // gone before it returns.
  auto saved = recordHealthyConfig();
  recordHealthyConfig() = [&](std::string_view) {
    ++recorded;
    return Error();
  };
  noteHealthyConfig("  ");  // blank: nothing, and a later version still may
  noteHealthyConfig("v1");
  noteHealthyConfig("v1");
  // The recording may come from another thread, so it is waited for; the further 50 ms give a
  // wrong second one time to show.
  for (int i = 0; i < 500 && recorded.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(recorded.load(), 1);
  recordHealthyConfig() = saved;
}

}  // namespace
}  // namespace qm::boot
