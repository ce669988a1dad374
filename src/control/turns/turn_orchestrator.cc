/*
 * Takes one conversation turn from a request to its settled record and decides whether further
 * turns must follow it. Requests become a prepared turn, which goes through the goal loop into a
 * single orchestrated turn: compose the text, let extensions and hooks stop it, run the model,
 * clean up after a failure, then settle the in-flight marker. The message count taken before the
 * runner adds anything is the shared reference point; display records, edit marks, the marker and
 * the clean-up after a cancel all work from it. Work started by a user is first admitted through
 * the turn runner's gate, which writes the input to disk before the turn function can run.
 */
#include "control/turns/turn_orchestrator.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "agent/call_context.h"
#include "agent/context/transient_blocks.h"
#include "control/approvals/approval_centre.h"
#include "control/settings/agent_settings.h"
#include "control/checkpoints/checkpoint_keeper.h"
#include "control/commands/command_catalog.h"
#include "control/state/executor.h"
#include "control/services/extension_control.h"
#include "control/goals/goal_control.h"
#include "control/turns/image_turn.h"
#include "control/inbox/inbox_control.h"
#include "control/inflight/inflight.h"
#include "control/refs/references.h"
#include "control/state/session_core.h"
#include "control/session/session_lifecycle.h"
#include "control/turns/skill_turn.h"
#include "control/turns/turn_helpers.h"
#include "control/turns/turn_runner.h"
#include "agent/readiness.h"
#include "evidence/serial_todo.h"
#include "extension/runtime.h"
#include "fileutil/filesync.h"
#include "hook/runner.h"
#include "i18n/messages.h"
#include "jobs/jobs.h"
#include "log/log.h"
#include "text/strings.h"

namespace qm::control {
namespace {

// Runs the registered finishers last first when the turn returns.
struct finisherStack {
  std::vector<std::function<void()>> list;
  // The reverse order lets a later registration be undone before an earlier one. A destructor is
  // noexcept by default, so a finisher that throws would end the process.
  ~finisherStack() {
    for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
  }
};

}  // namespace

// The executor and the runner may be null: the methods here test for them and answer with empty
// text, a count of 0 or a "no runner" error. The automatic start's hold has no such fallback, so
// construction fails without it.
turnOrchestrator::turnOrchestrator(TurnOrchestratorParts p)
    : core_(p.Core),
      turns_(p.Turns),
      goals_(p.Goals),
      approvals_(p.Approvals),
      agentSettings_(p.AgentSettings),
      inFlight_(p.InFlight),
      checkpoints_(p.Checkpoints),
      lifecycle_(p.Lifecycle),
      catalog_(p.Catalog),
      extensions_(p.Extensions),
      refs_(p.Refs),
      images_(p.Images),
      executor_(std::move(p.Executor)),
      runner_(std::move(p.Runner)),
      autoStart_(std::move(p.AutoStart)) {
  // Tests the member, since p.AutoStart has been moved from by now.
  if (!autoStart_) throw std::invalid_argument("the turn orchestrator needs the automatic start's hold");
}

// Walks a snapshot of the history from its end and skips blank assistant messages, such as one
// with no text of its own. The search does not stop at the start of the current turn, so the text
// can come from an earlier one.
std::string turnOrchestrator::lastAssistantText() const {
  if (!executor_) return {};
  auto session = executor_->Session();
  if (!session) return {};
  auto history = session->Snapshot();
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->Role == "assistant" && !text::TrimSpace(it->Content).empty()) return it->Content;
  return {};
}

// Doubles as the index at which the next message will land, which is why callers take it before a
// run and pass it on as the turn's start.
int64_t turnOrchestrator::messageCount() const {
  if (!executor_) return 0;
  auto session = executor_->Session();
  return session ? static_cast<int64_t>(session->Len()) : 0;
}

void turnOrchestrator::stopGoal() { goals_.Stop("stopped"); }

void turnOrchestrator::notice(event::Level level, std::string text) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = level;
  e.Text = std::move(text);
  core_.emit(std::move(e));
}

