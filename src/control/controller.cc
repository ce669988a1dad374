#include "control/controller.h"
#include "control/inbox_glue.h"
#include "control/mcp_launch_approval.h"

#include "text/strings.h"
#include "text/utf8.h"

namespace qm::control {

Controller::Controller(ControllerOptions o)
    : runtimeProfile_(o.RuntimeProfile.empty() ? "balanced" : o.RuntimeProfile),
      sink_(wrapInGoalUsageTee(o.Sink)),
      sessionPath_(o.SessionPath),
      executor_(o.Executor),
      runner_(o.Runner ? o.Runner : std::static_pointer_cast<agent::Runner>(o.Executor)),
      policy_(o.Policy),
      workspaceRoot_(o.WorkspaceRoot),
      sessionDir_(o.SessionDir),
      modelRef_(o.ModelRef),
      hooks_(o.Hooks),
      guardianSess_(o.Guardian),
      subagentGate_(o.SubagentGate),
      onRemember_(o.OnRemember),
      newRecoveryGate_(o.NewRecoveryGate),
      evaluator_(o.Evaluator),
      clock_(o.Clock),
      approvalTimeout_(o.ApprovalTimeout),
      tee_(std::static_pointer_cast<goalUsageTee>(sink_)),
      goal_(o.GoalTokenBudget),
      skills_(o.Services.Skills, o.Services.SkillCommands),
      services_(o.Services),
      userHooks_(o.UserHooks),
      hookAdmin_{o.WorkspaceRoot, o.SessionDir, o.UserHooks, ""},
      turns_(newTurnHost(*this), mu_, background_,
             {.Executor = o.Executor,
              .Goal = &goal_,
              .WorkspaceRoot = o.WorkspaceRoot,
              .Shell = o.Shell,
              .ShellTimeout = o.ShellTimeout,
              .TaskBudget = o.TaskBudget,
              .GoalTokenBudget = o.GoalTokenBudget}),
      submission_(newSubmissionHost(*this), turns_, o.WorkspaceRoot),
      refs_(o.WorkspaceRoot, o.Services.Refs),
      inbox_(newInboxSession(*this)),
      guardianPath_(guardianPathFor(o.SessionPath)),
      systemPrompt_(o.SystemPrompt),
      onSessionRecovered_(o.OnSessionRecovered),
      label_(o.Label),
      jobs_(o.Jobs),
      taskStore_(o.TaskStore),
      cleanup_(o.Cleanup),
      disableColdResumePrune_(o.DisableColdResumePrune),
      sessionTemp_(o.SessionTemp ? o.SessionTemp : sessiontemp::New()),
      generations_(o.RuntimeOwner, o.RuntimeGeneration),
      checkpoints_(newCheckpointSession(*this), o.WorkspaceRoot, o.Clock ? *o.Clock : DefaultClock()),
      inFlight_(newInFlightSession(*this)) {
  initQueries(o);
}

ControllerPtr New(ControllerOptions options) {
  // newControllerDeps: the approval manager over a copy of the policy.
  auto reviewer = options.RecoveryReviewer;
  bool headless = options.Headless;
  auto c = std::make_shared<Controller>(std::move(options));
  c->approval_ = std::make_unique<approvalManager>(c->policy_, c->approvalTimeout_, c->clock_);
  c->gateApprover_ = std::make_shared<gateApprover>(c);
  c->mcpAdmin_ = std::make_unique<MCPAdminControl>(
      c->services_.MCP, headless ? nullptr : std::make_shared<mcpLaunchApprover>(c), c->background_);
  c->initRecoveryGate(std::move(reviewer), headless);
  c->constructSession();
  // The inbox sink stands outermost, for the agent too. It is in place
  // before the inbox binds: binding a recovered inbox announces it on a task
  // of its own, which must find the controller's sink already set.
  {
    auto outer = std::make_shared<inboxEventSink>(c->sink(), c);
    {
      std::lock_guard lock(c->mu_);
      c->sink_ = outer;
    }
    if (c->executor_) c->executor_->SetSink(outer);
  }
  c->inbox_.rebind();
  std::weak_ptr<Controller> weak = c;
  // Queued messages freeze their references with the controller's own resolver.
  InboxRefFreezer freezer;
  freezer.hasRefs = [weak](std::string_view text) {
    auto self = weak.lock();
    return self && self->Refs().HasRefs(text);
  };
  freezer.resolve = [weak](const Context& ctx, std::string_view text) {
    std::pair<std::string, std::vector<std::string>> out;
    if (auto self = weak.lock()) {
      RefResolution r = self->Refs().ResolveRefs(ctx, text);
      out = {std::move(r.blocks), std::move(r.notices)};
    }
    return out;
  };
  freezer.images = [weak](std::string_view text) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    if (auto self = weak.lock()) {
      RefImages images = self->Refs().resolveInputImageCandidates(text);
      out.first = std::move(images.dataURLs);
      for (const Error& e : images.refused) out.second.push_back(e.Message());
    }
    return out;
  };
  c->inbox_.SetRefFreezer(std::move(freezer));
  return c;
}

Clock& Controller::clock() const { return clock_ ? *clock_ : DefaultClock(); }

std::string Controller::SessionPath() const {
  std::lock_guard lock(mu_);
  return sessionPath_;
}

void Controller::SetSessionPath(std::string_view path) { setSessionPath(path, false); }

std::vector<provider::Message> Controller::History() const {
  if (!executor_) return {};
  auto s = executor_->Session();
  return s ? s->Snapshot() : std::vector<provider::Message>{};
}

void Controller::emit(event::Event e) const { sink()->Emit(std::move(e)); }

void Controller::SetSink(event::SinkPtr s) {
  std::lock_guard lock(mu_);
  sink_ = s ? std::move(s) : event::NopSink();
}

event::SinkPtr Controller::sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

std::string clipUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

std::string combineApprovalReasons(std::string_view a, std::string_view b) {
  std::string out;
  for (auto part : {text::TrimSpace(a), text::TrimSpace(b)}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

}  // namespace qm::control
