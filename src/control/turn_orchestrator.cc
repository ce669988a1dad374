/*
 * Runs one agent turn from composed prompt to tidied transcript, then decides whether the host
 * starts more turns by itself. The loop entry points fill a preparedTurn, resolve its images and
 * read the goal machine's continuation token before calling runOrchestratedTurn, which composes
 * the text, passes it through extensions and hooks, calls the runner and repairs the session after
 * an error. The outcome goes to continueGoal, to continueUntilReady when an absorbable error
 * arrives with no goal active, or back to the caller. Work due on return is queued as finishers,
 * and the message count taken before the run tells the clean-up which messages belong to the turn.
 */
#include "control/turn_orchestrator.h"

#include <chrono>

#include "agent/call_context.h"
#include "agent/transient_blocks.h"
#include "control/controller.h"
#include "control/image_turn.h"
#include "control/turn_helpers.h"
#include "agent/readiness.h"
#include "evidence/serial_todo.h"
#include "extension/runtime.h"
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
  // As a destructor it also covers early returns made after the stack exists, such as a prompt
  // blocked by a hook. An exception escaping a finisher would end the process, because destructors
  // are noexcept by default.
  ~finisherStack() {
    for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
  }
};

// Searches from the newest message back and skips blank assistant messages. The search covers the
// whole history, not just the current turn, and the content comes back untrimmed.
std::string lastAssistantText(const Controller& c) {
  auto history = c.History();
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->Role == "assistant" && !text::TrimSpace(it->Content).empty()) return it->Content;
  return {};
}

// Taken before a run, this is the index where the first message added by that run will sit, which
// is how the display and clean-up calls use it.
int64_t messageCount(const Controller& c) { return static_cast<int64_t>(c.sessionMessageCount()); }

}  // namespace

std::optional<readinessFailure> finalReadinessOf(const Error& err) {
  if (!err) return std::nullopt;
  const auto* p = As<agent::FinalReadinessError>(err);
  if (!p) return std::nullopt;
  return readinessFailure{p->Attempts, p->Reason, p->Missing, p->Signature};
}

// Success gives false, so callers handle the no-error case before asking.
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

// Null and blank mean different things to runOrchestratedTurn: null falls back to routing on the
// raw input, while blank words send the text unrouted.
const std::string* routeTextOf(const Context& ctx) { return ctx.Value(routeTextKey); }

Error turnOrchestrator::runTurnLoopWithImageRefsRawDisplay(const Context& ctx, std::string_view prompt,
                                                           std::string_view raw_input, std::string_view image_text,
                                                           std::string_view display_text) {
  preparedTurn t;
  t.promptText = std::string(prompt);
  t.rawInput = std::string(raw_input);
  t.imageText = std::string(image_text);
  t.displayText = std::string(display_text);
  t.preparedImages = resolveTurnImages(c_, text::TrimSpace(t.imageText).empty() ? t.rawInput : t.imageText);
  return runTurnLoopWithPreparedTurn(ctx, t);
}

Error turnOrchestrator::runTurnLoopWithPreparedTurn(const Context& ctx, const preparedTurn& turn) {
  // Read before the turn, so that continueGoal judges the outcome against the goal state the turn
  // started under and not one changed while it ran.
  uint64_t token = c_.goals_.machine().continuationToken();
  Context turn_ctx = ctx;
  if (turn.preparedImages) turn_ctx = agent::WithSubagentImageCandidates(turn_ctx, turn.preparedImages->candidates);
  turn_ctx = c_.withVisionRouting(turn_ctx);
  Error err = runOrchestratedTurn(turn_ctx, turn);
  if (err) {
    // Cancellation is tested before the kind of error, so a stop ends the goal even when the error
    // itself could have been absorbed.
    if (ctx.Done()) {
      c_.goals_.usageTee()->setActiveRecorder(nullptr);
      c_.stopGoal("stopped");
      return err;
    }
    if (!goalTurnErrorAbsorbable(err)) {
      c_.goals_.usageTee()->setActiveRecorder(nullptr);
      return err;
    }
    if (!c_.goals_.machine().active()) {
      c_.goals_.usageTee()->setActiveRecorder(nullptr);
      // This gets the plain ctx, as continueGoal does, so the image candidates and vision routing
      // of this turn do not carry over into turns the host adds.
      return continueUntilReady(ctx, err);
    }
  }
  return continueGoal(ctx, token, err);
}

