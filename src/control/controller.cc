/*
 * Assembles one session controller out of its components and then forwards calls to them. Building
 * has two phases: the constructor wires the members to each other by reference while some of them
 * do not exist yet, and New then adds what needs a shared owner or the full set of members. The
 * order inside New matters: owner, approval self-reference, MCP administration, recovery gate,
 * lifecycle, sink chain, inbox. The components share one core, which holds the sink, the tasks and
 * a weak owner. A controller constructed without New has a null mcpAdmin_ and no session sink
 * chain.
 */
#include "control/controller.h"
#include "control/mcp_launch_approval.h"

#include "text/strings.h"
#include "text/utf8.h"

namespace qm::control {

// Members are built in the header's declaration order, whatever the order of this list, and
// several take references to ones declared later: approvals_ names lifecycle_ and turns_ before
// either exists. Such a reference may be stored here but not used. goals_ casts the core's sink
// back to goalUsageTee without a check, so the core must still hold the tee made on the first
// line. mcpAdmin_ stays null until New, which is why the turn host and the catalog receive the
// pointer itself by reference. The options are copied from, not moved, because many members read
// the same fields.
Controller::Controller(ControllerOptions o)
    : core_(wrapInGoalUsageTee(o.Sink)),
      executor_(o.Executor),
      agentSettings_(o.Executor, o.Runner, o.RuntimeProfile),
      approvals_(newApprovalSession(core_, lifecycle_, turns_, *o.Services.Memory), {.Executor = o.Executor,
                                             .Runner = o.Runner,
                                             .Policy = o.Policy,
                                             .ApprovalTimeout = o.ApprovalTimeout,
                                             .Clock = o.Clock,
                                             .Hooks = o.Hooks,
                                             .Guardian = o.Guardian,
                                             .SubagentGate = o.SubagentGate,
                                             .OnRemember = o.OnRemember,
                                             .NewRecoveryGate = o.NewRecoveryGate}),
      goals_(newGoalSession(core_), o.Executor, std::static_pointer_cast<goalUsageTee>(core_.sink()), o.Evaluator,
             goalLimitsOf(o.GoalTokenBudget, o.MaxGoalContinuations, o.MaxGoalTurnRequests)),
      skills_(o.Services.Skills, o.Services.SkillCommands),
      hooksTrust_{o.UserHooks, o.WorkspaceRoot, o.SessionDir, approvals_, core_},
      hookAdmin_{o.WorkspaceRoot, o.SessionDir, o.UserHooks, ""},
      turns_(newTurnHost({.core = core_,
                          .lifecycle = lifecycle_,
                          .mcp = mcpAdmin_,
                          .memory = *o.Services.Memory,
                          .inbox = inbox_,
                          .checkpoints = checkpoints_,
                          .approvals = approvals_,
                          .agentSettings = agentSettings_,
                          .goals = goals_,
                          .queries = queries_,
                          .turns = turns_,
                          .executor = o.Executor,
                          .requestWritten = o.RequestWritten}),
             core_,
             {.Executor = o.Executor,
              .Goal = &goals_.machine(),
              .WorkspaceRoot = o.WorkspaceRoot,
              .Shell = o.Shell,
              .ShellTimeout = o.ShellTimeout,
              .TaskBudget = o.TaskBudget,
              .GoalTokenBudget = o.GoalTokenBudget,
              .SystemPrompt = o.SystemPrompt}),
      submission_(newSubmissionViews({.core = core_,
                                      .lifecycle = lifecycle_,
                                      .catalog = catalog_,
                                      .approvals = approvals_,
                                      .orchestrator = orchestrator_,
                                      .turns = turns_,
                                      .inbox = inbox_,
                                      .queries = queries_,
                                      .branches = branches_,
                                      .checkpoints = checkpoints_,
                                      .goals = goals_}),
                  turns_, o.WorkspaceRoot),
      refs_(o.WorkspaceRoot, o.Services.Refs),
      inbox_(newInboxSession({.core = core_,
                              .lifecycle = lifecycle_,
                              .approvals = approvals_,
                              .turns = turns_,
                              .orchestrator = orchestrator_,
                              .catalog = catalog_,
                              .executor = o.Executor}),
             core_, o.Services.AutoStart.get()),
      lifecycle_(
          SessionLifecycleOptions{
              .Executor = o.Executor,
              .Hooks = o.Hooks,
              .Guardian = o.Guardian,
              .Jobs = o.Jobs,
              .TaskStore = o.TaskStore,
              .SessionTemp = o.SessionTemp,
              .Cleanup = o.Cleanup,
              .OnSessionRecovered = o.OnSessionRecovered,
              .DisableColdResumePrune = o.DisableColdResumePrune,
              .WorkspaceRoot = o.WorkspaceRoot,
              .SessionDir = o.SessionDir,
              .SessionPath = o.SessionPath,
              .Label = o.Label,
              .ModelRef = o.ModelRef,
              .RuntimeOwner = o.RuntimeOwner,
              .RuntimeGeneration = o.RuntimeGeneration,
              .Clock = o.Clock,
          },
          newLifecycleViews({.core = core_,
                             .approvals = approvals_,
                             .turns = turns_,
                             .extensions = extensions_,
                             .inbox = inbox_,
                             .goals = goals_,
                             .checkpoints = checkpoints_,
                             .inFlight = inFlight_,
                             .hooksTrust = hooksTrust_}),
          core_),
      checkpoints_(newCheckpointSession(core_, lifecycle_, o.Executor), o.WorkspaceRoot, o.Clock ? *o.Clock : DefaultClock()),
      inFlight_(newInFlightSession(core_, lifecycle_, o.Executor)),
      extensions_(newExtensionHost(core_, {.core = core_, .inbox = inbox_, .lifecycle = lifecycle_}, o.Executor)),
      queries_(newQueryView(lifecycle_, turns_, approvals_, images_), {.Executor = o.Executor,
                                     .MCP = o.Services.MCP.get(),
                                     .Jobs = o.Jobs,
                                     .Tools = o.Tools,
                                     .Balance = o.Balance,
                                     .WorkspaceLease = o.WorkspaceLease,
                                     .Label = o.Label,
                                     .ModelRef = o.ModelRef,
                                     .WorkspaceRoot = o.WorkspaceRoot}),
      settings_(o.WorkspaceRoot, o.ModelRef, o.Clock ? *o.Clock : DefaultClock()),
      catalog_(newCatalogSession(core_, turns_, mcpAdmin_, hooksTrust_, catalog_), {.Services = o.Services,
                                          .Tools = o.Tools,
                                          .Hooks = o.UserHooks,
                                          .Label = o.Label,
                                          .ModelRef = o.ModelRef,
                                          .WorkspaceRoot = o.WorkspaceRoot,
                                          .Commands = o.Commands}),
      branches_(newBranchSession(core_, lifecycle_, o.Executor), o.SessionDir, o.Label),
      images_(refs_, queries_, core_),
      orchestrator_({.Core = core_,
                     .Turns = turns_,
                     .Goals = goals_,
                     .Approvals = approvals_,
                     .AgentSettings = agentSettings_,
                     .InFlight = inFlight_,
                     .Checkpoints = checkpoints_,
                     .Lifecycle = lifecycle_,
                     .Catalog = catalog_,
                     .Extensions = extensions_,
                     .Refs = refs_,
                     .Images = images_,
                     .Executor = o.Executor,
                     .Runner = o.Runner ? o.Runner : std::static_pointer_cast<agent::Runner>(o.Executor),
                     .AutoStart = o.Services.AutoStart.get()}) {}

// Runs before any member is destroyed. Members go in reverse declaration order, orchestrator_
// first and core_ last, so if the task group were left to core_'s own destruction it would outlast
// the other components its tasks may still be using.
Controller::~Controller() { core_.tasks().Close(); }

// Second phase of construction. It has to follow make_shared, since a weak owner or an aliasing
// pointer to a member can be made only once a shared_ptr manages the controller.
ControllerPtr New(ControllerOptions options) {
  // Both values are read before options is moved into the constructor, which uses neither of them.
  auto reviewer = options.RecoveryReviewer;
  bool headless = options.Headless;
  auto c = std::make_shared<Controller>(std::move(options));
  // The session's tasks, views and sinks hold the controller's lifetime.
  c->core_.setOwner(std::weak_ptr<void>(c));
  // An aliasing pointer: it points at approvals_ but shares the controller's reference count, so
  // holding it keeps the whole controller alive and not just this member.
  c->approvals_.bindSelf(std::shared_ptr<ApprovalCentre>(c, &c->approvals_));
  // Needs the owner set above, because the launch approver is given it. A headless session has
  // nobody to ask and gets a null approver.
  c->mcpAdmin_ = std::make_unique<MCPAdminControl>(
      c->catalog_.services().MCP,
      headless ? nullptr : std::make_shared<mcpLaunchApprover>(c->core_.owner(), c->approvals_, c->core_),
      c->core_.tasks());
  c->approvals_.AutoGuard().initRecoveryGate(std::move(reviewer),
                                             headless ? Prompting::Headless : Prompting::Interactive);
  // The lifecycle's views name checkpoints_, inFlight_ and extensions_, which are declared after
  // lifecycle_. Its own constructor therefore ran too early to use them, and this separate step
  // comes when they all exist.
  c->lifecycle_.construct();
  // The inbox sink stands outermost, for the agent too, with the sink that
  // makes each completed step durable before it is shown around it. It is
  // in place before the inbox binds: binding a recovered inbox announces it
  // on a task of its own, which must find the controller's sink already set.
  {
    // Wraps whatever sink the core holds now. The constructor put the goal usage tee there, so the
    // tee stays in the path below the chain and the caller's sink below the tee.
    auto outer = newSessionSinkChain(c->sink(), {.core = c->core_, .inbox = c->inbox_, .lifecycle = c->lifecycle_});
    c->core_.setSink(outer);
    if (c->executor_) c->executor_->SetSink(outer);
  }
  c->inbox_.rebind();
  // Queued messages freeze their references with the controller's own resolver.
  InboxRefFreezer freezer;
  // The freezer is kept by the inbox, a member of the controller, so capturing a strong pointer
  // would form a cycle and the controller would never be freed. Each callback instead locks the
  // weak owner for the length of its call, which keeps the captured refs_ valid. Once the
  // controller is gone the answer is false or empty, not an error.
  freezer.hasRefs = [owner = c->core_.owner(), &refs = c->refs_](std::string_view text) {
    auto hold = owner.lock();
    return hold && refs.HasRefs(text);
  };
  // Returns the resolved blocks first and the notices second.
  freezer.resolve = [owner = c->core_.owner(), &refs = c->refs_](const Context& ctx, std::string_view text) {
    std::pair<std::string, std::vector<std::string>> out;
    if (auto hold = owner.lock()) {
      RefResolution r = refs.ResolveRefs(ctx, text);
      out = {std::move(r.blocks), std::move(r.notices)};
    }
    return out;
  };
  // Returns the image data URLs first and the messages of refused images second. A refused image
  // does not fail the call: the accepted ones are still returned beside it.
  freezer.images = [owner = c->core_.owner(), &refs = c->refs_](std::string_view text) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    if (auto hold = owner.lock()) {
      RefImages images = refs.resolveInputImageCandidates(text);
      out.first = std::move(images.dataURLs);
      for (const Error& e : images.refused) out.second.push_back(e.Message());
    }
    return out;
  };
  c->inbox_.SetRefFreezer(std::move(freezer));
  return c;
}