void turnOrchestrator::noticeWithDetail(std::string text, std::string detail) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::move(text);
  e.Detail = std::move(detail);
  core_.emit(std::move(e));
}

void turnOrchestrator::beginCheckpoint(const Context& ctx, std::string_view prompt) {
  if (!executor_ || !executor_->Session()) return;
  checkpoints_.open(ctx, prompt);
  lifecycle_.generations().recordMessageSent(checkpoints_.revision());
}

// As looks for the typed error, so any other error gives nullopt, as does no error at all. The
// gate's finish step uses the same test to mark its turn-done event, so both agree on what counts
// as a readiness failure.
std::optional<readinessFailure> finalReadinessOf(const Error& err) {
  if (!err) return std::nullopt;
  const auto* p = As<agent::FinalReadinessError>(err);
  if (!p) return std::nullopt;
  return readinessFailure{p->Attempts, p->Reason, p->Missing, p->Signature};
}

// True for errors that the goal loop may carry on from: a readiness failure, or one that the goal
// rules turn into a pause. Other errors end the loop at once.
bool goalTurnErrorAbsorbable(const Error& err) {
  if (!err) return false;
  if (finalReadinessOf(err)) return true;
  return goalPauseFromRunError(err).paused;
}

namespace {
const ContextKey<std::string> routeTextKey{"control.route_text"};
}  // namespace

Context withRouteText(const Context& ctx, std::string words) {
  return WithValue(ctx, routeTextKey, std::move(words));
}

// Null means that no route words were set, while a pointer to blank text means they were set to
// nothing. runTurnSteps treats the two differently.
const std::string* routeTextOf(const Context& ctx) { return ctx.Value(routeTextKey); }

Error turnOrchestrator::Run(const Context& parent, const TurnRequest& req) { return run(parent, req, {}); }

// Resolves references and images first, then picks the loop. The admitted marker travels inside
// the prepared turn, and both loops hand that turn to runOrchestratedTurn, which settles it.
Error turnOrchestrator::run(const Context& parent, const TurnRequest& req, const store::InFlightTurnMeta& admitted) {
  const Context ctx = req.format.empty() ? parent : agent::WithResponseFormat(parent, req.format);
  preparedTurn t;
  t.promptText = req.prompt;
  if (req.refs != TurnRequest::RefScope::None) {
    RefResolution resolved = req.refs == TurnRequest::RefScope::Scoped ? refs_.ResolveScopedRefs(ctx, req.refLine)
                                                                       : refs_.ResolveRefs(ctx, req.refLine);
    for (auto& n : resolved.notices) notice(event::Level::kInfo, std::move(n));
    if (!resolved.blocks.empty()) t.promptText = "Referenced context:\n\n" + resolved.blocks + "\n\n" + req.prompt;
  }
  t.rawInput = req.rawInput;
  t.imageText = req.refLine;
  t.displayText = req.display;
  t.editedText = req.preEdit;
  t.admitted = admitted;
  // Images are looked up in the reference line, or in the raw input when that line is blank.
  t.preparedImages = images_.resolve(text::TrimSpace(t.imageText).empty() ? t.rawInput : t.imageText);
  if (!text::TrimSpace(req.preEdit).empty()) return runEditedGoalLoop(ctx, t);
  // Clears text that is only whitespace; runTurnSteps tests for empty, not blank, and would
  // otherwise mark the message as edited.
  t.editedText.clear();
  return runTurnLoopWithPreparedTurn(ctx, t);
}

TurnFunc turnOrchestrator::Turn(TurnRequest req) {
  // A turn function runs under the turn runner, which holds the session alive.
  return [this, req = std::move(req)](const Context& ctx) { return Run(ctx, req); };
}

Submitted turnOrchestrator::Admit(TurnRequest req) {
  // The words to save are copied out before the next statement moves the request into the turn
  // function.
  std::string words = text::TrimSpace(req.rawInput).empty() ? req.prompt : req.rawInput;
  return AdmitWith(std::move(words), [this, req = std::move(req)](const Context& ctx, store::InFlightTurnMeta& marker) {
    return runWithInput(ctx, req, marker);
  });
}

