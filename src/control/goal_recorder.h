// The goal turn recorder: the service a goal turn's update_goal call reports
// through. It keeps the turn's one disposition; the goal machine reads it
// back after the turn, for the recorder's own scope and epoch only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "tool/tool.h"

namespace qm::control {

class goalTurnRecorder : public tool::GoalTurnRecorder {
 public:
  // Whether the goal machine still counts the turn of this scope and epoch
  // as active; null counts it as active.
  using ActiveFunc = std::function<bool(const std::string& scope, uint64_t epoch)>;

  goalTurnRecorder(std::string scope, uint64_t epoch, ActiveFunc active)
      : scope_(std::move(scope)), epoch_(epoch), active_(std::move(active)) {}

  Result<std::string> RecordGoalReport(const tool::GoalReport& report) override;

  // The stored report ("continue" stored as "running"), given only for this
  // epoch while the turn is still active.
  std::optional<tool::GoalReport> Report(uint64_t epoch) const;

 private:
  bool activeLocked() const { return !active_ || active_(scope_, epoch_); }

  const std::string scope_;
  const uint64_t epoch_;
  const ActiveFunc active_;
  mutable std::mutex mu_;
  std::optional<tool::GoalReport> stored_;
  bool final_ = false;
};

}  // namespace qm::control
