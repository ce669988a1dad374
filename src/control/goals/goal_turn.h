// The accounting of one goal turn (the update_goal report and the usage the
// turn spends) and the usage tee: the sink in the controller's chain that
// attributes model usage to the goal turn in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/goals/goal_machine.h"
#include "event/sink.h"
#include "tool/tool.h"

namespace qm::control {

class goalTurnRecorder : public tool::GoalTurnRecorder {
 public:
  goalTurnRecorder(goalMachine& machine, std::string scope_id, uint64_t epoch)
      : machine_(machine), scopeID_(std::move(scope_id)), epoch_(epoch) {}

  Result<std::string> RecordGoalReport(const tool::GoalReport& report) override;
  std::optional<goalTurnReport> validReport(uint64_t epoch) const;
  void addUsageWithRequests(int64_t tokens, int64_t requests);
  void addWorkDuration(int64_t ms);

  uint64_t epoch() const { return epoch_; }
  const std::string& scopeID() const { return scopeID_; }
  int64_t tokensUsed() const;
  int64_t requestsUsed() const;

 private:
  mutable std::mutex mu_;
  goalMachine& machine_;
  const std::string scopeID_;
  const uint64_t epoch_;
  bool recorded_ = false;
  bool terminal_ = false;
  std::string status_, reason_, nextAction_;
  int64_t tokensUsed_ = 0;
  int64_t requestsUsed_ = 0;
  int64_t workDurationMs_ = 0;
  bool durationRecorded_ = false;
};

class goalUsageTee : public event::Sink, public event::AuditForwarder {
 public:
  explicit goalUsageTee(event::SinkPtr inner) : event::AuditForwarder(inner), inner_(std::move(inner)) {}

  void Emit(event::Event e) override;
  void setActiveRecorder(std::shared_ptr<goalTurnRecorder> r);
  std::shared_ptr<goalTurnRecorder> activeRecorder() const;

 private:
  const event::SinkPtr inner_;
  mutable std::mutex mu_;  // guards active_ only
  std::shared_ptr<goalTurnRecorder> active_;
};

// The sink wrapped in a tee, unless it already is one (null: the no-op sink).
std::shared_ptr<goalUsageTee> wrapInGoalUsageTee(event::SinkPtr sink);

}  // namespace qm::control