// Follows runTurnLoopWithPreparedTurn, with one difference after an error: there is no readiness
// loop, so an absorbable error with no active goal goes back to the caller.
Error turnOrchestrator::runEditedGoalLoopWithImageRefsRawDisplay(const Context& ctx, std::string_view prompt,
                                                                 std::string_view raw_input,
                                                                 std::string_view image_text,
                                                                 std::string_view display_text,
                                                                 std::string_view pre_edit) {
  uint64_t token = c_.goals_.machine().continuationToken();
  preparedTurn t;
  t.promptText = std::string(prompt);
  t.rawInput = std::string(raw_input);
  t.imageText = std::string(image_text);
  t.displayText = std::string(display_text);
  t.editedText = std::string(pre_edit);
  t.preparedImages = resolveTurnImages(c_, text::TrimSpace(t.imageText).empty() ? t.rawInput : t.imageText);
  Context turn_ctx = c_.withVisionRouting(agent::WithSubagentImageCandidates(ctx, t.preparedImages->candidates));
  Error err = runOrchestratedTurn(turn_ctx, t);
  if (!err) return continueGoal(ctx, token, err);
  if (ctx.Done()) {
    c_.goals_.usageTee()->setActiveRecorder(nullptr);
    c_.stopGoal("stopped");
    return err;
  }
  if (goalTurnErrorAbsorbable(err) && c_.goals_.machine().active()) return continueGoal(ctx, token, err);
  c_.goals_.usageTee()->setActiveRecorder(nullptr);
  return err;
}

