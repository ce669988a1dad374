// The turn loop: one user turn from its input to a final answer, a step at
// a time, each step one model response and then a tool round or the final
// handling; and the usage event of every model call.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "agent/recovery_block.h"
#include "agent/steer_text.h"
#include "agent/context/transient_blocks.h"
#include "jobs/jobs.h"
#include "text/strings.h"
#include "turntext/handoff_task.h"

namespace qm::agent {

namespace {

// Wall-clock time from the replaceable default clock, used to stamp messages. Durations in Run use
// the steady clock instead, which cannot jump when the system time is changed.
int64_t nowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(DefaultClock().Now().time_since_epoch()).count();
}

// The composed text already ends with a policy block; a quoted one inside
// the user's text does not count.
bool endsWithPolicyBlock(std::string_view text) {
  // Text that is empty or all whitespace gives npos, which becomes an empty view and so the answer
  // false.
  size_t end = text.find_last_not_of(" \t\r\n");
  std::string_view t = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  // The opening tag is matched without its closing bracket, so a tag carrying attributes is found
  // too.
  return t.ends_with("</execution-policy>") && t.find("<execution-policy") != std::string_view::npos;
}

// An empty result means the reason needs no warning, and emitFinishReasonNotice then emits
// nothing.
std::string_view finishReasonNotice(std::string_view reason) {
  if (reason == "length") return "response truncated: hit max output tokens";
  if (reason == "content_filter") return "response blocked by content filter";
  if (reason == "repetition_truncation") return "response truncated: model repetition detected";
  if (reason == "client_reasoning_limit") return "response stopped: hit the client reasoning safety limit";
  return "";
}

// Sent once to an executor that answered a handoff without using a tool.
constexpr std::string_view kExecutorHandoffNudge =
    "You are already in the executor phase. The planner's read-only limitations do not apply to you. The full tool "
    "schema of this request is still attached to you. Do not invent that MCP servers or tools are unavailable; only "
    "report an unavailable tool after a real tool call or host error proves it. Do not answer as the planner, and do "
    "not ask how to trigger the executor. Use your tools now to carry out the task. When a choice belongs to the "
    "user, ask it through the ask tool with concrete options and wait for its result — do not ask in prose, and do "
    "not claim the user answered unless an actual ask tool result or a new user message says so. If a specific "
    "permission or workspace blocker stops you, name it and ask for the needed approval or path.";

// The message of one call's result in the round's results.
provider::Message toolResultMessage(const provider::ToolCall& c, const toolBatchResult& results, size_t i) {
  // The vectors in results run parallel to the round's calls, so i must be the index of c in that
  // round and within the bounds of outcomes, texts, images and executions alike.
  const auto& out = results.outcomes[i];
  provider::Message m;
  m.Role = "tool";
  m.Content = results.texts[i];
  // The raw output is kept only when it differs from the text the model gets, so an unchanged
  // result is not stored twice.
  if (!out.rawOutput.empty() && out.rawOutput != m.Content) m.RawContent = out.rawOutput;
  m.Images = results.images[i];
  m.ToolCallID = c.ID;
  m.Name = c.Name;
  if (const auto& x = results.executions[i]) {
    provider::ToolExecution te;
    te.Kind = x->Kind;
    te.Shell = x->Shell;
    te.ShellVersion = x->ShellVersion;
    te.Platform = x->Platform;
    te.SupportsAndAnd = x->SupportsAndAnd;
    te.State = x->State;
    te.FailurePhase = x->FailurePhase;
    te.ExitCode = x->ExitCode;
    te.OutputTail = x->OutputTail;
    te.MutationRisk = x->MutationRisk;
    te.Verification = x->Verification;
    te.DurationMs = x->DurationMs;
    m.ToolExecution = std::move(te);
  }
  return m;
}

}  // namespace

// Usage is reported when either tokens or requests were counted: 0 tokens with 1 request still
// gives an event, while null usage or 0 and 0 gives none. Both the failed and the successful path
// of runToolLoop come through here.
void Agent::emitTurnUsage(const OptUsage& usage, const event::CacheDiagnostics& diag, std::string_view attempt_id) {
  if (!usage || (usage->TotalTokens <= 0 && usage->RequestCount <= 0)) return;
  // This only fills a gap: a usage the window already holds is left alone, and one without prompt
  // tokens is not stored.
  if (!context_.Window().outputState().lastUsage() && usage->PromptTokens > 0)
    context_.Window().storeLatestRequestUsage(usage);
  event::Event e;
  e.Kind = event::Kind::kUsage;
  e.ModelRef = modelRef_;
  // The event gets its own immutable copy, so a later change to the caller's usage cannot alter
  // what a receiver reads.
  e.Usage = std::make_shared<const provider::Usage>(*usage);
  e.Pricing = pricing_;
  e.UsageSource = usageSource_;
  e.AttemptID = std::string(attempt_id);
  e.CacheDiagnostics = std::make_shared<const event::CacheDiagnostics>(diag);
  e.SessionHit = cacheHit_.load();
  e.SessionMiss = cacheMiss_.load();
  emitEvent(std::move(e));
}

