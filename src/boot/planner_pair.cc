/*
 * Connects a planner and executor coordinator to the controller. plannerSystemPrompt supplies the
 * planner's instructions, plannerRoutePolicy passes on the controller's choice of route in the
 * agent's own type, and coordinatorRunner wraps the coordinator so that the controller can run and
 * configure it through its own interfaces. The wrappers keep nothing but a pointer to the object
 * they forward to.
 */
#include "boot/planner_pair.h"

#include <utility>

#include "control/turns/turn_helpers.h"
#include "text/strings.h"

namespace qm::boot {

namespace {

// The model acts on the names in this text, so submit_plan, its fields, ask, use_capability and
// conclude_no_changes have to match the tools it is given, and the depth values have to match the
// <planner-turn> block. Renaming one of them means changing this text as well.
constexpr std::string_view kPlannerPrompt =
    R"(You are the planner of a two-model coding agent. A second model, the executor, carries out what you plan; you never change the workspace yourself.

Your job each turn: research the request with the read-only tools you have (reading, searching and listing files, read-only commands), then produce a concise, ordered plan the executor can follow without repeating your research.

Deliver the plan by calling submit_plan, never as prose in your answer. Fill its fields:
- steps: an ordered list; every step has a short title saying what changes and where.
- verified_files: the paths you actually read while planning.
- candidate_files: paths you expect to matter but only inferred (from names, imports or conventions).
- requires_approval: true when the user should look at the plan before anything runs (risky, wide or irreversible changes, or a choice only the user can make).
Do not restate the plan in your reply after submitting it.

Planning depth follows the host's <planner-turn> block:
- depth=light: the objective, one to four steps, the touchpoints (files, functions, commands) and the main verification.
- depth=full: also the non-goals, the risks of each step, acceptance criteria, and verification down to the exact commands. State anything you could not prove as an assumption, not as a fact.

When a decision belongs to the user (a product choice, a trade-off, credentials, anything you would otherwise have to guess), call ask instead of guessing.

You have no execution tools; that is by design, so do not dwell on it or apologise for it. Plan the work for the executor instead.

MCP capabilities: call use_capability with action "list" before inspecting or calling one. You may use non-destructive capabilities for research; plan destructive ones as steps for the executor.

When no executor action remains (the request is a question you have fully answered, or the work is already done), call conclude_no_changes with the complete answer instead of submit_plan.)";

// Hands the controller's plan approval to the coordinator.
class approverBridge : public agent::PlannerPlanApprover {
 public:
  explicit approverBridge(std::shared_ptr<control::PlannerPlanApprover> inner) : inner_(std::move(inner)) {}
  Error RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                               const std::function<Error(const Context&)>& run) override {
    // With no inner approver the plan runs at once in the same context. Otherwise run is handed to
    // the inner approver, and its error comes back unchanged.
    return inner_ ? inner_->RunWithPlannerApproval(ctx, plan, run) : run(ctx);
  }

 private:
  std::shared_ptr<control::PlannerPlanApprover> inner_;
};

// Adapts the coordinator to the interfaces through which the controller passes in its approvers,
// the asker, plan mode and the languages. The methods only forward, so a new setting needs its
// interface in this list as well as a method below.
class coordinatorAsRunner : public agent::Runner,
                            public control::SandboxEscapeApproverSetter,
                            public control::ConfigWriteApproverSetter,
                            public control::AskerSetter,
                            public control::PlannerPlanApproverSetter,
                            public control::PlanModeSetter,
                            public control::LanguageSetter {
 public:
  // c must not be null, since the methods call through it without checking.
  explicit coordinatorAsRunner(agent::CoordinatorPtr c) : c_(std::move(c)) {}

  Error Run(const Context& ctx, std::string_view input) override { return c_->Run(ctx, input); }
  void SetSandboxEscapeApprover(std::shared_ptr<sandbox::EscapeApprover> a) override {
    c_->SetSandboxEscapeApprover(std::move(a));
  }
  void SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> a) override {
    c_->SetConfigWriteApprover(std::move(a));
  }
  void SetAsker(std::shared_ptr<agent::Asker> a) override { c_->SetAsker(std::move(a)); }
  void SetPlannerPlanApprover(std::shared_ptr<control::PlannerPlanApprover> a) override {
    // The controller and the agent have separate approver types, so each call wraps the new
    // approver in a fresh bridge. Passing null still installs a bridge, one that runs plans
    // directly.
    c_->SetPlannerPlanApprover(std::make_shared<approverBridge>(std::move(a)));
  }
  void SetPlanMode(bool on) override { c_->SetPlanMode(on); }
  void SetResponseLanguage(std::string_view lang) override { c_->SetResponseLanguage(lang); }
  void SetReasoningLanguage(std::string_view lang) override { c_->SetReasoningLanguage(lang); }

 private:
  agent::CoordinatorPtr c_;
};

}  // namespace

std::string plannerSystemPrompt(std::string_view memory_block) {
  std::string out(kPlannerPrompt);
  // Trimming comes before the test, so a block made up only of blanks leaves the prompt as it is
  // and adds no heading with nothing under it.
  const std::string block = text::Trimmed(memory_block);
  if (!block.empty()) out += "\n\n# Planning context\n\n" + block;
  return out;
}

agent::PlannerPolicy plannerRoutePolicy() {
  // The lambda captures nothing, so the policy can be kept and called long after this function has
  // returned.
  return [](const Context& ctx, std::string_view input) {
    const control::PlannerDecision d = control::DecidePlannerRoute(ctx, input);
    // The values are matched by position, so their order must follow the fields of
    // agent::PlannerDecision.
    return agent::PlannerDecision{d.Route, d.Depth, d.Reason, d.MaxResearchRounds};
  };
}

std::shared_ptr<agent::Runner> coordinatorRunner(agent::CoordinatorPtr coordinator) {
  return std::make_shared<coordinatorAsRunner>(std::move(coordinator));
}

}  // namespace qm::boot
