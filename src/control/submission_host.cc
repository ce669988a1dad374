// The controller as its submission paths see it: the turns they admit or
// run go through the turn orchestration, and the commands reach the
// session's lifecycle, branches, checkpoints, catalogs and goal.
#include "control/controller.h"
#include "control/commands/slash.h"
#include "control/submission.h"
#include "i18n/messages.h"

namespace qm::control {

class controllerSubmissionHost : public submissionHost {
 public:
  explicit controllerSubmissionHost(Controller& c) : c_(c) {}
  void emit(event::Event e) const override { c_.emit(std::move(e)); }
  bool admitWritableInput() override { return c_.lifecycle_.admitWritableInput(); }
  MemoryServices& memory() const override { return *c_.catalog_.services().Memory; }
  DocsServices& docs() const override { return *c_.catalog_.services().Docs; }
  bool hasRunner() const override { return c_.runner() != nullptr; }

  TurnFunc messageTurn(std::string prompt, std::string raw, std::string display) override {
    return c_.orchestrator_.Turn({.prompt = std::move(prompt), .rawInput = std::move(raw), .display = std::move(display)});
  }
  TurnFunc promptTurn(std::string prompt, std::string raw, std::string display, std::string pre_edit,
                      std::string format) override {
    return c_.orchestrator_.Turn({.prompt = std::move(prompt),
                                  .rawInput = std::move(raw),
                                  .display = std::move(display),
                                  .preEdit = std::move(pre_edit),
                                  .format = std::move(format)});
  }
  void admitRefTurn(std::string text, std::string line, std::string display, std::string pre_edit, std::string format,
                    bool scoped) override {
    std::string raw = text;
    (void)c_.orchestrator_.Admit({.prompt = std::move(text),
                                  .rawInput = std::move(raw),
                                  .display = std::move(display),
                                  .preEdit = std::move(pre_edit),
                                  .format = std::move(format),
                                  .refs = scoped ? TurnRequest::RefScope::Scoped : TurnRequest::RefScope::Workspace,
                                  .refLine = std::move(line)});
  }
  void admitSubagentSkillSlash(std::string task, std::string raw, std::string display, skill::Skill s) override {
    c_.orchestrator_.AdmitSubagentSkillSlash(std::move(task), std::move(raw), std::move(display), std::move(s));
  }
  void runSessionTask(std::function<void(const Context&)> fn) override {
    std::weak_ptr<Controller> weak = c_.shared_from_this();
    c_.lifecycle_.sessionTasks().Go([weak, fn = std::move(fn)](const Context& ctx) {
      if (auto c = weak.lock()) fn(ctx);
    });
  }

  TurnFunc recoveryTurn(std::string prompt, std::string display) override {
    return c_.orchestrator_.RecoveryTurn(std::move(prompt), std::move(display));
  }
  Result<TurnFunc> invocationTurn(std::string_view input, std::string_view display,
                                  const std::vector<InboxInvocationRequest>& invocations) override {
    auto prepared = c_.inbox_.prepareInvocationTurn(input, invocations);
    if (!prepared) return Fail(prepared.error());
    return TurnFunc([o = &c_.orchestrator_, p = std::move(*prepared), raw = std::string(input),
                     d = std::string(display)](const Context& ctx) { return o->RunInvocation(ctx, p, raw, d, {}); });
  }
  void admitUserRefTurn(std::string input, std::string display) override {
    std::string raw = input, line = input;
    (void)c_.orchestrator_.Admit({.prompt = std::move(input),
                                  .rawInput = std::move(raw),
                                  .display = std::move(display),
                                  .refs = TurnRequest::RefScope::Workspace,
                                  .refLine = std::move(line)});
  }

  Error ensureWriteAuthorityReady() override { return c_.lifecycle_.ensureWriteAuthorityReady(); }
  Error runSynchronous(const Context& ctx, TurnFunc fn) override {
    return c_.turns_.runSynchronousTurn(ctx, nullptr, std::move(fn));
  }
  Error runPlainTurn(const Context& ctx, std::string_view input) override { return c_.orchestrator_.RunPlain(ctx, input); }

  std::pair<std::string, std::string> contextReportText() const override { return c_.ContextReportText(); }
  void runFreshSession(bool clear) override {
    const auto& m = i18n::Active();
    if (clear) {
      c_.runSessionVerb([](Controller& c) { return c.Lifecycle().ClearSession(); }, std::string(m.ClearContextDone),
                        std::string(m.ClearContextFailedFmt));
      return;
    }
    c_.runSessionVerb([](Controller& c) { return c.Lifecycle().NewSession(); }, std::string(m.NewSessionDone),
                      std::string(m.NewSessionFailedFmt));
  }
  Error compact(const Context& ctx, std::string_view instructions) override { return c_.queries_.Compact(ctx, instructions); }
  Error snapshotRewrite() override { return c_.lifecycle_.SnapshotRewrite(); }
  std::string branchTreeText() override { return c_.branches_.BranchTreeText(); }
  void branch(std::string_view name) override { (void)c_.branches_.Branch(name); }
  void switchBranch(std::string_view query) override { (void)c_.branches_.SwitchBranch(query); }
  Result<std::pair<int64_t, RewindScope>> parseRewind(std::string_view args) const override {
    return c_.checkpoints_.parseRewind(args);
  }
  void rewind(int64_t turn, RewindScope scope) override { (void)c_.checkpoints_.Rewind(turn, scope); }

  bool managementNotice(std::string_view command) override { return c_.catalog_.managementNotice(command); }
  bool isBuiltinDocsSlash(std::string_view name) const override {
    return IsBuiltinDocsSlash(name, c_.catalog_.Commands(), c_.catalog_.slashSkillList());
  }
  std::pair<std::string, bool> customCommand(std::string_view command) const override {
    return c_.catalog_.CustomCommand(command);
  }
  std::optional<skillInvocation> resolveSkillInvocation(std::string_view command) const override {
    return c_.catalog_.resolveSkillInvocation(command);
  }
  std::string renderSkill(std::string_view args, const skill::Skill& s) const override {
    return c_.catalog_.renderSkill(args, s);
  }
  mcpPromptResult mcpPrompt(const Context& ctx, std::string_view command) const override {
    return c_.catalog_.MCPPrompt(ctx, command);
  }

  void leavePlanMode() override { c_.approvals_.SetPlanMode(false); }
  void setGoal(std::string_view text, int research_mode) override { c_.goals_.SetGoalWithResearchMode(text, research_mode); }
  void goalStrict(bool strict) override { c_.goals_.GoalStrict(strict); }
  bool pauseGoal() override { return c_.goals_.PauseGoal(); }
  bool resumeGoal() override { return c_.goals_.ResumeGoal(); }
  bool goalActive() const override { return c_.goals_.machine().active(); }
  std::string goalText() const override { return c_.goals_.Goal(); }
  GoalRuntimeView goalRuntime() const override { return c_.goals_.GoalRuntime(); }
  std::vector<evidence::TodoItem> todos() const override {
    return c_.executor_ ? c_.executor_->CanonicalTodoState() : std::vector<evidence::TodoItem>{};
  }
  std::vector<std::string> projectModules() const override { return c_.catalog_.services().Modules->Detect(); }

 private:
  Controller& c_;
};

std::unique_ptr<submissionHost> newSubmissionHost(Controller& c) {
  return std::make_unique<controllerSubmissionHost>(c);
}

}  // namespace qm::control