// Empties the caller's marker as it passes it on. The turn function built in AdmitWith then finds
// no ID left and does not settle the same marker a second time.
Error turnOrchestrator::runWithInput(const Context& ctx, const TurnRequest& req, store::InFlightTurnMeta& admitted) {
  return run(ctx, req, std::exchange(admitted, {}));
}

Submitted turnOrchestrator::AdmitWith(std::string words, AdmittedTurnFunc fn) {
  // What the admission wrote; read by the turn, which starts after it.
  struct admittedInput {
    int64_t start = 0;
    store::InFlightTurnMeta marker;
    Error err;
  };
  auto input = std::make_shared<admittedInput>();
  Submitted out;
  out.turn = true;
  // A session is opened again only while it stays within the replay
  // limits: a turn (its message and at least an answer) that would take it
  // past them is refused here, before anything is written, and the user is
  // warned while there is still room.
  const int64_t held = messageCount(), limit = store::kDefaultReplayLimits.MaxMessages;
  // Two places are needed, one for the message and one for an answer. With a limit of 1000, a
  // session holding 998 is still let in and one holding 999 is refused.
  if (held + 2 > limit) {
    out.sessionFull = true;
    out.err = Errorf(
        "this session holds {} messages, as many as a session can keep and still be opened again; nothing was "
        "sent: start a new session with /new and go on there",
        held);
    notice(event::Level::kWarn, out.err.Message());
    return out;
  }
  // The division comes first and is in whole numbers. With a limit of 1000 the warning starts at
  // 900 held messages; it does not stop the turn.
  if (held >= limit / 10 * 9) {
    notice(event::Level::kWarn,
           fmt::format("this session holds {} of the {} messages a session can keep; start a new one with /new soon",
                       held, limit));
  }
  // While a turn runs, this one is refused; while one is only finishing, it is parked behind it.
  // The gate calls the last argument before it starts or parks the turn, so the turn function can
  // read the shared input without a lock. A refusal made before that call leaves the error empty,
  // so callers must look at the admission too.
  out.admission = turns_.admitGuardedTurn(
      [this, fn = std::move(fn), input](const Context& ctx) -> Error {
        // An input that could not be saved still has its turn, but the turn ends here with that
        // error and nothing of it is sent. The submitter gets the same error from AdmitWith.
        if (input->err) return input->err;
        Error err = fn(ctx, input->marker);
        // A turn that never reached the runs that settle the marker: its
        // input is kept with what came of it.
        if (!input->marker.ID.empty()) {
          // Reached with an ID only when fn returned without taking the marker over. A failure of
          // fn outranks a failure to save.
          Error saved = inFlight_.finish(input->start, std::exchange(input->marker, {}));
          if (!err) err = saved;
        }
        return err;
      },
      RunningTurn::refuse, FinishingTurn::parkBehind,
      // The session is this turn's from here on (or the turn waits for the
      // one handing over): its input goes on disk before anything of the
      // turn runs (hooks, questions, the model).
      [this, input, words = std::move(words)] {
        input->start = messageCount();
        auto marker = inFlight_.admit(input->start, words);
        if (marker) {
          input->marker = std::move(*marker);
        } else {
          input->err = Wrap(marker.error(), "the input was not saved");
        }
      });
  out.err = input->err;
  return out;
}

