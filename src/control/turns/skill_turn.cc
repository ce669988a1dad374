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
#include "agent/context/transient_blocks.h"
#include "checkpoint/checkpoint.h"
#include "control/approvals/approval_centre.h"
#include "control/settings/agent_settings.h"
#include "control/checkpoints/checkpoint_keeper.h"
#include "control/commands/command_catalog.h"
#include "control/state/executor.h"
#include "control/goals/goal_control.h"
#include "control/inflight/inflight.h"
#include "control/services/services.h"
#include "control/state/session_core.h"
#include "control/session/session_lifecycle.h"
#include "control/turns/turn_runner.h"
#include "control/goals/goal_turn.h"
#include "control/turns/image_turn.h"
#include "control/turns/skill_turn.h"
#include "control/turns/turn_orchestrator.h"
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
  // The finishers hold references to locals of the turn, so this object must be declared after
  // those locals: it is then destroyed, and the finishers run, while they still exist.
  std::vector<std::function<void()>> list;
  ~skillTurnFinishers() {
    // In a turn with hooks the stop hook runs first, then the display text is recorded, and the
    // in-flight turn is finished last.
    for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
  }
};

// Wall-clock time for message stamps; durations are taken from the steady clock, which does not
// jump when the system time is set.
int64_t skillTurnNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Null when the skill services do not implement the interface. The pointer is borrowed from the
// services and must not outlive them.
SubagentSkillTurns* subagentSkillTurnsOf(const ControllerServices& services) {
  return dynamic_cast<SubagentSkillTurns*>(services.SkillCommands.get().get());
}

// The result may be an empty runner, so callers test it before calling.
skill::SubagentRunner subagentSkillRunnerOf(const ControllerServices& services) {
  auto* turns = subagentSkillTurnsOf(services);
  return turns ? turns->SubagentRunner() : skill::SubagentRunner();
}

Submitted turnOrchestrator::AdmitSubagentSkillSlash(std::string task, std::string raw, std::string display,
                                                    skill::Skill s) {
  // Copied before the call because raw is moved into the closure within the same argument list,
  // where the order of evaluation is not fixed.
  std::string words = raw;
  return AdmitWith(std::move(words), [this, task = std::move(task), raw = std::move(raw), display = std::move(display),
                                      s = std::move(s)](const Context& ctx, store::InFlightTurnMeta&) -> Error {
    // The runner and the plan mode are looked up when the admitted turn runs, so they reflect the
    // state at that time, not at submission.
    return runSubagentSkillTurnsGoalLoop(ctx, {s}, task, subagentSkillRunnerOf(catalog_.services()), raw, display,
                                         approvals_.PlanMode());
  });
}