Error turnOrchestrator::runOrchestratedTurn(const Context& parent, const preparedTurn& turn) {
  // Must come before the session is used: CompleteEnvironmentSection may swap the system prompt
  // under a waiting turn only because that turn has not read the session yet.
  c_.turns_.awaitEnvironmentSection(parent);
  Context ctx = extension::ContextWithRuntimeOwner(parent, c_.Lifecycle().generations().owner());
  c_.Lifecycle().maybeSessionStart(ctx);
  if (auto id = c_.Lifecycle().parentSessionID(); !id.empty()) {
    ctx = agent::WithParentSession(ctx, id);
    ctx = jobs::WithSession(ctx, id);
  }
  auto [image_ctx, images] = bindOrchestratedTurnImages(c_, ctx, turn);
  // Built on image_ctx, not ctx; otherwise the image binding made just above would be lost.
  ctx = agent::WithRawUserInput(image_ctx, turn.rawInput);

  // A goal turn uses the goal text captured in its snapshot, so a goal changed in the meantime
  // does not mix into it.
  std::string composed = turn.goalSnapshot ? c_.turns_.composeWithGoal(turn.promptText, turn.rawInput, false,
                                                                       turn.goalSnapshot->goal, "running")
                                           : c_.turns_.compose(turn.promptText, turn.rawInput, !turn.isContinuation);
  std::string intercepted = imageRoutingPrefix(c_, images) + composed;
  {
    auto r = c_.services().Extensions->InterceptInputReceive(ctx, c_.extensions_.Dispatcher(), intercepted, *c_.sink());
    // The result has two layers: a failed outer one is an error of the interception itself, and a
    // present but empty inner one is a block. Otherwise the returned text replaces the composed
    // one.
    if (!r) return r.error();
    if (!*r) return Error();  // blocked; the extension has said why
    intercepted = std::move(**r);
  }

  const int64_t start = messageCount(c_);
  Error final_err;
  // Declared before the finishers, which read it as they run.
  store::InFlightTurnMeta marker;
  finisherStack finishers;
  // Registered first, so it runs last. It captures marker by reference and therefore sees the
  // value assigned further down, or the default one when a hook blocks the prompt.
  finishers.list.push_back([&] { c_.turnsInFlight().finish(start, marker); });
  finishers.list.push_back([&] {
    if (!text::TrimSpace(turn.displayText).empty()) c_.turns_.recordDisplayForNewUser(start, turn.displayText);
  });
  if (!turn.editedText.empty()) {
    finishers.list.push_back([&] { c_.turns_.markEditedForNewUser(start, turn.editedText); });
  }

  if (!turn.isContinuation)
    c_.beginCheckpoint(ctx, text::TrimSpace(turn.rawInput).empty() ? turn.promptText : turn.rawInput);

  if (const auto& hooks = c_.catalog_.hooks(); hooks && hooks->Enabled()) {
    const int64_t number = c_.turns_.nextTurnNumber();
    auto [blocked, reason] = hooks->PromptSubmit(ctx, intercepted, number);
    (void)reason;  // the runner has shown it
    if (blocked) return Error();
    // Registered only once the prompt has passed, so a blocked prompt fires no stop hook.
    // Background() is used because the turn's context may be cancelled by then; number and hooks
    // are copied because they go out of scope before the finisher runs.
    finishers.list.push_back([this, &final_err, number, hooks] {
      hooks->StopResult(Background(), lastAssistantText(c_), number, final_err);
    });
  }

  const bool synthetic = IsSyntheticUserMessage(turn.rawInput);
  marker = c_.turnsInFlight().mark(start, !turn.isContinuation && !synthetic);

  ctx = c_.turns_.bindTurnScope(ctx, turn.goalSnapshot ? &*turn.goalSnapshot : nullptr);
  std::string send = intercepted;
  if (!turn.isContinuation) {
    if (const std::string* words = routeTextOf(ctx)) {
      if (!text::TrimSpace(*words).empty())
        send = c_.catalog_.services().Capabilities->WithCapabilityRoute(ctx, intercepted, *words, c_.approvals_.AgentPreset());
    } else {
      send =
          c_.catalog_.services().Capabilities->WithCapabilityRoute(ctx, intercepted, turn.rawInput, c_.approvals_.AgentPreset());
    }
  }
  ctx = c_.turns_.withPlannerTurnMetadata(ctx, turn.rawInput, turn.isContinuation);
  if (!turn.isContinuation) c_.approvals_.beginRecoveryEpisode();

  Error err = c_.runner() ? c_.runner()->Run(ctx, send) : Error::New("no runner");
  // Comes before the error check, so failed and cancelled turns are persisted too.
  c_.goals_.persistGoalVedidaduCheckpoint();

  if (err) {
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
    // Both tests are needed: a cancellation error that nobody requested is handled like any other
    // failure in the branch below.
    if (Is(err, kCanceled) && c_.turns_.CancelRequested()) {
      if (turn.isContinuation || synthetic) {
        c_.turnsInFlight().stripInterruptedSyntheticAfter(start);
      } else {
        // A stop that says why (the server's end) leaves the reason with the cut turn.
        const Error cause = ctx.Cause();
        inFlightTurns::cutNote note;
        // A plain cancel has kCanceled as its own cause and leaves the note without a reason.
        if (cause && !Is(cause, kCanceled)) note.reason = cause.Message();
        c_.turnsInFlight().stripCancelledVisibleAfter(start, fallback(), std::move(note));
      }
    } else if (!turn.isContinuation && !synthetic) {
      provider::Message probe;
      probe.Role = "user";
      probe.Content = intercepted;
      if (c_.turnsInFlight().hasInterruptedDisplayAfter(start, probe))
        c_.turnsInFlight().stripCancelledVisibleAfter(start, fallback());
    }
    final_err = err;
    return err;
  }
  // Finishers added in there run before those registered above, so plan auto-approval is off again
  // by the time the stop hook runs.
  final_err = approvePlanAfterTurn(ctx, finishers.list);
  return final_err;
}