// Runs in the caller's thread without the gate and calls runOrchestratedTurn directly, so neither
// the goal loop nor the readiness loop follows. With no admitted marker, the turn writes its own
// on the way. The draining refusal returns before the completion record is set up, so it records
// none.
Error turnOrchestrator::RunPlain(const Context& parent, std::string_view input) {
  const Context ctx = extension::ContextWithRuntimeOwner(parent, lifecycle_.generations().owner());
  if (lifecycle_.generations().phase() == "Draining") {
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Level = event::Level::kWarn;
    e.Text = std::string(i18n::Active().InputDraining);
    core_.emit(std::move(e));
    return Error::New("runtime is draining after rebuild");
  }
  // Told on every way out, as a guarded turn's end tells it.
  struct completion {
    const SessionCore& core;
    ~completion() { event::RecordTurnCompletion(core.sink()); }
  } done{core_};
  preparedTurn t;
  t.promptText = std::string(input);
  t.rawInput = std::string(input);
  t.preparedImages = images_.resolve(t.rawInput);
  return runOrchestratedTurn(ctx, t);
}

TurnFunc turnOrchestrator::MessageTurn(std::string prompt, std::string raw, std::string display) {
  return Turn({.prompt = std::move(prompt), .rawInput = std::move(raw), .display = std::move(display)});
}

void turnOrchestrator::AdmitUserRefTurn(std::string input, std::string display) {
  // Both copies must be taken before the call below moves the input away.
  std::string raw = input, line = input;
  (void)Admit({.prompt = std::move(input),
               .rawInput = std::move(raw),
               .display = std::move(display),
               .refs = TurnRequest::RefScope::Workspace,
               .refLine = std::move(line)});
}

// A failed preparation is returned at once and no turn function exists for it. The views are
// copied into strings because the function runs after this call has returned.
Result<TurnFunc> turnOrchestrator::InvocationTurn(Result<preparedInvocationTurn> prepared, std::string_view raw,
                                                  std::string_view display) {
  if (!prepared) return Fail(prepared.error());
  return TurnFunc([this, p = std::move(*prepared), raw = std::string(raw), d = std::string(display)](
                      const Context& ctx) { return RunInvocation(ctx, p, raw, d, {}); });
}

TurnFunc turnOrchestrator::RecoveryTurn(std::string prompt, std::string display) {
  return [this, d = std::move(display), p = std::move(prompt)](const Context& ctx) -> Error {
    // A held-back delivery keeps the evidence its checks already gathered.
    if (auto a = agentOf(executor_)) (void)a->PrepareVedidaduRecovery();
    return Run(ctx, {.prompt = p, .rawInput = p, .display = d});
  };
}

bool turnOrchestrator::ContinuationHeld() const { return goals_.HeldContinuation().has_value(); }

// Takes the prompt out before asking the gate, and puts it back unless the turn really started.
// Parking is refused as well, so a held continuation is either running or still held, not waiting
// in the gate's queue.
bool turnOrchestrator::StartHeldContinuation() {
  auto prompt = goals_.TakeHeldContinuation();
  if (!prompt) return false;
  // The original is moved into the turn function, which is lost on a refusal, so a copy is kept
  // for putting it back.
  std::string kept = *prompt;
  if (turns_.admitGuardedTurn(HeldContinuationTurn(std::move(*prompt)), RunningTurn::refuse, FinishingTurn::refuse, nullptr) == TurnAdmission::Started)
    return true;
  goals_.HoldContinuation(std::move(kept));
  return false;
}

TurnFunc turnOrchestrator::HeldContinuationTurn(std::string prompt) {
  return [this, p = std::move(prompt)](const Context& ctx) -> Error {
    preparedTurn t;
    t.promptText = p;
    t.rawInput = p;
    t.isContinuation = true;
    return runTurnLoopWithPreparedTurn(ctx, t);
  };
}

TurnFunc turnOrchestrator::ItemTurn(inboxTurn turn) {
  return [this, turn = std::move(turn)](const Context& ctx) -> Error {
    Context turn_ctx = turn.format.empty() ? ctx : agent::WithResponseFormat(ctx, turn.format);
    if (turn.invocation) return RunInvocation(turn_ctx, *turn.invocation, turn.raw, turn.display, turn.images);
    preparedTurn t;
    t.promptText = turn.submit;
    t.rawInput = turn.raw;
    t.displayText = turn.display;
    // The item brings its own image list, so nothing is looked up in its text here.
    t.preparedImages = images_.frozen(turn.images);
    return runTurnLoopWithPreparedTurn(turn_ctx, t);
  };
}