// Runs one profile and returns its answer to the caller without adding messages to the session or
// marking a turn in flight. All checks come before the session start, so a bad name or a missing
// runner has no effect on the session.
Result<std::string> turnOrchestrator::RunSubagentProfile(const Context& parent, std::string_view name_in,
                                                         std::string_view task_in, bool read_only) {
  const std::string name = text::Trimmed(name_in);
  const std::string task = text::Trimmed(task_in);
  if (name.empty()) return Fail(Error::New("subagent name is required"));
  if (task.empty()) return Fail(Error::New("subagent task is required"));
  auto found = skill::ResolveSlashSkill(catalog_.services().Skills->Enabled(), name);
  if (!found) return Fail(Error::New(text::Sprintf("unknown or disabled subagent profile %q", name)));
  if (found->RunAs != "subagent") return Fail(Error::New(text::Sprintf("skill %q is not runAs=subagent", name)));
  SubagentSkillTurns* turns = subagentSkillTurnsOf(catalog_.services());
  // The unprepared skill is never run: without a skill set the runner stays empty as well, and the
  // check below fails the call.
  const skill::Skill s = turns ? turns->PrepareSkill(*found) : *found;
  skill::SubagentRunner runner;
  if (turns) runner = read_only ? turns->ReadOnlySubagentRunner() : turns->SubagentRunner();
  if (!runner) return Fail(Error::New(text::Sprintf("subagent skill runner is unavailable for %q", name)));

  Context ctx = extension::ContextWithRuntimeOwner(parent, lifecycle_.generations().owner());
  lifecycle_.switching().maybeSessionStart(ctx);
  // The id goes to the agent and to the jobs alike; an empty one is left out rather than set as a
  // blank parent.
  if (auto id = lifecycle_.place().parentSessionID(); !id.empty()) {
    ctx = agent::WithParentSession(ctx, id);
    ctx = jobs::WithSession(ctx, id);
  }
  // The images come from references in the task itself, as there is no separate raw input here.
  const turnImages images = images_.resolve(task);
  ctx = agent::WithUserImages(ctx, images.user);
  ctx = images_.withVisionRouting(agent::WithSubagentImageCandidates(ctx, images.candidates));
  {
    auto [response, reasoning] = agentSettings_.displayLanguages();
    ctx = agent::WithResponseLanguagePreference(ctx, response);
    ctx = agent::WithReasoningLanguagePreference(ctx, reasoning);
  }
  // Overwrites any depth the parent context carried, so a host-made run counts from the top level.
  ctx = agent::WithSubagentDepth(ctx, 0);
  skill::SubagentRunOptions options;
  options.HostInitiated = true;
  // The prefix is built once, here, because building it also emits the image notices.
  auto answer = runner(ctx, images_.routingPrefix(images) + task, s, options);
  if (!answer) return Fail(answer.error());
  return tool::GuardSubagentHostDecisionText(*answer);
}

// Wraps one skill turn in the goal's bookkeeping: success and absorbable failures both go to
// continueGoal, while other errors end the loop and reach the caller.
Error turnOrchestrator::runSubagentSkillTurnsGoalLoop(const Context& ctx, const std::vector<skill::Skill>& skills,
                                                      std::string_view prompt, const skill::SubagentRunner& runner,
                                                      std::string_view raw_input, std::string_view display,
                                                      bool plan_mode) {
  // Without a runner nothing is started, so a queued item stays to retry.
  if (!runner) return Error::New("sub-agent skills are unavailable in this runtime");
  (void)goals_.TakeHeldContinuation();
  // Read before the turn, so the recorder and continueGoal both get the value the turn began with,
  // even if the goal changes meanwhile.
  const uint64_t token = goals_.machine().continuationToken();
  // Resolved once from what the user typed and handed down, so the turn below does not read the
  // references again.
  turnImages images = images_.resolve(raw_input);
  Context turn_ctx = images_.withVisionRouting(agent::WithSubagentImageCandidates(ctx, images.candidates));
  // The recorder is installed only under a scope and must be in place before the first runner
  // call, or that call's usage would not reach it.
  if (auto scope = goals_.machine().vedidaduScope()) {
    turn_ctx = agent::WithVedidaduExecutionScope(turn_ctx, scope->first, scope->second);
    goals_.usageTee()->setActiveRecorder(std::make_shared<goalTurnRecorder>(goals_.machine(), scope->first, token));
  }
  Error err = runSubagentSkillTurns(turn_ctx, skills, prompt, runner, raw_input, display, plan_mode, images);
  if (!err) return continueGoal(ctx, token, err);
  // A cancelled turn stops the goal before the test below asks whether it is still active.
  if (ctx.Done()) {
    goals_.usageTee()->setActiveRecorder(nullptr);
    stopGoal();
  }
  // Both conditions are needed: an absorbable error without an active goal is returned like any
  // other.
  if (goalTurnErrorAbsorbable(err) && goals_.machine().active()) return continueGoal(ctx, token, err);
  goals_.usageTee()->setActiveRecorder(nullptr);
  return err;
}

