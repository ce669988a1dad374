#include "control/settings/agent_settings.h"

#include <gtest/gtest.h>

#include "control/state/fakes_test.h"

namespace qm::control {
namespace {

using testfakes::FakeExecutor;

// A runner in front of the executor that takes the preset and the languages itself.
class frontRunner : public agent::Runner, public AgentPresetHolder, public LanguageSetter {
 public:
  Error Run(const Context&, std::string_view) override { return Error(); }
  void SetAgentPreset(std::string_view p) override { preset = std::string(p); }
  std::string AgentPreset() const override { return preset; }
  void SetResponseLanguage(std::string_view l) override { response = std::string(l); }
  void SetReasoningLanguage(std::string_view l) override { reasoning = std::string(l); }
  std::string preset, response, reasoning;
};

TEST(AgentSettings, PresetsAndLanguages) {
  struct row {
    std::string given, preset, profile;
  };
  const row rows[] = {
      {"", "balanced", "balanced"},    {"full", "balanced", "balanced"},     {"economy", "light", "economy"},
      {" light ", "light", "economy"}, {"vedidadu", "vedidadu", "vedidadu"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.given);
    auto exec = std::make_shared<FakeExecutor>();
    AgentSettings settings(exec, nullptr, "");
    EXPECT_EQ(settings.RuntimeProfile(), "balanced");
    settings.SetAgentPreset(r.given);
    EXPECT_EQ(exec->AgentPreset(), r.preset);
    EXPECT_EQ(settings.AgentPreset(), r.preset);
    EXPECT_EQ(settings.RuntimeProfile(), r.profile);
  }
  AgentSettings settings(std::make_shared<FakeExecutor>(), nullptr, "");
  EXPECT_EQ(settings.displayLanguages(), std::make_pair(std::string("auto"), std::string("auto")));
}

// Who is told: the preset goes to both agents, the languages only to the
// one turns run on; with no agent at all the profile still answers.
TEST(AgentSettings, ReachTheRunnerTurnsRunOn) {
  {
    auto exec = std::make_shared<FakeExecutor>();
    auto front = std::make_shared<frontRunner>();
    AgentSettings settings(exec, front, "");
    settings.SetAgentPreset("economy");
    EXPECT_EQ(front->preset, "light");
    EXPECT_EQ(exec->AgentPreset(), "light");
    settings.SetResponseLanguage("English");
    settings.SetReasoningLanguage("中文");
    EXPECT_EQ(front->response, "en");
    EXPECT_EQ(front->reasoning, "zh");
    EXPECT_EQ(settings.displayLanguages(), std::make_pair(std::string("en"), std::string("zh")));
  }
  {
    // Without an executor the runner in front answers for the preset.
    auto front = std::make_shared<frontRunner>();
    AgentSettings settings(nullptr, front, "");
    settings.SetAgentPreset("vedidadu");
    EXPECT_EQ(settings.AgentPreset(), "vedidadu");
    EXPECT_EQ(front->preset, "vedidadu");
  }
  {
    AgentSettings settings(nullptr, nullptr, "economy");
    EXPECT_EQ(settings.RuntimeProfile(), "economy");
    EXPECT_EQ(settings.AgentPreset(), "light");
  }
}

}  // namespace
}  // namespace qm::control