void Agent::emitFinishReasonNotice(const OptUsage& usage) {
  if (!usage) return;
  std::string_view notice = finishReasonNotice(usage->FinishReason);
  if (notice.empty()) return;
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarn;
  e.Text = std::string(notice);
  emitEvent(std::move(e));
}

// An executor handed a plan that names files or checks to work with is nudged
// once when it answers without using a tool.
bool Agent::shouldNudgeExecutorHandoff() const {
  auto plan = planContractSnapshot();
  if (!plan) return false;
  for (const auto& s : plan->Steps) {
    // One step with one such entry is enough; a plan whose steps name no files and no checks never
    // triggers the nudge.
    if (!s.VerifiedFiles.empty() || !s.CandidateFiles.empty() || !s.Verification.empty()) return true;
  }
  return false;
}

// Runs one turn: marks the run as begun, opens the steer queue, lets an extension refuse, then has
// beginRunTurn build the turn state and the user message before runToolLoop takes over. The step
// limits are set after beginRunTurn because that call replaces turn_ as a whole.
Error Agent::Run(const Context& ctx, std::string_view input) {
  runSeq_.fetch_add(1);
  const auto started = std::chrono::steady_clock::now();
  auto work_ms = [started]() -> int64_t {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // A run shorter than one millisecond reports 1, so a measured duration is never zero.
    return ms <= 0 ? 1 : ms;
  };
  workspacelease::BeginRun(workspaceLease_.get());
  // Cleans up on every way out, a refusal by the extension included. Leftover steers are flushed
  // while the workspace lease still counts the run as active, so EndRun stays last.
  struct onExit {
    Agent& a;
    ~onExit() {
      a.activeTurnCreatedAt_.store(0);
      a.flushSteerQueue();
      workspacelease::EndRun(a.workspaceLease_.get());
    }
  } on_exit{*this};
  steer_.open();
  struct commitEvidence {
    Agent& a;
    const Error* err = nullptr;
    // The leased evidence of finished jobs is settled only when the run ends well;
    // otherwise the next run leases it again.
    ~commitEvidence() {
      if (!err || *err || !a.ledger_ || !a.jobs_) return;
      for (const auto& l : a.ledger_->BackgroundLeases()) a.jobs_->CommitEvidenceForSession(l.Session, l.JobID);
    }
  } commit{*this};
  // An extension may refuse the turn before anything of it begins.
  if (Error err = interceptAgentStart(ctx)) return err;
  beginRunTurn(ctx, input);
  turn_.budget.started = std::chrono::steady_clock::now();
  // A limit bound to the context replaces the agent's own setting and is marked as host-owned.
  // handleFinalResponse reads that mark to decide whether an answer given in the grace round may
  // stand.
  if (auto [steps, key, bound] = runStepLimitFromContext(ctx); bound) {
    turn_.runMaxSteps = steps;
    turn_.runMaxStepsKey = key;
    turn_.runLimitHostOwned = true;
  } else {
    turn_.runMaxSteps = maxSteps_;
    turn_.runMaxStepsKey = maxStepsKey_;
    turn_.runLimitHostOwned = false;
  }
  // The lambda holds the start time by value, so it stays valid inside turn_ after this function
  // returns.
  turn_.workDurationMs = work_ms;
  Error err = runToolLoop(ctx);
  commit.err = &err;
  updateVedidaduCheckpoint(err);
  return err;
}

