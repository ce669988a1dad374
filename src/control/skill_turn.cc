// Sub-agent skill turns: a slash command naming a skill that runs as a
// sub-agent never reaches the conversation's model. The host hands the task
// to each skill's runner in order and writes each answer into the
// conversation as a run_skill call and the assistant's reply to it.
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/call_context.h"
#include "agent/language.h"
#include "agent/readiness.h"
#include "agent/transient_blocks.h"
#include "checkpoint/checkpoint.h"
#include "control/controller.h"
#include "control/goal_turn.h"
#include "control/image_turn.h"
#include "control/skill_turn.h"
#include "control/turn_orchestrator.h"
#include "extension/runtime.h"
#include "hook/runner.h"
#include "jobs/jobs.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/contract.h"

namespace qm::control {
namespace {

// Runs the registered finishers last first when the skill turn returns.
struct skillTurnFinishers {
  std::vector<std::function<void()>> list;
  ~skillTurnFinishers() {
    // Reverse order means that what was registered first is closed last: in a full turn the stop
    // hook runs first, then the display text is recorded, and the in-flight mark is finished at
    // the end.
    for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
  }
};

// Wall-clock time, used to stamp messages. Durations in this code are measured with the steady
// clock instead, which clock adjustments do not move.
int64_t skillTurnNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Walks the history backwards and skips blank assistant messages; the text is returned untrimmed,
// and is empty when there is no such message.
std::string skillTurnLastAssistant(const Controller& c) {
  auto history = c.History();
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->Role == "assistant" && !text::TrimSpace(it->Content).empty()) return it->Content;
  return {};
}

}  // namespace

// Null when the skill commands object does not also implement SubagentSkillTurns; callers must
// handle that case.
SubagentSkillTurns* subagentSkillTurnsOf(const ControllerServices& services) {
  return dynamic_cast<SubagentSkillTurns*>(services.SkillCommands.get().get());
}

// An empty runner stands for "not available", which the goal loop tests before it starts anything.
skill::SubagentRunner subagentSkillRunnerOf(const ControllerServices& services) {
  auto* turns = subagentSkillTurnsOf(services);
  return turns ? turns->SubagentRunner() : skill::SubagentRunner();
}

void turnOrchestrator::admitSubagentSkillSlash(Controller& c, std::string task, std::string raw,
                                               std::string display, skill::Skill s) {
  // The admitted turn holds only a weak pointer, so it does not keep the controller alive; if the
  // controller is gone when it runs, it ends without an error. The runner and plan mode are read
  // at that moment, not at admission.
  std::weak_ptr<Controller> weak = c.shared_from_this();
  (void)c.turns_.admitGuardedTurn(
      [weak, task = std::move(task), raw = std::move(raw), display = std::move(display),
       s = std::move(s)](const Context& ctx) -> Error {
        auto c = weak.lock();
        if (!c) return Error();
        return turnOrchestrator(*c).runSubagentSkillTurnsGoalLoop(ctx, {s}, task, subagentSkillRunnerOf(c->services()),
                                                                  raw, display, c->approvals_.PlanMode());
      },
      false, true);
}

Error turnOrchestrator::runSubagentSkillTurnsGoalLoop(const Context& ctx, const std::vector<skill::Skill>& skills,
                                                      std::string_view prompt, const skill::SubagentRunner& runner,
                                                      std::string_view raw_input, std::string_view display,
                                                      bool plan_mode) {
  // Without a runner nothing is started, so a queued item stays to retry.
  if (!runner) return Error::New("sub-agent skills are unavailable in this runtime");
  // Read before the run, so the recorder and continueGoal both work with the token that held when
  // this turn began.
  const uint64_t token = c_.goals_.machine().continuationToken();
  turnImages images = resolveTurnImages(c_, raw_input);
  Context turn_ctx = c_.withVisionRouting(agent::WithSubagentImageCandidates(ctx, images.candidates));
  if (auto scope = c_.goals_.machine().vedidaduScope()) {
    turn_ctx = agent::WithVedidaduExecutionScope(turn_ctx, scope->first, scope->second);
    c_.goals_.usageTee()->setActiveRecorder(std::make_shared<goalTurnRecorder>(c_.goals_.machine(), scope->first, token));
  }
  Error err = runSubagentSkillTurns(turn_ctx, skills, prompt, runner, raw_input, display, plan_mode, images);
  if (!err) return continueGoal(ctx, token, err);
  // A cancelled turn stops the goal first, so the check below sees the goal's state after the
  // stop.
  if (ctx.Done()) {
    c_.goals_.usageTee()->setActiveRecorder(nullptr);
    c_.stopGoal("stopped");
  }
  // An absorbable error lets an active goal go on; any other outcome detaches the recorder and
  // hands the error to the caller.
  if (goalTurnErrorAbsorbable(err) && c_.goals_.machine().active()) return continueGoal(ctx, token, err);
  c_.goals_.usageTee()->setActiveRecorder(nullptr);
  return err;
}