// An invocation with subagents has its own goal loop and leaves here; otherwise the composed text
// runs as an ordinary prepared turn, with the raw text kept apart for display and hooks.
Error turnOrchestrator::RunInvocation(const Context& ctx, const preparedInvocationTurn& prepared, std::string_view raw,
                                      std::string_view display, const std::vector<std::string>& frozen_images) {
  if (!prepared.subagents.empty())
    return runSubagentSkillTurnsGoalLoop(ctx, prepared.subagents, prepared.composed,
                                         subagentSkillRunnerOf(catalog_.services()), raw, display,
                                         approvals_.PlanMode());
  preparedTurn t;
  t.promptText = prepared.composed;
  t.rawInput = std::string(raw);
  t.displayText = std::string(display);
  t.preparedImages = images_.frozen(frozen_images);
  return runTurnLoopWithPreparedTurn(ctx, t);
}

Error turnOrchestrator::runTurnLoopWithPreparedTurn(const Context& ctx, const preparedTurn& turn) {
  // This turn carries the goal on: a continuation held before it is spent.
  (void)goals_.TakeHeldContinuation();
  // Read before the turn runs, so that continueGoal is given the token as it stood at the start
  // and not one changed during the turn.
  uint64_t token = goals_.machine().continuationToken();
  Context turn_ctx = ctx;
  if (turn.preparedImages) turn_ctx = agent::WithSubagentImageCandidates(turn_ctx, turn.preparedImages->candidates);
  turn_ctx = images_.withVisionRouting(turn_ctx);
  Error err = runOrchestratedTurn(turn_ctx, turn);
  if (err) {
    // A finished context is looked at before the kind of error, so a stopped turn also stops the
    // goal even when its error could be absorbed. Each way out of this block drops the active
    // usage recorder; only the path on to continueGoal leaves it in place.
    if (ctx.Done()) {
      goals_.usageTee()->setActiveRecorder(nullptr);
      stopGoal();
      return err;
    }
    if (!goalTurnErrorAbsorbable(err)) {
      goals_.usageTee()->setActiveRecorder(nullptr);
      return err;
    }
    // With no goal to carry the work on, only a readiness failure is retried. An error that was
    // absorbable as a goal pause comes straight back from continueUntilReady.
    if (!goals_.machine().active()) {
      goals_.usageTee()->setActiveRecorder(nullptr);
      return continueUntilReady(ctx, err);
    }
  }
  return continueGoal(ctx, token, err);
}

// Differs from the ordinary loop in that a readiness failure without an active goal is returned,
// not retried. The prepared images are dereferenced without a test, so they must be set before the
// call.
Error turnOrchestrator::runEditedGoalLoop(const Context& ctx, const preparedTurn& t) {
  (void)goals_.TakeHeldContinuation();
  uint64_t token = goals_.machine().continuationToken();
  Context turn_ctx = images_.withVisionRouting(agent::WithSubagentImageCandidates(ctx, t.preparedImages->candidates));
  Error err = runOrchestratedTurn(turn_ctx, t);
  if (!err) return continueGoal(ctx, token, err);
  if (ctx.Done()) {
    goals_.usageTee()->setActiveRecorder(nullptr);
    stopGoal();
    return err;
  }
  if (goalTurnErrorAbsorbable(err) && goals_.machine().active()) return continueGoal(ctx, token, err);
  goals_.usageTee()->setActiveRecorder(nullptr);
  return err;
}

Error turnOrchestrator::runOrchestratedTurn(const Context& parent, const preparedTurn& turn) {
  // Nothing below adds a message before the runner does: the turn's
  // messages start here.
  const int64_t start = messageCount();
  // An admitted turn's marker is settled on every way out, a refused turn's included.
  store::InFlightTurnMeta marker = turn.admitted;
  // The marker goes in by reference because the steps may create one of their own. Their finishers
  // have run by the time they return, so display and edit records are made before the marker is
  // settled.
  Error err = runTurnSteps(parent, turn, start, marker);
  // The turn's save comes last; when it fails, that is the turn's error.
  Error saved = inFlight_.finish(start, marker);
  return err ? err : saved;
}