// Builds the turn state and the one user message that opens the turn. The text grows in a fixed
// order: a recovery block for an interrupted turn in front, then the language and other turn
// preferences, then the execution policy at the end unless the text already closes with one.
void Agent::beginRunTurn(const Context& ctx, std::string_view input) {
  std::string raw = RawUserInput(ctx, input);
  // The reset must come first, since the lines below and later steps write into turn_ and would
  // lose their values.
  turn_ = turnRuntime{};
  beginTurnTask(ctx, raw);
  // A policy carried by the context takes precedence over one derived from the preset and plan
  // mode.
  if (auto p = taskpolicy::FromContext(ctx)) {
    turn_.policy = *p;
  } else {
    turn_.policy = taskpolicy::Derive(AgentPreset(), planMode_.load());
  }
  turn_.policySet = true;
  vedidaduProfile_ = turn_.policy.Preset.Value() == agentpreset::kVedidadu;

  SessionPtr s = Session();
  std::string text(input);
  if (s) {
    // The snapshot is taken before this turn's message is added, so it shows only what earlier
    // turns left behind.
    auto pending = pendingInterruptedRecovery(s->Snapshot());
    if (pending) text = interruptedRecoveryBlock(&*pending) + "\n\n" + text;
  }
  emitEvent(event::Event{});  // turn_started, every field empty
  emitTurnPhase(event::kTurnPhaseWorking);

  std::string composed = withTurnPreferences(text);
  if (!endsWithPolicyBlock(composed)) {
    composed = std::string(text::TrimSpace(composed)) + "\n\n" + taskpolicy::ExecutionPolicyBlock(turn_.policy);
  }
  int64_t created = nowUnixMillis();
  // The same timestamp goes into the message below, so the active turn can be matched with its
  // user message; Run's exit guard sets it back to 0.
  activeTurnCreatedAt_.store(created);
  if (s) {
    provider::Message m;
    m.Role = "user";
    m.Content = composed;
    // Keeps the user's words apart from the composed content, which also carries the injected
    // blocks.
    m.RawContent = raw.empty() ? turn_.turnInput : raw;
    m.Images = UserImages(ctx);
    m.CreatedAt = created;
    s->Add(std::move(m));
  }
  // Needs both the executor role and the marker in the text. The search must precede the move on
  // the next line, which empties composed.
  turn_.executorHandoff = executorHandoffRole_.load() && composed.find(turntext::kHandoffMarker) != std::string::npos;
  turn_.input = std::move(composed);
}

// Collects the tools that exist but are not offered in the current context. A name that resolves
// to nothing or to several candidates is skipped, as is a tool without the contextual capability.
// Names are the resolved ones, each listed once in order of first call.
std::vector<std::string> Agent::unavailableContextualToolCalls(const Context& ctx,
                                                               const std::vector<provider::ToolCall>& calls) {
  std::vector<std::string> out;
  if (calls.empty() || !tools_) return out;
  for (const auto& c : calls) {
    auto r = tools_->ResolveCall(c.Name);
    if (!r.Tool || !r.Candidates.empty()) continue;
    auto* contextual = tool::Capability<tool::ContextualTool>(r.Tool);
    if (!contextual || contextual->ProviderVisible(ctx)) continue;
    if (std::find(out.begin(), out.end(), r.Name) == out.end()) out.push_back(r.Name);
  }
  return out;
}

