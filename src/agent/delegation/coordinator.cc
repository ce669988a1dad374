/*
 * Runs one turn of a planner and an executor that keep separate sessions. Run gets a routing
 * decision, has the planner produce an outcome through a tool-using agent or a single plain
 * stream, and passes it to deliverPlan, which executes it, asks for approval first, or records it
 * without running. When planning fails, the planner session is rolled back before the error
 * reaches Run. The executor's plan contract is cleared at the start of a turn and set just before
 * a planned run, so a plan cannot leak into a later turn.
 */
#include "agent/delegation/coordinator.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/context/context_state.h"
#include "agent/context/transient_blocks.h"
#include "agent/delegation/handoff.h"
#include "agent/submit_plan.h"
#include "provider/send.h"
#include "text/strings.h"
#include "tool/call_context.h"

namespace qm::agent {

namespace {

// Run passes this key along with the round limit, and it comes back as the key of the pause, so it
// shows up in the notice detail: "after 1 bounded tool-call rounds (planner research rounds)".
constexpr std::string_view kResearchKey = "planner research rounds";

// Drops the planner agent's own turn bounds and labels its events.
class plannerSinkImpl : public event::Sink {
 public:
  explicit plannerSinkImpl(event::SinkPtr inner) : inner_(std::move(inner)) {}
  void Emit(event::Event e) override {
    // Run has already emitted turn_started for the whole turn; the planner's own bounds would look
    // like a second turn inside it.
    if (e.Kind == event::Kind::kTurnStarted || e.Kind == event::Kind::kTurnDone) return;
    // A source that is already set is kept.
    if (e.Source.empty()) e.Source = "planner";
    inner_->Emit(std::move(e));
  }