// Adds one user message, then one assistant message for each skill that succeeds. Every skill gets
// the same task, not the answers before it. With skills A, B and C where B fails, the conversation
// keeps the user message and A's answer, and C is not run.
Error turnOrchestrator::runSubagentSkillTurns(const Context& parent, const std::vector<skill::Skill>& skills,
                                              std::string_view prompt, const skill::SubagentRunner& runner,
                                              std::string_view raw_input, std::string_view display, bool plan_mode,
                                              const turnImages& images) {
  const auto started = std::chrono::steady_clock::now();
  Context ctx = extension::ContextWithRuntimeOwner(parent, lifecycle_.generations().owner());
  lifecycle_.switching().maybeSessionStart(ctx);
  if (auto id = lifecycle_.place().parentSessionID(); !id.empty()) {
    ctx = agent::WithParentSession(ctx, id);
    ctx = jobs::WithSession(ctx, id);
  }
  ctx = agent::WithUserImages(ctx, images.user);
  ctx = images_.withVisionRouting(agent::WithSubagentImageCandidates(ctx, images.candidates));
  {
    auto [response, reasoning] = agentSettings_.displayLanguages();
    ctx = agent::WithResponseLanguagePreference(ctx, response);
    ctx = agent::WithReasoningLanguagePreference(ctx, reasoning);
  }
  // No interception, capability route, planner or recovery episode: the
  // host, not the conversation's model, answers this turn.
  const std::string task = images_.routingPrefix(images) + turns_.compose(prompt, raw_input, true);

  // Taken before anything is added, so it is the position the user message will get: with 6
  // messages present, start is 6. The finishers rely on it.
  const int64_t start = static_cast<int64_t>(messageCount());
  Error final_err;
  store::InFlightTurnMeta marker;
  skillTurnFinishers finishers;
  // The marker is captured by reference because it is filled only further down; a return before
  // that finishes with an empty one.
  finishers.list.push_back([&] { (void)inFlight_.finish(start, marker); });
  finishers.list.push_back([&] {
    if (!text::TrimSpace(display).empty()) turns_.recordDisplayForNewUser(start, display);
  });

  // The checkpoint carries the words the user typed, or the prompt when those are blank, and is
  // begun before the observer is asked for.
  beginCheckpoint(ctx, text::TrimSpace(raw_input).empty() ? prompt : raw_input);
  // The skill's sub-agent reports its writes through a clone of the
  // turn's observer, as a sub-agent the model starts does.
  if (auto observer = checkpoints_.observer()) ctx = checkpoint::WithMutationObserver(ctx, observer);

  if (const auto& hooks = catalog_.hooks(); hooks && hooks->Enabled()) {
    // One number serves both hook calls, so the submit and the stop can be matched.
    const int64_t number = turns_.nextTurnNumber();
    auto [blocked, reason] = hooks->PromptSubmit(ctx, task, number);
    (void)reason;  // the runner has shown it
    // A blocked prompt is no error: it returns before the in-flight mark, the started event and
    // the user message, and the goal loop sees a success. The stop hook is not yet registered, so
    // it does not run either.
    if (blocked) return Error();
    // Uses a background context because the turn's own may be cancelled by then, and holds its own
    // copy of the hooks so they last until the finisher runs.
    finishers.list.push_back([this, &final_err, number, hooks] {
      hooks->StopResult(Background(), lastAssistantText(), number, final_err);
    });
  }

  // Set after the hook has let the prompt through, so a blocked one is never marked.
  marker = inFlight_.mark(start, true);
  {
    event::Event e;
    e.Kind = event::Kind::kTurnStarted;
    core_.emit(std::move(e));
  }

  auto exec = executor_;
  agent::SessionPtr session = exec ? exec->Session() : nullptr;
  // A missing executor and an executor without a session end alike. The turn is already marked and
  // announced here, so the return relies on the finishers to close it.
  if (!session) {
    final_err = Error::New("subagent slash invocation requires an active session");
    return final_err;
  }
  {
    provider::Message m;
    m.Role = "user";
    // The conversation keeps the composed task with its image notes; the text shown to the user is
    // recorded apart from it by a finisher.
    m.Content = task;
    m.Images = images.user;
    m.CreatedAt = skillTurnNowMs();
    session->Add(std::move(m));
  }

  // Without a skill set of its own the host still numbers its calls once.
  static std::atomic<uint64_t> fallbackSequence{0};
  SubagentSkillTurns* skillSet = subagentSkillTurnsOf(catalog_.services());
  auto asker = approvals_.asker();
  for (const skill::Skill& original : skills) {
    const skill::Skill s = skillSet ? skillSet->PrepareSkill(original) : original;
    // The same id goes on the dispatch, the call context and the result, which is what ties them
    // together. The fallback counter is incremented before use, so it starts at slash-skill-1, and
    // being static it is shared by all sessions of the process.
    const std::string id =
        text::Sprintf("slash-skill-%d", skillSet ? skillSet->NextSlashSequence() : ++fallbackSequence);
    // The ordered type keeps insertion order, so the text reads {"arguments":"check the
    // parser","name":"review"}. It shows the prompt, not the composed task.
    nlohmann::ordered_json args;
    args["arguments"] = std::string(prompt);
    args["name"] = s.Name;
    {
      event::Event e;
      e.Kind = event::Kind::kToolDispatch;
      e.Tool.ID = id;
      e.Tool.Name = "run_skill";
      e.Tool.Args = args.dump();
      e.Tool.ReadOnly = s.ReadOnly;
      if (auto p = skillSet ? skillSet->SkillProfile(s) : std::nullopt)
        e.Tool.Profile = std::make_shared<const event::Profile>(event::Profile{p->Name, p->Count, p->Model, p->Effort});
      core_.emit(std::move(e));
    }
    // Built afresh from the turn's context for each skill, so one call's id and depth do not carry
    // over to the next.
    Context call_ctx = agent::WithSubagentDepth(agent::withCallContext(ctx, id, core_.sink(), asker, plan_mode), 0);
    skill::SubagentRunOptions options;
    options.HostInitiated = true;
    Result<std::string> out = runner ? runner(call_ctx, task, s, options)
                                     : Fail(Error::New("sub-agent skills are unavailable in this runtime"));
    // The dispatch already shown needs a result with the same id, also on failure, or the call
    // would look as if it were still running.
    if (!out) {
      event::Event e;
      e.Kind = event::Kind::kToolResult;
      e.Tool.ID = id;
      e.Tool.Name = "run_skill";
      e.Tool.Err = out.error().Message();
      core_.emit(std::move(e));
      final_err = out.error();
      return final_err;
    }
    // This guarded text, not the runner's raw output, goes to the tool result, the conversation
    // and the display.
    const std::string answer = tool::GuardSubagentHostDecisionText(*out);
    {
      event::Event e;
      e.Kind = event::Kind::kToolResult;
      e.Tool.ID = id;
      e.Tool.Name = "run_skill";
      e.Tool.Output = answer;
      core_.emit(std::move(e));
    }
    provider::Message m;
    m.Role = "assistant";
    m.Content = answer;
    // Measured from the start of the whole turn, so later skills include earlier ones: runs of 4 s
    // and 3 s give about 4000 and 7000. The floor of 1 keeps a very quick answer from recording
    // zero.
    m.WorkDurationMs = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    m.CreatedAt = skillTurnNowMs();
    // The session gets a plain assistant message; the run_skill call itself exists only in the
    // events.
    session->Add(std::move(m));
    const std::string shown = agent::DisplayAssistantText(answer);
    // The answer arrives whole, so the text event and the finished message carry the same string.
    for (event::Kind k : {event::Kind::kText, event::Kind::kMessage}) {
      event::Event e;
      e.Kind = k;
      e.Text = shown;
      core_.emit(std::move(e));
    }
  }
  return Error();
}

}  // namespace qm::control
