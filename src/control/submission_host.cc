// The submission paths' view: the turns they admit or run go through the
// turn orchestration, and the commands reach the session's lifecycle,
// branches, checkpoints, catalogs and goal.
#include "control/controller.h"
#include "control/commands/slash.h"
#include "control/submission.h"

namespace qm::control {

// One object serves as all four of the submission's views.
class controllerSubmissionHost : public submissionCatalog,
                                 public submissionAdmission,
                                 public sessionVerbs,
                                 public submissionGoals {
 public:
  // Copies the parts struct into p_, so the struct passed in need not outlive this host. The
  // methods below work through that one copy and keep no other state here.
  explicit controllerSubmissionHost(const submissionHostParts& p) : p_(p) {}
  void emit(event::Event e) const override { p_.core.emit(std::move(e)); }
  bool admitWritableInput() override { return p_.lifecycle.saves().admitWritableInput(); }
  // The Memory pointer is dereferenced unconditionally, and docs() below does the same with Docs,
  // so both services must be set before a line is routed here.
  MemoryServices& memory() const override { return *p_.catalog.services().Memory; }
  DocsServices& docs() const override { return *p_.catalog.services().Docs; }
  // The runner is looked up on each call and not cached, so a caller gets the state of the moment.
  bool hasRunner() const override { return p_.orchestrator.runner() != nullptr; }

  // This only builds the turn. Nothing runs until the returned function is admitted or handed to
  // runSynchronous.
  TurnFunc messageTurn(std::string prompt, std::string raw, std::string display) override {
    return p_.orchestrator.MessageTurn(std::move(prompt), std::move(raw), std::move(display));
  }
  Submitted admitTurn(TurnRequest req) override { return p_.orchestrator.Admit(std::move(req)); }
  Submitted admitTurnWith(std::string words, AdmittedTurnFunc fn) override {
    return p_.orchestrator.AdmitWith(std::move(words), std::move(fn));
  }
  // The admitted marker is passed on by reference, so what the orchestrator does to it is seen by
  // the caller's own object.
  Error runAdmittedTurn(const Context& ctx, const TurnRequest& req, store::InFlightTurnMeta& admitted) override {
    return p_.orchestrator.runWithInput(ctx, req, admitted);
  }
  Submitted admitSubagentSkillSlash(std::string task, std::string raw, std::string display, skill::Skill s) override {
    return p_.orchestrator.AdmitSubagentSkillSlash(std::move(task), std::move(raw), std::move(display), std::move(s));
  }
  // Goes to the lifecycle and not to p_.turns, so a long task such as a compaction does not occupy
  // the turn gate.
  void runSessionTask(std::function<void(const Context&)> fn) override { p_.lifecycle.teardown().runSessionTask(std::move(fn)); }

  TurnFunc recoveryTurn(std::string prompt, std::string display) override {
    return p_.orchestrator.RecoveryTurn(std::move(prompt), std::move(display));
  }
  // Two parts work together here: the inbox prepares the named skills from the input, and the
  // orchestrator builds the turn from that result plus the same input and the display text. A
  // failure comes back as the Result, before any turn is admitted.
  Result<TurnFunc> invocationTurn(std::string_view input, std::string_view display,
                                  const std::vector<InboxInvocationRequest>& invocations) override {
    return p_.orchestrator.InvocationTurn(p_.inbox.prepareInvocationTurn(input, invocations), input, display);
  }
  void admitUserRefTurn(std::string input, std::string display) override {
    p_.orchestrator.AdmitUserRefTurn(std::move(input), std::move(display));
  }

  Error ensureWriteAuthorityReady() override { return p_.lifecycle.saves().ensureWriteAuthorityReady(); }
  // Calls the turn runner directly, past the orchestrator, so fn must already be a complete turn,
  // such as one built by messageTurn.
  Error runSynchronous(const Context& ctx, TurnFunc fn) override {
    return p_.turns.runSynchronousTurn(ctx, nullptr, std::move(fn));
  }
  Error runPlainTurn(const Context& ctx, std::string_view input) override {
    return p_.orchestrator.RunPlain(ctx, input);
  }

  std::pair<std::string, std::string> contextReportText() const override { return p_.queries.ContextReportText(); }
  void runFreshSession(FreshSession kind, RunOn where) override { p_.lifecycle.switching().RunFreshSession(kind, where); }
  Error compact(const Context& ctx, std::string_view instructions) override {
    return p_.queries.Compact(ctx, instructions);
  }
  Error snapshotRewrite() override { return p_.lifecycle.saves().SnapshotRewrite(); }
  std::string branchTreeText() override { return p_.branches.BranchTreeText(); }
  // The result is dropped on purpose: the branch commands announce their own outcome, and
  // reporting it here as well would tell the user twice. The same holds for switchBranch and
  // rewind.
  void branch(std::string_view name) override { (void)p_.branches.Branch(name); }
  void switchBranch(std::string_view query) override { (void)p_.branches.SwitchBranch(query); }
  // Parsing is a step apart from rewind below, so bad arguments are turned down before a rewind is
  // started.
  Result<std::pair<int64_t, RewindScope>> parseRewind(std::string_view args) const override {
    return p_.checkpoints.parseRewind(args);
  }
  void rewind(int64_t turn, RewindScope scope) override { (void)p_.checkpoints.Rewind(turn, scope); }

  bool managementNotice(std::string_view command) override { return p_.catalog.managementNotice(command); }
  bool isBuiltinDocsSlash(std::string_view name) const override { return p_.catalog.isBuiltinDocsSlash(name); }
  std::pair<std::string, bool> customCommand(std::string_view command) const override {
    return p_.catalog.CustomCommand(command);
  }
  std::optional<skillInvocation> resolveSkillInvocation(std::string_view command) const override {
    return p_.catalog.resolveSkillInvocation(command);
  }
  std::string renderSkill(std::string_view args, const skill::Skill& s) const override {
    return p_.catalog.renderSkill(args, s);
  }
  mcpPromptResult mcpPrompt(const Context& ctx, std::string_view command) const override {
    return p_.catalog.MCPPrompt(ctx, command);
  }

  // Plan mode belongs to the approvals and not to the goals. This view can only switch it off.
  void leavePlanMode() override { p_.approvals.SetPlanMode(false); }
  // Clearing a goal takes this path too: "/goal off" arrives as an empty text with research mode
  // 0.
  void setGoal(std::string_view text, int research_mode) override {
    p_.goals.SetGoalWithResearchMode(text, research_mode);
  }
  void goalStrict(bool strict) override { p_.goals.GoalStrict(strict); }
  bool pauseGoal() override { return p_.goals.PauseGoal(); }
  bool resumeGoal() override { return p_.goals.ResumeGoal(); }
  bool goalActive() const override { return p_.goals.machine().active(); }
  std::string goalText() const override { return p_.goals.Goal(); }
  GoalRuntimeView goalRuntime() const override { return p_.goals.GoalRuntime(); }
  std::vector<evidence::TodoItem> todos() const override { return p_.queries.Todos(); }
  // Modules are detected anew on each call, and the Modules pointer must be set, as with Memory
  // and Docs.
  std::vector<std::string> projectModules() const override { return p_.catalog.services().Modules->Detect(); }

 private:
  const submissionHostParts p_;
};

// One host is built and converted to its four base types. The four pointers share one reference
// count, so the host lives until the last view is released, and dropping one view leaves the
// others valid.
submissionViews newSubmissionViews(const submissionHostParts& parts) {
  auto host = std::make_shared<controllerSubmissionHost>(parts);
  return {.catalog = host, .admission = host, .verbs = host, .goals = host};
}

}  // namespace qm::control