Error turnOrchestrator::runTurnSteps(const Context& parent, const preparedTurn& turn, int64_t start,
                                     store::InFlightTurnMeta& marker) {
  Error final_err;
  // Declared before the finishers, which read it as they run.
  finisherStack finishers;
  // Registered first and therefore run last, even when an extension or a hook stops the turn. It
  // waits for the end because the message it belongs to does not exist yet.
  finishers.list.push_back([&] {
    if (!text::TrimSpace(turn.displayText).empty()) turns_.recordDisplayForNewUser(start, turn.displayText);
  });
  if (!turn.editedText.empty()) {
    finishers.list.push_back([&] { turns_.markEditedForNewUser(start, turn.editedText); });
  }
  Context ctx = extension::ContextWithRuntimeOwner(parent, lifecycle_.generations().owner());
  lifecycle_.switching().maybeSessionStart(ctx);
  if (auto id = lifecycle_.place().parentSessionID(); !id.empty()) {
    ctx = agent::WithParentSession(ctx, id);
    ctx = jobs::WithSession(ctx, id);
  }
  auto [image_ctx, images] = images_.bindOrchestratedTurn(ctx, turn);
  ctx = agent::WithRawUserInput(image_ctx, turn.rawInput);

  std::string composed = turn.goalSnapshot ? turns_.composeWithGoal(turn.promptText, turn.rawInput, false,
                                                                       turn.goalSnapshot->goal, "running")
                                           : turns_.compose(turn.promptText, turn.rawInput, !turn.isContinuation);
  std::string intercepted = images_.routingPrefix(images) + composed;
  {
    // Three outcomes: an error fails the turn, an empty result ends it without an error, and a
    // text replaces what was composed. This comes before the checkpoint, so a blocked input opens
    // none.
    auto r = catalog_.services().Extensions->InterceptInputReceive(ctx, extensions_.Dispatcher(), intercepted, *core_.sink());
    if (!r) return r.error();
    if (!*r) return Error();  // blocked; the extension has said why
    intercepted = std::move(**r);
  }

  if (!turn.isContinuation) {
    // The turn's own records are synced after its input, not before it.
    fileutil::osfile::FileSyncBatch later(lifecycle_.saves().turnRecords());
    beginCheckpoint(ctx, text::TrimSpace(turn.rawInput).empty() ? turn.promptText : turn.rawInput);
  }

  if (const auto& hooks = catalog_.hooks(); hooks && hooks->Enabled()) {
    // The number is drawn only when hooks are enabled, and the stop hook below gets the same one,
    // so that the two calls can be matched.
    const int64_t number = turns_.nextTurnNumber();
    auto [blocked, reason] = hooks->PromptSubmit(ctx, intercepted, number);
    if (blocked) {
      // Said where the message was, with the words, so that nothing typed is lost.
      event::Event e;
      e.Kind = event::Kind::kNotice;
      e.Level = event::Level::kWarn;
      e.Code = std::string(event::kNoticePromptNotSent);
      e.Text = std::string(i18n::Active().PromptNotSent) + reason;
      e.Detail = text::TrimSpace(turn.rawInput).empty() ? turn.promptText : turn.rawInput;
      core_.emit(std::move(e));
      return Error();
    }
    // Registered only once the prompt was let through, so a blocked prompt gets no stop call. The
    // assistant text is read when the finisher runs, after the model's answer is in the history.
    finishers.list.push_back([this, &final_err, number, hooks] {
      hooks->StopResult(Background(), lastAssistantText(), number, final_err);
    });
  }

  const bool synthetic = IsSyntheticUserMessage(turn.rawInput);
  {
    fileutil::osfile::FileSyncBatch later(lifecycle_.saves().turnRecords());
    // A turn admitted through AdmitWith already has a marker from before it started; marking it
    // again would replace that one. The flag is true only for input that is neither a continuation
    // nor synthetic.
    if (marker.ID.empty()) marker = inFlight_.mark(start, !turn.isContinuation && !synthetic);
  }

  // Comes after the checks that can stop the turn, as it may reset the executor's task budget when
  // the goal's scope has changed and installs that scope's recorder.
  ctx = turns_.bindTurnScope(ctx, turn.goalSnapshot ? &*turn.goalSnapshot : nullptr);
  std::string send = intercepted;
  if (!turn.isContinuation) {
    // Route words in the context take the place of the raw input. If they are present but blank,
    // no route is added and the intercepted text is sent as it is.
    if (const std::string* words = routeTextOf(ctx)) {
      if (!text::TrimSpace(*words).empty())
        send = catalog_.services().Capabilities->WithCapabilityRoute(ctx, intercepted, *words,
                                                                     agentSettings_.AgentPreset());
    } else {
      send = catalog_.services().Capabilities->WithCapabilityRoute(ctx, intercepted, turn.rawInput,
                                                                   agentSettings_.AgentPreset());
    }
  }
  ctx = turns_.withPlannerTurnMetadata(ctx, turn.rawInput, turn.isContinuation);
  if (!turn.isContinuation) {
    fileutil::osfile::FileSyncBatch later(lifecycle_.saves().turnRecords());
    approvals_.AutoGuard().beginRecoveryEpisode();
  }

  Error err = runner_ ? runner_->Run(ctx, send) : Error::New("no runner");
  goals_.persistGoalVedidaduCheckpoint();

  if (err) {
    // Rebuilds the user message from the intercepted text, not from the routed one that was sent.
    // It is used when a cut turn has to be cleaned up.
    auto fallback = [&] {
      provider::Message m;
      m.Role = "user";
      m.Content = intercepted;
      m.Images = images.user;
      m.CreatedAt =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      return m;
    };
    // Both tests are needed: the error alone does not show that a stop was asked of the gate. The
    // gate clears its cancel flag when the turn finishes, so the question must be put here, while
    // the turn still runs.
    if (Is(err, kCanceled) && turns_.CancelRequested()) {
      if (turn.isContinuation || synthetic) {
        inFlight_.stripInterruptedSyntheticAfter(start);
      } else {
        // A stop that says why (the server's end) leaves the reason with the cut turn.
        const Error cause = ctx.Cause();
        // A cause that is itself just the cancellation says nothing new, so the note's reason is
        // then left unset.
        inFlightTurns::cutNote note;
        if (cause && !Is(cause, kCanceled)) note.reason = cause.Message();
        inFlight_.stripCancelledVisibleAfter(start, fallback(), std::move(note));
      }
    } else if (!turn.isContinuation && !synthetic) {
      provider::Message probe;
      probe.Role = "user";
      probe.Content = intercepted;
      // For failures other than a requested stop, the history is touched only if an interrupted
      // display is found after the start, and no reason is attached.
      if (inFlight_.hasInterruptedDisplayAfter(start, probe))
        inFlight_.stripCancelledVisibleAfter(start, fallback());
    }
    final_err = err;
    return err;
  }
  // Hands over the finisher list so that what plan approval switches on lasts until this turn's
  // finishers run. Being added last, its reset runs first, before the stop hook.
  final_err = approvePlanAfterTurn(ctx, finishers.list);
  return final_err;
}

