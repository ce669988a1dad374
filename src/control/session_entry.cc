// Entry points of the session interface for programmatic senders: a turn the
// caller waits for, a reference turn, the delivery recovery turn, a message
// with the skills the composer named, a sub-agent skill run for its answer,
// and the executor's context maintenance view.
#include "agent/call_context.h"
#include "agent/language.h"
#include "agent/transient_blocks.h"
#include "control/controller.h"
#include "control/image_turn.h"
#include "control/inbox_glue.h"
#include "control/skill_turn.h"
#include "control/turn_orchestrator.h"
#include "event/event.h"
#include "extension/runtime.h"
#include "i18n/messages.h"
#include "jobs/jobs.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/contract.h"

namespace qm::control {

namespace {

std::shared_ptr<agent::Agent> executorAgent(const std::shared_ptr<Executor>& e) {
  auto a = std::dynamic_pointer_cast<AgentExecutor>(e);
  return a ? a->agent() : nullptr;
}

}  // namespace

Error Controller::RunTurn(const Context& ctx, std::string_view text) {
  std::weak_ptr<Controller> weak = shared_from_this();
  return runSynchronousTurn(ctx, nullptr, [weak, t = std::string(text)](const Context& turn) -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    return turnOrchestrator(*c).runTurnLoopWithImageRefsRawDisplay(turn, t, t, "", "");
  });
}

Error Controller::Run(const Context& ctx, std::string_view input) {
  if (Error err = ensureWriteAuthorityReady()) return err;
  return runReady(ctx, input);
}

Error Controller::runReady(const Context& parent, std::string_view input) {
  const Context ctx = extension::ContextWithRuntimeOwner(parent, RuntimeOwner());
  if (RuntimePhase() == "Draining") {
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Level = event::Level::kWarn;
    e.Text = std::string(i18n::Active().InputDraining);
    emit(std::move(e));
    return Error::New("runtime is draining after rebuild");
  }
  // Told on every way out, as a guarded turn's end tells it.
  struct completion {
    const Controller& c;
    ~completion() { event::RecordTurnCompletion(c.sink()); }
  } done{*this};
  preparedTurn t;
  t.promptText = std::string(input);
  t.rawInput = std::string(input);
  t.preparedImages = resolveTurnImages(*this, t.rawInput);
  return turnOrchestrator(*this).runOrchestratedTurn(ctx, t);
}

void Controller::SubmitUserTurn(std::string_view display, std::string_view input) {
  std::weak_ptr<Controller> weak = shared_from_this();
  RefResolver plain = [weak](const Context& ctx, std::string_view text) {
    auto c = weak.lock();
    return c ? c->Refs().ResolveRefs(ctx, text) : RefResolution{};
  };
  (void)runRefTurnWithResolver(std::string(input), std::string(input), std::string(display), std::move(plain));
}

void Controller::SubmitVedidaduRecovery(std::string_view display, std::string_view prompt) {
  std::weak_ptr<Controller> weak = shared_from_this();
  TurnFunc fn = [weak, d = std::string(display), p = std::string(prompt)](const Context& ctx) -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    // A held-back delivery keeps the evidence its checks already gathered.
    if (auto a = executorAgent(c->executor_)) (void)a->PrepareVedidaduRecovery();
    return turnOrchestrator(*c).runTurnLoopWithImageRefsRawDisplay(ctx, p, p, "", d);
  };
  (void)turns_.admitGuardedTurn(std::move(fn), false, true);
}

void Controller::SubmitInvocationDisplay(std::string_view display, std::string_view input,
                                         const std::vector<InboxInvocationRequest>& invocations) {
  if (invocations.empty()) {
    submission_.submit(input, display, "");
    return;
  }
  auto prepared = inbox_.prepareInvocationTurn(input, invocations);
  if (!prepared) {
    notice(event::Level::kInfo, prepared.error().Message());
    return;
  }
  std::weak_ptr<Controller> weak = shared_from_this();
  TurnFunc fn = [weak, p = std::move(*prepared), raw = std::string(input),
                 d = std::string(display)](const Context& ctx) -> Error {
    auto c = weak.lock();
    return c ? runPreparedInvocationTurn(*c, ctx, p, raw, d, {}) : Error();
  };
  (void)turns_.admitGuardedTurn(std::move(fn), false, true);
}

Result<std::string> Controller::RunSubagentProfile(const Context& parent, std::string_view name_in,
                                                   std::string_view task_in, bool read_only) {
  const std::string name = text::Trimmed(name_in);
  const std::string task = text::Trimmed(task_in);
  if (name.empty()) return Fail(Error::New("subagent name is required"));
  if (task.empty()) return Fail(Error::New("subagent task is required"));
  auto found = skill::ResolveSlashSkill(services_.Skills->Enabled(), name);
  if (!found) return Fail(Error::New(text::Sprintf("unknown or disabled subagent profile %q", name)));
  if (found->RunAs != "subagent") return Fail(Error::New(text::Sprintf("skill %q is not runAs=subagent", name)));
  SubagentSkillTurns* turns = subagentSkillTurnsOf(services_);
  const skill::Skill s = turns ? turns->PrepareSkill(*found) : *found;
  skill::SubagentRunner runner;
  if (turns) runner = read_only ? turns->ReadOnlySubagentRunner() : turns->SubagentRunner();
  if (!runner) return Fail(Error::New(text::Sprintf("subagent skill runner is unavailable for %q", name)));

  Context ctx = extension::ContextWithRuntimeOwner(parent, RuntimeOwner());
  maybeSessionStart(ctx);
  if (auto id = parentSessionID(); !id.empty()) {
    ctx = agent::WithParentSession(ctx, id);
    ctx = jobs::WithSession(ctx, id);
  }
  const turnImages images = resolveTurnImages(*this, task);
  ctx = agent::WithUserImages(ctx, images.user);
  ctx = withVisionRouting(agent::WithSubagentImageCandidates(ctx, images.candidates));
  {
    auto [response, reasoning] = displayLanguages();
    ctx = agent::WithResponseLanguagePreference(ctx, response);
    ctx = agent::WithReasoningLanguagePreference(ctx, reasoning);
  }
  ctx = agent::WithSubagentDepth(ctx, 0);
  skill::SubagentRunOptions options;
  options.HostInitiated = true;
  auto answer = runner(ctx, imageRoutingPrefix(*this, images) + task, s, options);
  if (!answer) return Fail(answer.error());
  return tool::GuardSubagentHostDecisionText(*answer);
}

agent::ContextMaintenanceSnapshot Controller::ContextMaintenanceSnapshot() const {
  auto a = executorAgent(executor_);
  return a ? a->ContextMgr().ContextMaintenanceSnapshot() : agent::ContextMaintenanceSnapshot{};
}

}  // namespace qm::control
