// The planner/executor pair offered as one Runner. Each turn asks the route
// policy; a planning route first runs one read-only planner turn that ends
// in submit_plan or conclude_no_changes, then hands the executor the plan
// (wrapped in the handoff text, and as its plan contract), asks the host to
// approve it first, or ends with the plan alone. A planner that fails falls
// back to the executor on plan_and_execute and ends the turn otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/planner.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "plancontract/plan.h"
#include "provider/pricing.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace qm::agent {

// The host's plan approval: asks the user about the plan text and, when
// approved, calls run itself and returns its error. A decline returns no
// error without calling run.
class PlannerPlanApprover {
 public:
  virtual ~PlannerPlanApprover() = default;
  virtual Error RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                                       const std::function<Error(const Context&)>& run) = 0;
};

enum class plannerExit : uint8_t { plannerExitProse = 0, plannerExitPlan = 1, plannerExitNoChanges = 2 };

struct plannerOutcome {
  std::string text;
  std::optional<plancontract::Plan> plan;
  plannerExit exit = plannerExit::plannerExitProse;
};

class Coordinator : public Runner {
 public:
  Error Run(const Context& ctx, std::string_view input) override;

  void ResetPlannerSession();
  AgentPtr PlannerAgent() const { return plannerAgent_; }
  SessionPtr PlannerSession() const { return plannerSess_; }
  void SetReasoningLanguage(std::string_view lang);
  void SetResponseLanguage(std::string_view lang);
  void SetPlanMode(bool on);
  void SetSandboxEscapeApprover(std::shared_ptr<sandbox::EscapeApprover> approver);
  void SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> approver);
  void SetAsker(std::shared_ptr<Asker> asker);
  void SetPlannerPlanApprover(std::shared_ptr<PlannerPlanApprover> approver) { approver_ = std::move(approver); }

  // The sink given to the planner agent: drops its turn_started and
  // turn_done and labels the rest "planner".
  static event::SinkPtr plannerSink(event::SinkPtr sink);

 private:
  friend std::shared_ptr<Coordinator> newCoordinator(provider::ProviderPtr, SessionPtr,
                                                     std::shared_ptr<const provider::Pricing>,
                                                     std::shared_ptr<tool::Registry>, AgentPtr, event::SinkPtr,
                                                     PlannerPolicy, double, Options);

  std::pair<plannerOutcome, Error> plan(const Context& ctx, std::string_view input);
  std::pair<plannerOutcome, Error> planWithTools(const Context& ctx, std::string_view input);
  std::pair<plannerOutcome, Error> planFromStream(const Context& ctx, std::string_view input);
  Error deliverPlan(const Context& ctx, std::string_view input, const plannerOutcome& outcome,
                    const PlannerDecision& decision);
  Error execute(const Context& ctx, std::string_view input, const plannerOutcome& outcome,
                const PlannerDecision& decision);
  void persistExecutorNoOp(const Context& ctx, std::string_view input, std::string_view text);
  void rollbackPlannerTurn(const std::vector<provider::Message>& snapshot, int64_t version);
  void emit(event::Kind kind, std::string text, std::string detail, std::string source,
            event::Level level = event::Level::kInfo);
  void emitExecutorPhase(std::string detail);
  std::string executorName() const;

  provider::ProviderPtr planner_;
  SessionPtr plannerSess_;
  std::string plannerSystem_;
  std::shared_ptr<const provider::Pricing> plannerPricing_;
  std::string plannerModelRef_;
  AgentPtr plannerAgent_;
  AgentPtr executor_;
  double temperature_ = 0;
  event::SinkPtr sink_;
  PlannerPolicy plannerPolicy_;
  std::shared_ptr<PlannerPlanApprover> approver_;
};

using CoordinatorPtr = std::shared_ptr<Coordinator>;

// registry may be absent: planning then streams plain text without tools.
CoordinatorPtr newCoordinator(provider::ProviderPtr planner, SessionPtr planner_session,
                              std::shared_ptr<const provider::Pricing> planner_pricing,
                              std::shared_ptr<tool::Registry> planner_registry, AgentPtr executor, event::SinkPtr sink,
                              PlannerPolicy policy, double temperature, Options planner_options);

// The content of the session's first system message; empty without one.
std::string sessionSystemPrompt(const SessionPtr& session);

std::string plannerResearchPauseDetail(const Error& err);

}  // namespace qm::agent