Error turnOrchestrator::runSubagentSkillTurns(const Context& parent, const std::vector<skill::Skill>& skills,
                                              std::string_view prompt, const skill::SubagentRunner& runner,
                                              std::string_view raw_input, std::string_view display, bool plan_mode,
                                              const turnImages& images) {
  const auto started = std::chrono::steady_clock::now();
  Context ctx = extension::ContextWithRuntimeOwner(parent, c_.Lifecycle().generations().owner());
  c_.Lifecycle().maybeSessionStart(ctx);
  if (auto id = c_.Lifecycle().parentSessionID(); !id.empty()) {
    ctx = agent::WithParentSession(ctx, id);
    ctx = jobs::WithSession(ctx, id);
  }
  ctx = agent::WithUserImages(ctx, images.user);
  ctx = c_.withVisionRouting(agent::WithSubagentImageCandidates(ctx, images.candidates));
  {
    auto [response, reasoning] = c_.approvals_.displayLanguages();
    ctx = agent::WithResponseLanguagePreference(ctx, response);
    ctx = agent::WithReasoningLanguagePreference(ctx, reasoning);
  }
  // No interception, capability route, planner or recovery episode: the
  // host, not the conversation's model, answers this turn.
  const std::string task = imageRoutingPrefix(c_, images) + c_.turns_.compose(prompt, raw_input, true);

  // Counted before the user message is added: with six messages counted, start is 6, and the
  // finishers use it to find this turn's messages.
  const int64_t start = static_cast<int64_t>(c_.sessionMessageCount());
  // final_err and marker are declared before finishers because locals are destroyed in reverse
  // order: the finishers refer to both and run while they still exist. Moving either below would
  // leave dangling references.
  Error final_err;
  store::InFlightTurnMeta marker;
  skillTurnFinishers finishers;
  // The marker is captured by reference, so the value assigned by mark() further down is the one
  // finished here.
  finishers.list.push_back([&] { c_.turnsInFlight().finish(start, marker); });
  finishers.list.push_back([&] {
    if (!text::TrimSpace(display).empty()) c_.turns_.recordDisplayForNewUser(start, display);
  });

  c_.beginCheckpoint(ctx, text::TrimSpace(raw_input).empty() ? prompt : raw_input);
  // The skill's sub-agent reports its writes through a clone of the
  // turn's observer, as a sub-agent the model starts does.
  if (auto observer = c_.Checkpointing().observer()) ctx = checkpoint::WithMutationObserver(ctx, observer);

  if (const auto& hooks = c_.catalog_.hooks(); hooks && hooks->Enabled()) {
    const int64_t number = c_.turns_.nextTurnNumber();
    auto [blocked, reason] = hooks->PromptSubmit(ctx, task, number);
    (void)reason;  // the runner has shown it
    // A blocked prompt ends without an error and before the stop hook is registered, so no
    // StopResult follows. The two earlier finishers still run, with marker at its default value.
    if (blocked) return Error();
    // final_err is read when the turn returns, which is why failing paths below set it before
    // returning. Background() keeps the hook independent of the turn's own context, which may be
    // cancelled by then.
    finishers.list.push_back([this, &final_err, number, hooks] {
      hooks->StopResult(Background(), skillTurnLastAssistant(c_), number, final_err);
    });
  }

  marker = c_.turnsInFlight().mark(start, true);
  {
    event::Event e;
    e.Kind = event::Kind::kTurnStarted;
    c_.emit(std::move(e));
  }

  auto exec = c_.executor_;
  agent::SessionPtr session = exec ? exec->Session() : nullptr;
  if (!session) {
    final_err = Error::New("subagent slash invocation requires an active session");
    return final_err;
  }
  {
    // Added once, ahead of the loop: several skills share this one user message, and each
    // successful one appends its own assistant reply after it.
    provider::Message m;
    m.Role = "user";
    m.Content = task;
    m.Images = images.user;
    m.CreatedAt = skillTurnNowMs();
    session->Add(std::move(m));
  }

  // Without a skill set of its own the host still numbers its calls once.
  static std::atomic<uint64_t> fallbackSequence{0};
  SubagentSkillTurns* skillSet = subagentSkillTurnsOf(c_.catalog_.services());
  auto asker = c_.approvals_.asker();
  for (const skill::Skill& original : skills) {
    const skill::Skill s = skillSet ? skillSet->PrepareSkill(original) : original;
    const std::string id =
        text::Sprintf("slash-skill-%d", skillSet ? skillSet->NextSlashSequence() : ++fallbackSequence);
    // The recorded call shows the bare prompt, while the runner receives the composed task. The
    // ordered type keeps insertion order, for example {"arguments":"check it","name":"review"}.
    nlohmann::ordered_json args;
    args["arguments"] = std::string(prompt);
    args["name"] = s.Name;
    {
      // The result event below must carry the same ID, since that is what ties it to this
      // dispatch.
      event::Event e;
      e.Kind = event::Kind::kToolDispatch;
      e.Tool.ID = id;
      e.Tool.Name = "run_skill";
      e.Tool.Args = args.dump();
      e.Tool.ReadOnly = s.ReadOnly;
      if (auto p = skillSet ? skillSet->SkillProfile(s) : std::nullopt)
        e.Tool.Profile = std::make_shared<const event::Profile>(event::Profile{p->Name, p->Count, p->Model, p->Effort});
      c_.emit(std::move(e));
    }
    Context call_ctx = agent::WithSubagentDepth(agent::withCallContext(ctx, id, c_.sink(), asker, plan_mode), 0);
    skill::SubagentRunOptions options;
    options.HostInitiated = true;
    Result<std::string> out = runner ? runner(call_ctx, task, s, options)
                                     : Fail(Error::New("sub-agent skills are unavailable in this runtime"));
    // The first failure ends the turn: later skills are not run, replies already added stay in the
    // session, and the failing skill leaves an error event but no assistant message.
    if (!out) {
      event::Event e;
      e.Kind = event::Kind::kToolResult;
      e.Tool.ID = id;
      e.Tool.Name = "run_skill";
      e.Tool.Err = out.error().Message();
      c_.emit(std::move(e));
      final_err = out.error();
      return final_err;
    }
    // The guarded text, not the runner's raw output, goes into both the result event and the
    // session.
    const std::string answer = tool::GuardSubagentHostDecisionText(*out);
    {
      event::Event e;
      e.Kind = event::Kind::kToolResult;
      e.Tool.ID = id;
      e.Tool.Name = "run_skill";
      e.Tool.Output = answer;
      c_.emit(std::move(e));
    }
    provider::Message m;
    m.Role = "assistant";
    m.Content = answer;
    // Measured from the start of the whole turn, so a second skill's figure includes the first
    // one's time. The floor is 1: a run of 0.4 ms truncates to 0 and is stored as 1.
    m.WorkDurationMs = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    m.CreatedAt = skillTurnNowMs();
    session->Add(std::move(m));
    // Only the text and message events use the display form; the session keeps the answer as it
    // was guarded.
    const std::string shown = agent::DisplayAssistantText(answer);
    for (event::Kind k : {event::Kind::kText, event::Kind::kMessage}) {
      event::Event e;
      e.Kind = k;
      e.Text = shown;
      c_.emit(std::move(e));
    }
  }
  // Reached when no skill failed, and also for an empty skill list, which leaves just the user
  // message in the session.
  return Error();
}

}  // namespace qm::control