// Carries out an approved plan as a second runner call inside the same turn. No plan mode, no
// assistant text and a refusal each end without an error, and a refusal leaves plan mode on.
Error turnOrchestrator::approvePlanAfterTurn(const Context& ctx, std::vector<std::function<void()>>& finishers) {
  if (!c_.approvals_.PlanMode()) return Error();
  std::string plan = lastAssistantText(c_);
  if (plan.empty()) return Error();
  auto d = c_.approvals_.requestApproval(ctx, "exit_plan_mode", "", "");
  if (d.err) return d.err;
  if (!d.allow) return Error();

  c_.approvals_.SetPlanMode(false);
  std::string seed = c_.turns_.seedPlanTodos(plan);
  // Counted afresh, so a cancelled execution is stripped while the plan and its request stay in
  // the session.
  const int64_t exec_start = messageCount(c_);
  c_.approvals_.beginRecoveryEpisode();
  c_.approvals_.book().setPlanAutoApprove(true);
  finishers.push_back([&book = c_.approvals_.book()] { book.setPlanAutoApprove(false); });

  store::InFlightTurnMeta marker = c_.turnsInFlight().mark(exec_start, false);
  Error err = runComposedSyntheticTurn(ctx, kPlanExecutionText);
  c_.turnsInFlight().finish(exec_start, marker);
  if (err) {
    if (Is(err, kCanceled) && c_.turns_.CancelRequested())
      c_.turnsInFlight().stripInterruptedSyntheticAfter(exec_start);
    return err;
  }
  // Completes the seeded list only if the run succeeded and the list was not updated since
  // exec_start; otherwise the agent's own progress would be overwritten.
  if (!seed.empty() && !c_.turns_.hasTodoUpdateSince(exec_start)) c_.turns_.completePlanTodos(seed);
  return Error();
}

Error turnOrchestrator::runComposedSyntheticTurn(const Context& parent, std::string_view text) {
  Context ctx = agent::WithRawUserInput(parent, std::string(text));
  ctx = c_.turns_.withPlannerTurnMetadata(ctx, text, true);
  if (!c_.runner()) return Error::New("no runner");
  return c_.runner()->Run(ctx, c_.turns_.ComposeSynthetic(text));
}

// Reruns the turn as a host continuation while the readiness check fails, and returns the last
// error, or none once a run passes. With one unchanging signature, the first failure stores it,
// the second sets repeats to 1 and the third sets it to 2 and stops, so two continuations run.
// Changing signatures reset repeats, which leaves the cap on turns to end the loop.
Error turnOrchestrator::continueUntilReady(const Context& ctx, Error err) {
  std::string previous;
  int repeats = 0;
  int turns = 0;
  while (true) {
    std::optional<readinessFailure> failure = finalReadinessOf(err);
    if (!failure) return err;
    if (failure->Signature == previous) {
      if (++repeats >= 2) return err;
    } else {
      repeats = 0;
    }
    previous = failure->Signature;
    if (++turns > 8) return err;
    if (ctx.Done()) return ctx.Err();
    auto exec = c_.executor_;
    if (!exec) return err;
    std::string prompt = readinessContinuationPrompt(exec->CanonicalTodoState(), failure->Reason);
    if (prompt.empty()) return err;
    if (!exec->PrepareReadinessContinuation()) return err;
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Text = std::string(i18n::Active().ReadinessContinuing);
    e.Detail = prompt;
    c_.emit(std::move(e));
    preparedTurn t;
    t.promptText = prompt;
    t.rawInput = prompt;
    t.isContinuation = true;
    err = runOrchestratedTurn(ctx, t);
  }
}

// Open tasks form one bullet with an indented line for each, and the trimmed reason forms another.
// With neither, the result is empty and continueUntilReady stops.
std::string readinessContinuationPrompt(const std::vector<evidence::TodoItem>& todos, std::string_view reason) {
  std::vector<std::string> items;
  auto open = evidence::IncompleteTodos(todos);
  if (!open.empty()) {
    std::string first = "these tasks are still incomplete:";
    for (const auto& t : open) first += fmt::format("\n  - {} ({})", t.Content, t.Status);
    items.push_back(std::move(first));
  }
  if (auto r = text::TrimSpace(reason); !r.empty()) items.emplace_back(r);
  if (items.empty()) return {};
  std::string out = "This turn ended with work still outstanding:\n";
  for (const auto& i : items) out += "- " + i + "\n";
  out += kReadinessTail;
  return out;
}

}  // namespace qm::control
