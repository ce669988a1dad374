// The agent preset and the display languages of one session: given to the
// agent turns run on (and to the executor behind it, when that is another
// agent), and kept for the turns' composition and capability routing.
//
//   AgentSettings s(executor, runner, "");
//   s.SetAgentPreset("economy");  // the preset "light", the runtime profile "economy"
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "control/state/executor.h"

namespace qm::control {

class AgentSettings {
 public:
  // runner: the runner turns run on, the executor when null; either may be
  // absent. profile: the runtime's profile, "balanced" when empty.
  AgentSettings(std::shared_ptr<Executor> executor, const std::shared_ptr<agent::Runner>& runner, std::string profile);

  // "full" is "balanced" and "economy" is "light"; an empty preset is "balanced".
  void SetAgentPreset(std::string_view preset);
  std::string AgentPreset() const;
  // "balanced", "economy" or "vedidadu".
  std::string RuntimeProfile() const;
  void SetResponseLanguage(std::string_view lang);
  void SetReasoningLanguage(std::string_view lang);
  // (response, reasoning)
  std::pair<std::string, std::string> displayLanguages() const;

 private:
  const std::shared_ptr<Executor> executor_;
  // What the runner in front of the executor takes itself; null when it
  // does not, or when turns run on the executor.
  const std::shared_ptr<AgentPresetHolder> frontPreset_;
  const std::shared_ptr<LanguageSetter> frontLanguages_;

  mutable std::mutex mu_;
  std::string runtimeProfile_;              // under mu_
  std::string responseLanguage_ = "auto";   // under mu_
  std::string reasoningLanguage_ = "auto";  // under mu_
};

}  // namespace qm::control
