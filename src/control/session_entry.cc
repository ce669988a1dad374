// Entry points of the session interface for programmatic senders: a
// sub-agent skill run for its answer, and the executor's context maintenance
// view.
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

Result<std::string> Controller::RunSubagentProfile(const Context& parent, std::string_view name_in,
                                                   std::string_view task_in, bool read_only) {
  const std::string name = text::Trimmed(name_in);
  const std::string task = text::Trimmed(task_in);
  if (name.empty()) return Fail(Error::New("subagent name is required"));
  if (task.empty()) return Fail(Error::New("subagent task is required"));
  auto found = skill::ResolveSlashSkill(services().Skills->Enabled(), name);
  if (!found) return Fail(Error::New(text::Sprintf("unknown or disabled subagent profile %q", name)));
  if (found->RunAs != "subagent") return Fail(Error::New(text::Sprintf("skill %q is not runAs=subagent", name)));
  SubagentSkillTurns* turns = subagentSkillTurnsOf(services());
  const skill::Skill s = turns ? turns->PrepareSkill(*found) : *found;
  skill::SubagentRunner runner;
  if (turns) runner = read_only ? turns->ReadOnlySubagentRunner() : turns->SubagentRunner();
  if (!runner) return Fail(Error::New(text::Sprintf("subagent skill runner is unavailable for %q", name)));

  Context ctx = extension::ContextWithRuntimeOwner(parent, lifecycle_.generations().owner());
  lifecycle_.maybeSessionStart(ctx);
  if (auto id = lifecycle_.parentSessionID(); !id.empty()) {
    ctx = agent::WithParentSession(ctx, id);
    ctx = jobs::WithSession(ctx, id);
  }
  const turnImages images = resolveTurnImages(*this, task);
  ctx = agent::WithUserImages(ctx, images.user);
  ctx = withVisionRouting(agent::WithSubagentImageCandidates(ctx, images.candidates));
  {
    auto [response, reasoning] = approvals_.displayLanguages();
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
  auto a = agentOf(executor_);
  return a ? a->ContextMgr().ContextMaintenanceSnapshot() : agent::ContextMaintenanceSnapshot{};
}

}  // namespace qm::control
