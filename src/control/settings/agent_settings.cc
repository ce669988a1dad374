/*
 * Holds a session's agent preset and display languages and passes each change on to the agents.
 * Setters normalize the value first, then store it under the mutex and tell the front runner, the
 * executor or both. The preset read back comes from an agent when there is one; the stored profile
 * and languages serve the remaining reads.
 */
#include "control/settings/agent_settings.h"

#include "config/config.h"
#include "text/strings.h"

namespace qm::control {

// executor_ is declared first, so it is already set when the front parts are worked out from it;
// the parameter has been moved from by then.
AgentSettings::AgentSettings(std::shared_ptr<Executor> executor, const std::shared_ptr<agent::Runner>& runner,
                             std::string profile)
    : executor_(std::move(executor)),
      frontPreset_(FrontRunnerPart<AgentPresetHolder>(runner, executor_)),
      frontLanguages_(FrontRunnerPart<LanguageSetter>(runner, executor_)),
      runtimeProfile_(profile.empty() ? "balanced" : std::move(profile)) {}

void AgentSettings::SetAgentPreset(std::string_view preset) {
  std::string p = text::Trimmed(preset);
  if (p.empty()) p = "balanced";
  std::string lower = text::ToLower(p);
  // " Economy " is trimmed, goes to the agents as "light" and is stored as the profile "economy".
  // An unknown name goes to the agents as given, while the profile becomes "balanced".
  if (lower == "full") p = "balanced";
  if (lower == "economy") p = "light";
  if (frontPreset_) frontPreset_->SetAgentPreset(p);
  if (executor_) executor_->SetAgentPreset(p);
  lower = text::ToLower(p);
  std::lock_guard lock(mu_);
  runtimeProfile_ = (lower == "light" || lower == "economy") ? "economy"
                    : lower == "vedidadu"                    ? "vedidadu"
                                                             : "balanced";
}

std::string AgentSettings::AgentPreset() const {
  if (executor_) return executor_->AgentPreset();
  if (frontPreset_) return frontPreset_->AgentPreset();
  std::lock_guard lock(mu_);
  if (runtimeProfile_ == "economy") return "light";
  if (runtimeProfile_ == "vedidadu") return "vedidadu";
  return "balanced";
}

std::string AgentSettings::RuntimeProfile() const {
  std::lock_guard lock(mu_);
  return runtimeProfile_;
}

void AgentSettings::SetResponseLanguage(std::string_view lang) {
  std::string l = config::NormalizeLanguage(lang);
  {
    std::lock_guard lock(mu_);
    responseLanguage_ = l;
  }
  // Only one agent is told: the executor hears of the language just when no front runner takes it.
  // The lock is already released, so the agent is not called under mu_.
  if (frontLanguages_) {
    frontLanguages_->SetResponseLanguage(l);
  } else if (executor_) {
    executor_->SetResponseLanguage(l);
  }
}

void AgentSettings::SetReasoningLanguage(std::string_view lang) {
  std::string l = config::NormalizeReasoningLanguage(lang);
  {
    std::lock_guard lock(mu_);
    reasoningLanguage_ = l;
  }
  if (frontLanguages_) {
    frontLanguages_->SetReasoningLanguage(l);
  } else if (executor_) {
    executor_->SetReasoningLanguage(l);
  }
}

std::pair<std::string, std::string> AgentSettings::displayLanguages() const {
  std::lock_guard lock(mu_);
  return {responseLanguage_, reasoningLanguage_};
}

}  // namespace qm::control