// Does nothing outside plan mode or without a plan text. Once approved, the plan is carried out
// within the same turn, as a second run of the model with its own marker.
Error turnOrchestrator::approvePlanAfterTurn(const Context& ctx, std::vector<std::function<void()>>& finishers) {
  if (!approvals_.PlanMode()) return Error();
  std::string plan = lastAssistantText();
  if (plan.empty()) return Error();
  auto d = approvals_.requestApprovalWithReasonOptions(ctx, "exit_plan_mode", "", "", "", HumanDecision::Optional);
  if (d.err) return d.err;
  // A refusal is not an error: the turn ends normally and plan mode stays on.
  if (!d.allow) return Error();

  approvals_.SetPlanMode(false);
  std::string seed = turns_.seedPlanTodos(plan);
  const int64_t exec_start = messageCount();
  approvals_.AutoGuard().beginRecoveryEpisode();
  approvals_.book().setPlanAutoApprove(true);
  finishers.push_back([&book = approvals_.book()] { book.setPlanAutoApprove(false); });

  store::InFlightTurnMeta marker = inFlight_.mark(exec_start, false);
  Error err = runComposedSyntheticTurn(ctx, kPlanExecutionText);
  (void)inFlight_.finish(exec_start, marker);
  if (err) {
    if (Is(err, kCanceled) && turns_.CancelRequested())
      inFlight_.stripInterruptedSyntheticAfter(exec_start);
    return err;
  }
  if (!seed.empty() && !turns_.hasTodoUpdateSince(exec_start)) turns_.completePlanTodos(seed);
  return Error();
}