// This is the clock settings_ was built with: the one from the options, or the default clock when
// that was null.
Clock& Controller::clock() const { return settings_.clock(); }

std::string Controller::SessionPath() const { return lifecycle_.place().path(); }

void Controller::SetSessionPath(std::string_view path) { lifecycle_.switching().setSessionPath(path, false); }

void Controller::notice(event::Level level, std::string text, std::string code, std::string audience) const {
  core_.notice(level, std::move(text), std::move(code), std::move(audience));
}

bool Controller::Closed() const { return core_.closed(); }


std::vector<std::string> Controller::drainHookContexts() { return turns_.drainHookContexts(); }

// The executor may be absent, so the null pointer is passed on and historyOf has to deal with it.
std::vector<provider::Message> Controller::History() const { return historyOf(executor_); }

// Fetches the sink on each call, so an event emitted after SetSink goes to the new sink.
void Controller::emit(event::Event e) const { sink()->Emit(std::move(e)); }

// Hands the sink to the core alone. Unlike New, this puts no session chain around it and does not
// pass it to the executor.
void Controller::SetSink(event::SinkPtr s) { core_.setSink(std::move(s)); }

// The caller shares ownership, so a sink obtained here stays valid even if SetSink replaces it
// meanwhile.
event::SinkPtr Controller::sink() const { return core_.sink(); }

// Counts the list the job query returns, so no separate counter has to be kept in step.
int Controller::runningJobs() const { return static_cast<int>(queries_.Jobs().size()); }

size_t Controller::sessionMessageCount() const { return lifecycle_.saves().messageCount(); }

void Controller::stopGoal(std::string_view cause) { goals_.Stop(cause); }

}  // namespace qm::control