// Each pass takes at most one steer, calls the model once through the recovery wrapper, stores the
// assistant message and hands it to handleToolRound or handleFinalResponse. Those two decide
// whether another pass follows; a model error or the step limit also ends the loop.
Error Agent::runToolLoop(const Context& ctx) {
  for (int step = 0;; ++step) {
    // Steps count from 0, so a limit of 3 lets steps 0, 1 and 2 run and pauses at step 3. A limit
    // of 0 means none, and a grace round is let past the check.
    if (turn_.runMaxSteps > 0 && step >= turn_.runMaxSteps && !turn_.graceRound) return gracePause();
    SessionPtr s = Session();
    // Steer: at most one per step.
    if (auto entry = steer_.take()) {
      std::string body = entry->text;
      bool ok = true;
      // A steer may carry a loader in place of its text, and the body is fetched only now, when it
      // is about to be used.
      if (entry->load) {
        auto loaded = entry->load();
        ok = static_cast<bool>(loaded);
        if (ok) body = *loaded;
      }
      if (ok) {
        std::string wrapper(entry->host ? kHostNoticeWrapper : kUserSteerWrapper);
        provider::Message m;
        m.Role = "user";
        // The model sees the wrapper, which tells a host notice from a user's steer, while the
        // event below carries the bare body for display.
        m.Content = withTurnPreferences(wrapper + "\n" + body);
        if (s) s->Add(std::move(m));
        event::Event e;
        e.Kind = event::Kind::kSteer;
        e.Text = body;
        e.ItemID = entry->itemID;
        emitEvent(std::move(e));
      } else if (!entry->itemID.empty()) {
        RecordUnappliedSteer("(body load failed)", {entry->itemID});
      }
    }
    context_.Window().appendContextBudgetNotice();

    std::vector<provider::ToolSchema> schemas =
        tools_ ? tools_->Schemas(exec_.withAgentContext(ctx)) : std::vector<provider::ToolSchema>{};
    PrefixShape shape = capturePrefixShape(schemas);
    // The first call has no predecessor and is compared with itself, so its diagnostics show no
    // change of shape.
    PrefixShape previous = lastPrefixShape_ ? *lastPrefixShape_ : shape;
    std::vector<std::string> reasons = s ? s->DrainContentRewriteReasons() : std::vector<std::string>{};

    samplingResult r = streamWithSamplingRecovery(ctx, step + 1);
    observeRunBudget(r.usage);
    event::CacheDiagnostics diag = CompareShape(previous, shape, r.usage ? &*r.usage : nullptr, reasons);
    // Usage is reported even for a failed call, and the partial output is recorded as interrupted.
    // lastPrefixShape_ keeps its old value, so the next comparison is made against the last call
    // that succeeded.
    if (r.err) {
      emitTurnUsage(r.usage, diag, r.attemptID);
      emitFinishReasonNotice(r.usage);
      recordInterruptedDisplay(r.text, r.reasoning, r.partialToolCalls, true, turn_.workDurationMs());
      return r.err;
    }
    lastPrefixShape_ = shape;

    // Done before the message is built, so the stored calls and those run by handleToolRound are
    // the same.
    r.toolCalls = exec_.withPreviewFileDiffs(ctx, r.toolCalls);
    provider::Message m;
    m.Role = "assistant";
    m.Content = r.text;
    m.ReasoningContent = r.reasoning;
    m.ReasoningID = r.reasoningID;
    m.ReasoningStatus = r.reasoningStatus;
    m.ReasoningSignature = r.reasoningSignature;
    m.ToolCalls = r.toolCalls;
    m.ResponsesItems = r.responsesItems;
    m.WorkDurationMs = turn_.workDurationMs();
    // The assistant message with its calls must enter the session before the tool results that
    // answer them.
    if (s) s->Add(std::move(m));
    // Shown only once the session holds it: what the stream showed complete
    // is what a save finds.
    if (r.shown) emitEvent(std::move(*r.shown));
    emitTurnUsage(r.usage, diag, r.attemptID);
    emitFinishReasonNotice(r.usage);

    // The first value says whether to go on. When it is false the error is returned as it is, and
    // an empty one means the turn ended well.
    auto [cont, err] = r.toolCalls.empty() ? handleFinalResponse(ctx, r) : handleToolRound(ctx, step, r);
    if (!cont) return err;
  }
}

// Runs the calls of one response and records their results. Calls to tools unavailable in this
// context get one repair instruction per turn; if they come again, the whole round is refused
// without running anything.
std::pair<bool, Error> Agent::handleToolRound(const Context& ctx, int step, const samplingResult& r) {
  if (auto [pause, stopped] = stopUnexecutedBoundaryCalls(r.toolCalls); stopped) return {false, pause};
  // Any tool round clears the count of blank answers, so the limit of three in handleFinalResponse
  // applies to blanks in a row: blank, blank, tool round, blank stands at 1.
  turn_.emptyFinalBlocks = 0;
  turn_.usedAnyTool = true;
  SessionPtr s = Session();
  auto add = [&](provider::Message m) {
    if (s) s->Add(std::move(m));
  };
  std::vector<std::string> unavailable = unavailableContextualToolCalls(ctx, r.toolCalls);
  if (!unavailable.empty() && turn_.contextToolRepairs > 0) {
    std::string names = text::Join(unavailable, ", ");
    // Every call gets a blocked result, the available ones included, because each call in the
    // assistant message needs an answer with its ID.
    for (const auto& c : r.toolCalls) {
      provider::Message m;
      m.Role = "tool";
      m.Content = "blocked: context-unavailable tools were called again after the repair instruction: " + names;
      m.ToolCallID = c.ID;
      m.Name = c.Name;
      add(std::move(m));
    }
    // Without visible text there is nothing to fall back on, so the turn fails; with it, the text
    // is judged as the final answer.
    if (text::TrimSpace(r.text).empty()) {
      if (unavailable.size() == 1 && unavailable[0] == "update_goal") {
        return {false, Error::New("model repeatedly called update_goal outside Goal mode without a visible answer")};
      }
      return {false, Errorf("model repeatedly called context-unavailable tools without a visible answer: {}", names)};
    }
    return handleFinalResponse(ctx, r);
  }

  // The results join the session before their cards are shown.
  auto record = [&](const toolBatchResult& results) {
    // Bounded by both lengths, so a batch that returns fewer texts than there were calls is not
    // read past its end.
    for (size_t i = 0; i < r.toolCalls.size() && i < results.texts.size(); ++i) {
      add(toolResultMessage(r.toolCalls[i], results, i));
    }
  };
  (void)exec_.executeBatch(ctx, r.toolCalls, record);
  // Cancellation is checked after the batch, and it ends the turn before a repair message or a
  // limit check can add to it.
  if (ctx.Done()) {
    recordInterruptedDisplay("", "", {}, true, turn_.workDurationMs());
    return {false, ctx.Err()};
  }
  if (!unavailable.empty()) {
    // Visible text beside an unavailable call is taken as the answer, so no repair is spent on it.
    if (!text::TrimSpace(r.text).empty()) return handleFinalResponse(ctx, r);
    // The count lasts for the whole turn, which is what makes a second offence take the blocking
    // branch above.
    ++turn_.contextToolRepairs;
    provider::Message m;
    m.Role = "user";
    m.Content = withTurnPreferences(fmt::format(
        "The following tools are unavailable in the current workflow phase: {}. Do not call them again. Respond to "
        "the user's request with visible answer text now; call a different tool only if it is still needed to "
        "complete the request.",
        text::Join(unavailable, ", ")));
    add(std::move(m));
  }
  checkRunLimits(ctx, step);
  return {true, Error()};
}