// Goes straight to the runner, without the checkpoint, extension and hook steps of an orchestrated
// turn. The caller has to handle the marker and the clean-up.
Error turnOrchestrator::runComposedSyntheticTurn(const Context& parent, std::string_view text) {
  Context ctx = agent::WithRawUserInput(parent, std::string(text));
  ctx = turns_.withPlannerTurnMetadata(ctx, text, true);
  if (!runner_) return Error::New("no runner");
  return runner_->Run(ctx, turns_.ComposeSynthetic(text));
}

// Repeats continuation turns until one ends without a readiness failure, returning whatever that
// turn gave, success included. Two limits keep it from going on for ever: lack of progress and a
// total count.
Error turnOrchestrator::continueUntilReady(const Context& ctx, Error err) {
  std::string previous;
  int repeats = 0;
  int turns = 0;
  while (true) {
    std::optional<readinessFailure> failure = finalReadinessOf(err);
    if (!failure) return err;
    // An unchanged signature means no progress. If A fails, then A, then A again, repeats goes 0,
    // 1, 2 and the loop ends after two continuations; A, A, B sets it back to 0.
    if (failure->Signature == previous) {
      if (++repeats >= 2) return err;
    } else {
      repeats = 0;
    }
    previous = failure->Signature;
    // At most eight continuations run, even if each fails with a new signature; the ninth failure
    // is returned.
    if (++turns > 8) return err;
    // A stop between two turns is reported as the context's error, not as the readiness failure
    // before it.
    if (ctx.Done()) return ctx.Err();
    auto exec = executor_;
    if (!exec) return err;
    std::string prompt = readinessContinuationPrompt(exec->CanonicalTodoState(), failure->Reason);
    if (prompt.empty()) return err;
    if (!exec->PrepareReadinessContinuation()) return err;
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Text = std::string(i18n::Active().ReadinessContinuing);
    e.Detail = prompt;
    core_.emit(std::move(e));
    preparedTurn t;
    t.promptText = prompt;
    t.rawInput = prompt;
    t.isContinuation = true;
    err = runOrchestratedTurn(ctx, t);
  }
}

std::string readinessContinuationPrompt(const std::vector<evidence::TodoItem>& todos, std::string_view reason) {
  std::vector<std::string> items;
  auto open = evidence::IncompleteTodos(todos);
  if (!open.empty()) {
    std::string first = "these tasks are still incomplete:";
    for (const auto& t : open) first += fmt::format("\n  - {} ({})", t.Content, t.Status);
    items.push_back(std::move(first));
  }
  if (auto r = text::TrimSpace(reason); !r.empty()) items.emplace_back(r);
  // An empty prompt tells continueUntilReady that there is nothing to ask for, and it then returns
  // the failure.
  if (items.empty()) return {};
  std::string out = "This turn ended with work still outstanding:\n";
  for (const auto& i : items) out += "- " + i + "\n";
  out += kReadinessTail;
  return out;
}

}  // namespace qm::control