 private:
  event::SinkPtr inner_;
};

int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

event::SinkPtr Coordinator::plannerSink(event::SinkPtr sink) {
  return std::make_shared<plannerSinkImpl>(sink ? std::move(sink) : event::NopSink());
}

std::string sessionSystemPrompt(const SessionPtr& session) {
  if (!session) return "";
  for (const auto& m : session->Snapshot()) {
    if (m.Role == "system") return m.Content;
  }
  return "";
}

std::string plannerResearchPauseDetail(const Error& err) {
  if (const auto* p = As<maxStepsPause>(err)) {
    return fmt::format("planner did not finalize after {} bounded tool-call rounds ({}) and one finalization round",
                       p->steps, p->key);
  }
  return "planner did not finalize after its bounded research and finalization rounds";
}

CoordinatorPtr newCoordinator(provider::ProviderPtr planner, SessionPtr planner_session,
                              std::shared_ptr<const provider::Pricing> planner_pricing,
                              std::shared_ptr<tool::Registry> planner_registry, AgentPtr executor, event::SinkPtr sink,
                              PlannerPolicy policy, double temperature, Options planner_options) {
  auto c = std::make_shared<Coordinator>();
  // From here on sink_ is non-null, which is why emit and Run use it without a check.
  c->sink_ = sink ? std::move(sink) : event::NopSink();
  c->plannerSess_ = planner_session ? std::move(planner_session) : std::make_shared<Session>();
  // Captured now so that ResetPlannerSession can restore the prompt whatever later happens to the
  // session.
  c->plannerSystem_ = sessionSystemPrompt(c->plannerSess_);
  c->plannerModelRef_ = std::string(text::TrimSpace(planner_options.ModelRef));
  // Without a registry plannerAgent_ stays null, and that null is what sends plan() down the
  // streaming path.
  if (planner_registry) {
    planner_options.Temperature = temperature;
    planner_options.Pricing = planner_pricing;
    planner_options.UsageSource = "planner";
    // The provider is copied here and moved into planner_ further down. Moving it first would give
    // the agent a null provider.
    c->plannerAgent_ = NewPlannerAgent(planner, planner_registry.get(), c->plannerSess_,
                                       Coordinator::plannerSink(c->sink_), std::move(planner_options));
  }
  if (executor) executor->SetExecutorHandoff(true);
  c->planner_ = std::move(planner);
  c->plannerPricing_ = std::move(planner_pricing);
  c->executor_ = std::move(executor);
  c->temperature_ = temperature;
  c->plannerPolicy_ = std::move(policy);
  return c;
}

// ---- Setters ----

void Coordinator::SetReasoningLanguage(std::string_view lang) {
  // Either side may be absent: the planner agent when there was no registry, the executor when
  // none was given. The setters below check both for the same reason.
  if (plannerAgent_) plannerAgent_->SetReasoningLanguage(lang);
  if (executor_) executor_->SetReasoningLanguage(lang);
}

void Coordinator::SetResponseLanguage(std::string_view lang) {
  if (plannerAgent_) plannerAgent_->SetResponseLanguage(lang);
  if (executor_) executor_->SetResponseLanguage(lang);
}

void Coordinator::SetPlanMode(bool on) {
  if (plannerAgent_) plannerAgent_->SetPlanMode(on);
  if (executor_) executor_->SetPlanMode(on);
}

void Coordinator::SetSandboxEscapeApprover(std::shared_ptr<sandbox::EscapeApprover> approver) {
  if (plannerAgent_) plannerAgent_->Services().SetSandboxEscape(approver);
  if (executor_) executor_->Services().SetSandboxEscape(approver);
}

void Coordinator::SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> approver) {
  if (plannerAgent_) plannerAgent_->Services().SetConfigWriteApprover(approver);
  if (executor_) executor_->Services().SetConfigWriteApprover(approver);
}

void Coordinator::SetAsker(std::shared_ptr<Asker> asker) {
  if (plannerAgent_) plannerAgent_->Services().SetAsker(asker);
  if (executor_) executor_->Services().SetAsker(asker);
}

void Coordinator::ResetPlannerSession() {
  // With no prompt captured at construction, one added to the session since then is still carried
  // over.
  std::string prompt = plannerSystem_.empty() ? sessionSystemPrompt(plannerSess_) : plannerSystem_;
  auto fresh = std::make_shared<Session>();
  if (!prompt.empty()) {
    provider::Message m;
    m.Role = "system";
    m.Content = prompt;
    fresh->Add(std::move(m));
  }
  // The field and the agent must hold the same session object, because planWithTools looks in
  // plannerSess_ for what the agent wrote.
  plannerSess_ = fresh;
  if (plannerAgent_) plannerAgent_->SetSession(fresh);
}

// ---- Events ----

void Coordinator::emit(event::Kind kind, std::string text, std::string detail, std::string source, event::Level level) {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  e.Detail = std::move(detail);
  e.Source = std::move(source);
  e.Level = level;
  sink_->Emit(std::move(e));
}

std::string Coordinator::executorName() const { return executor_ ? executor_->ProviderName() : ""; }

void Coordinator::emitExecutorPhase(std::string detail) {
  emit(event::Kind::kPhase, executorName() + " · executing", std::move(detail), "executor");
}

// ---- One turn ----

Error Coordinator::Run(const Context& ctx, std::string_view input) {
  sink_->Emit(event::Event{});  // turn_started, every other field empty
  if (!executor_) return Errorf("coordinator has no executor");
  // Drops the contract of the previous turn, so executor_only and the fallback paths below run
  // without one.
  executor_->SetPlanContract(std::nullopt);

  // Used as it stands when there is no policy: plan in full, then execute, with no research limit.
  PlannerDecision decision{std::string(kRoutePlanAndExecute), "full", "always_plan", 0};
  if (plannerPolicy_) {
    PlannerDecision asked = plannerPolicy_(ctx, input);
    // The policy's answer is normalized before use: executor_only asked with depth "full" comes
    // out with depth "none".
    decision = normalizePlannerDecision(asked.Route, asked.Depth, asked.Reason, asked.MaxResearchRounds);
  }
  std::string routeText =
      fmt::format("planner route={} depth={} reason={}", decision.Route, decision.Depth, decision.Reason);
  if (decision.Route == kRouteExecutorOnly) {
    emitExecutorPhase(routeText);
    // The executor gets the user's input unchanged here, with no handoff text.
    return executor_->Run(ctx, input);
  }
  emit(event::Kind::kPhase, (planner_ ? planner_->Name() : "") + " · planning", routeText, "planner");

  Context pctx = tool::WithoutGoalTurnRecorder(ctx);
  // The limit goes into pctx, which is for the planner alone; the executor later runs on ctx and
  // is not bound by it. Zero sets no limit, and the clamp to 1 << 30 keeps the narrowing to int in
  // range.
  if (decision.MaxResearchRounds > 0) {
    pctx =
        withRunStepLimit(pctx, static_cast<int>(std::min<int64_t>(decision.MaxResearchRounds, 1 << 30)), kResearchKey);
  }
  // For input "  add a greeting  " the planner reads "add a greeting", a blank line, and then the
  // block with its depth and route.
  std::string plannerInput = fmt::format("{}\n\n<planner-turn>\ndepth: {}\nroute: {}\n</planner-turn>",
                                         text::TrimSpace(input), decision.Depth, decision.Route);
  auto [outcome, err] = plan(pctx, plannerInput);
  // Delivery uses the original input, not plannerInput, so the planner-turn block does not reach
  // the executor by this way.
  if (!err) return deliverPlan(ctx, input, outcome, decision);

  // Checked before the fallbacks, since a cancelled turn must not go on to start the executor.
  if (ctx.Done()) return Wrap(err, "planner");
  if (isToolLoopPause(err)) {
    // The other routes promised a plan or an approval first, so running the executor directly
    // would break that promise.
    if (decision.Route != kRoutePlanAndExecute) {
      return Errorf("planner could not finalize within its research budget; no execution was started");
    }
    emit(event::Kind::kNotice,
         "Planner reached its research limit without a final plan; continuing this turn with the executor.",
         plannerResearchPauseDetail(err), "planner", event::Level::kWarn);
    emitExecutorPhase("");
    return executor_->Run(ctx, input);
  }
  if (decision.Route != kRoutePlanAndExecute) return Wrap(err, "planner");
  emit(event::Kind::kNotice, "Planner failed; continuing this turn with the executor only.",
       "planner failed; running the executor without a plan: " + err.Message(), "planner", event::Level::kWarn);
  emitExecutorPhase("");
  return executor_->Run(ctx, input);
}

std::pair<plannerOutcome, Error> Coordinator::plan(const Context& ctx, std::string_view input) {
  if (plannerAgent_) return planWithTools(ctx, input);
  return planFromStream(ctx, input);
}

std::pair<plannerOutcome, Error> Coordinator::planWithTools(const Context& ctx, std::string_view input) {
  SessionPtr sess = plannerSess_;
  auto before = sess->snapshotWithVersion();
  // Shared with the run through its context; what the planner submitted is read back from it after
  // the agent returns.
  auto submission = std::make_shared<PlanSubmission>();
  Error err = plannerAgent_->Run(withPlanSubmission(ctx, submission), input);
  if (err) {
    // An error wins over a submission: even if a plan was recorded before the failure, it is
    // discarded with the turn.
    rollbackPlannerTurn(before.messages, before.rewrite_version);
    return {{}, err};
  }
  // Tested before the plan, so a no-changes conclusion takes precedence if both were recorded.
  if (auto [reason, ok] = submission->NoChanges(); ok) {
    return {plannerOutcome{reason, std::nullopt, plannerExit::plannerExitNoChanges}, Error()};
  }
  if (auto [p, ok] = submission->Plan(); ok) {
    std::string rendered = plancontract::Render(p);
    // The rendered plan is shown here, and the same string travels in the outcome to the approver
    // and the handoff.
    emit(event::Kind::kText, rendered, "", "planner");
    return {plannerOutcome{rendered, std::move(p), plannerExit::plannerExitPlan}, Error()};
  }
  // Only this turn's messages, unless a fold rewrote the session meanwhile.
  auto now = sess->snapshotWithVersion();
  // With 5 messages before and 8 now, indices 7 down to 5 are searched. After a rewrite the old
  // count no longer marks where this turn began, so the floor drops to 0.
  size_t floor = now.rewrite_version == before.rewrite_version ? before.messages.size() : 0;
  for (size_t i = now.messages.size(); i > floor; --i) {
    const auto& m = now.messages[i - 1];
    if (m.Role == "assistant" && !text::TrimSpace(m.Content).empty()) {
      return {plannerOutcome{m.Content, std::nullopt, plannerExit::plannerExitProse}, Error()};
    }
  }
  rollbackPlannerTurn(before.messages, before.rewrite_version);
  return {{}, Errorf("planner finished without producing a plan")};
}

std::pair<plannerOutcome, Error> Coordinator::planFromStream(const Context& ctx0, std::string_view input) {
  SessionPtr sess = plannerSess_;
  // Taken before the request is added; the failure paths below put it back so that no unanswered
  // user message remains.
  auto snapshot = sess->Snapshot();
  provider::Message user;
  user.Role = "user";
  user.Content = std::string(input);
  // The raw form is stored only when it differs from what is sent.
  if (std::string raw = RawUserInput(ctx0, input); raw != input) user.RawContent = raw;
  sess->Add(std::move(user));

  // Kept apart from the cancellable context because finish reads the attempt count from it after
  // cancelling.
  Context counted = provider::WithRequestAttemptCounter(ctx0);
  auto [ctx, cancel] = WithCancel(counted);
  std::optional<provider::Usage> lastUsage;
  bool ended = false;
  auto finish = [&] {
    cancel();
    // Nothing is reported if no usage arrived, no attempt was counted and the stream did not
    // complete. A failed request that was attempted still yields a usage event.
    if (!lastUsage && provider::RequestAttemptCount(counted) <= 0 && !ended) return;
    auto usage = provider::UsageWithRequestAttemptCount(counted, lastUsage ? &*lastUsage : nullptr);
    event::Event e;
    e.Kind = event::Kind::kUsage;
    e.Source = "planner";
    e.UsageSource = "planner";
    e.ModelRef = plannerModelRef_;
    if (usage) e.Usage = std::make_shared<provider::Usage>(*usage);
    e.Pricing = plannerPricing_;
    sink_->Emit(std::move(e));
  };

  provider::Request req;
  for (auto& m : sess->Snapshot()) {
    // Local-only messages stay in the session but are not sent to the provider.
    if (!m.LocalOnly) req.Messages.push_back(std::move(m));
  }
  // Zero means the request carries no temperature, not a temperature of zero.
  if (temperature_ != 0) req.Temperature = temperature_;
  if (!planner_) {
    sess->Replace(snapshot);
    return {{}, Errorf("planner has no provider")};
  }
  auto stream = planner_->Stream(ctx, req);
  if (!stream) {
    sess->Replace(snapshot);
    finish();
    return {{}, stream.error()};
  }
  std::string answer;
  while (true) {
    auto got = (*stream)->Receive(ctx);
    if (!got) {
      // A closed channel is the normal end of the answer; another status without a value is a
      // failure.
      if (got.status == ChanStatus::kClosed) break;
      sess->Replace(snapshot);
      finish();
      // The context's own error is preferred, so a cancellation is reported as such.
      return {{}, ctx.Err() ? ctx.Err() : Errorf("planner stream ended")};
    }
    provider::Chunk& c = *got.value;
    if (c.Type == provider::ChunkText) {
      answer += c.Text;
      // Text is shown as it arrives, which is why deliverPlan does not emit a prose plan again.
      emit(event::Kind::kText, c.Text, "", "planner");
    } else if (c.Type == provider::ChunkUsage) {
      // A later usage chunk replaces the earlier one; they are not summed.
      if (c.Usage) lastUsage = c.Usage;
    } else if (c.Type == provider::ChunkError) {
      sess->Replace(snapshot);
      finish();
      return {{}, c.Err ? c.Err : Errorf("planner stream failed")};
    }
  }
  // Makes finish send its event even when the provider gave no usage.
  ended = true;
  provider::Message a;
  a.Role = "assistant";
  a.Content = answer;
  sess->Add(std::move(a));
  finish();
  return {plannerOutcome{answer, std::nullopt, plannerExit::plannerExitProse}, Error()};
}

// ---- Delivering the plan ----

Error Coordinator::deliverPlan(const Context& ctx, std::string_view input, const plannerOutcome& outcome,
                               const PlannerDecision& decision) {
  // Comes before the route checks, so a no-changes result neither asks for approval nor starts the
  // executor on whichever route.
  if (outcome.exit == plannerExit::plannerExitNoChanges) {
    persistExecutorNoOp(ctx, input, outcome.text);
    emit(event::Kind::kText, DisplayAssistantText(outcome.text), "", "planner");
    return Error();
  }
  // Precedes the approval test: plan_only ends here even if the plan itself requires approval.
  if (decision.Route == kRoutePlanOnly) {
    persistExecutorNoOp(
        ctx, input,
        outcome.text + "\n\n(The user explicitly requested a plan without execution; no action was started.)");
    emit(event::Kind::kNotice, "Plan ready; the request explicitly excluded execution.", "", "planner");
    return Error();
  }
  // A submitted plan can demand approval by itself, which turns a plan_and_execute turn into one
  // that asks first.
  bool wantsApproval = decision.Route == kRoutePlanForApproval ||
                       (outcome.exit == plannerExit::plannerExitPlan && outcome.plan && outcome.plan->RequiresApproval);
  if (!wantsApproval) return execute(ctx, input, outcome, decision);

  if (!approver_) {
    persistExecutorNoOp(ctx, input,
                        outcome.text +
                            "\n\n(The user requested planning before execution; no action was started without host "
                            "approval.)");
    emit(event::Kind::kNotice, "Plan ready; execution was not started without approval.", "", "planner");
    return Error();
  }
  bool approved = false;
  Error err = approver_->RunWithPlannerApproval(ctx, outcome.text, [&](const Context& actx) {
    // A declined plan and a successful run both return an empty error; this flag tells them apart.
    approved = true;
    return execute(actx, input, outcome, decision);
  });
  // The no-op record below is for a plain decline. After a run the executor's turn has taken
  // place, and on an error or cancellation nothing was decided.
  if (err || approved || ctx.Done()) return err;
  persistExecutorNoOp(ctx, input,
                      outcome.text + "\n\n(The user did not approve this plan; execution was not started.)");
  emit(event::Kind::kNotice, "Plan not approved; nothing was executed. Reply to continue.", "", "planner");
  return Error();
}

Error Coordinator::execute(const Context& ctx, std::string_view input, const plannerOutcome& outcome,
                           const PlannerDecision& decision) {
  // Must precede Run so that the contract is in force for this turn. Prose outcomes have no plan
  // and leave it cleared.
  if (outcome.exit == plannerExit::plannerExitPlan && outcome.plan) executor_->SetPlanContract(*outcome.plan);
  emitExecutorPhase("");
  // Held in a local so that the pointer passed below stays valid while the handoff is formatted.
  auto tools = executor_->Tools();
  std::string handoff =
      formatHandoffWithDecision(input, outcome.text, executorToolHandoffContext(tools.get()), decision.Depth);
  return executor_->Run(ctx, handoff);
}

// Appends a request and answer pair to the executor's session without calling a model, so its next
// turn knows what was asked and why nothing ran.
void Coordinator::persistExecutorNoOp(const Context& ctx, std::string_view input, std::string_view text) {
  if (!executor_) return;
  SessionPtr s = executor_->Session();
  if (!s) return;
  provider::Message user;
  user.Role = "user";
  user.Content = executor_->withTurnPreferences(input);
  if (std::string raw = RawUserInput(ctx, user.Content); raw != user.Content) user.RawContent = raw;
  // The request stays whole in the executor's history, pictures included.
  user.Images = UserImages(ctx);
  user.CreatedAt = unixMillisNow();
  s->Add(std::move(user));
  provider::Message answer;
  answer.Role = "assistant";
  answer.Content = std::string(text);
  s->Add(std::move(answer));
}

void Coordinator::rollbackPlannerTurn(const std::vector<provider::Message>& snapshot, int64_t version) {
  SessionPtr sess = plannerSess_;
  // Same version means no rewrite since the snapshot, so restoring it removes just this turn.
  if (sess->RewriteVersion() == version) {
    sess->Replace(snapshot);
    return;
  }
  // After a rewrite the old snapshot would undo the fold, so only the loose tail is trimmed.
  std::vector<provider::Message> messages = sess->Snapshot();
  while (!messages.empty()) {
    const auto& m = messages.back();
    // Drops trailing assistant messages that are blank or carry tool calls, and user messages
    // other than a compaction summary. The first message of another kind, such as a tool result,
    // stops the trimming.
    bool drop = (m.Role == "assistant" && (!m.ToolCalls.empty() || text::TrimSpace(m.Content).empty())) ||
                (m.Role == "user" && !isCompactionSummary(m));
    if (!drop) break;
    messages.pop_back();
  }
  sess->Replace(std::move(messages));
}

}  // namespace qm::agent