// Judges a response as the turn's answer, in this order: grace round, readiness, visible text,
// executor nudge, waiting steer. Returning true sends the loop round again, usually after a user
// message that tells the model what to do.
std::pair<bool, Error> Agent::handleFinalResponse(const Context& /*ctx*/, const samplingResult& r) {
  finalReadinessCheck check = readiness_.finalReadinessCheckFor();
  const bool blank = text::TrimSpace(r.text).empty();
  // In the grace round only a host-owned step limit lets a ready, visible answer stand.
  if (turn_.graceRound &&
      (!check.reason.empty() || blank || turn_.cause.kind == "task_budget" || !turn_.runLimitHostOwned)) {
    return {false, gracePause()};
  }
  // An unmet readiness check ends the turn with an error instead of asking again, and it comes
  // before the blank test, so a blank answer that is also not ready fails here.
  if (!check.reason.empty()) {
    event::RecordReadinessAudit(services_.sink().get(), check.audit("errored", false));
    pending_.vedidaduRecovery = true;
    emitTurnShadows(turn_.turnInput, true);
    return {false, NewFinalReadinessError({1, check.reason, check.missingIDs(), check.progressSignature()})};
  }
  reportReviewWarnings();
  // A blank answer passes only if no visible final is required and the provider's reasoning-only
  // finish is honoured.
  if (text::TrimSpace(r.text).empty() &&
      (requireVisibleFinal_ || !reasoningOnlyFinishHonoured(prov_.get(), r.usage, r.reasoning))) {
    ++turn_.emptyFinalBlocks;
    // The first and second blank answers each ask again; the third gives up, which keeps a silent
    // model from looping forever.
    if (turn_.emptyFinalBlocks >= 3) {
      return {false, Errorf("model finished without a visible final answer {} times", turn_.emptyFinalBlocks)};
    }
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Code = "empty_final";
    e.Text = "No visible answer was produced; asking the assistant to respond again.";
    e.Detail = emptyFinalNoticeDetail(prov_ ? prov_->Name() : "", r.usage, static_cast<int64_t>(r.reasoning.size()));
    emitEvent(std::move(e));
    provider::Message m;
    m.Role = "user";
    m.Content = withTurnPreferences(
        "The previous assistant response finished without any visible answer text. Continue the same task now and "
        "provide a concise visible answer to the user. Do not send reasoning only.");
    if (SessionPtr s = Session()) s->Add(std::move(m));
    return {true, Error()};
  }
  // The counter limits this to one nudge per turn, and a single earlier tool round rules it out. A
  // second answer without tools is therefore accepted.
  if (turn_.executorHandoff && !turn_.usedAnyTool && turn_.handoffNudges == 0 && shouldNudgeExecutorHandoff()) {
    ++turn_.handoffNudges;
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Code = "executor_handoff";
    e.Text = "The assistant answered before taking action; asking it to use the required tools.";
    e.Detail = "executor answered without taking any action; nudging it to use its tools";
    emitEvent(std::move(e));
    provider::Message m;
    m.Role = "user";
    m.Content = withTurnPreferences(kExecutorHandoffNudge);
    if (SessionPtr s = Session()) s->Add(std::move(m));
    return {true, Error()};
  }
  if (check.applied)
    event::RecordReadinessAudit(services_.sink().get(), check.audit("allowed", turn_.readinessRecovered));
  emitTurnShadows(turn_.turnInput, false);
  // A steer that arrived while the answer was judged keeps the turn going.
  if (steer_.closeIfIdle()) return {false, Error()};
  return {true, Error()};
}

}  // namespace qm::agent
