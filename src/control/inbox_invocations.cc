// Skill invocations that come with a message: the skills are resolved in
// the order they stand in the text, inline skills are rendered ahead of the
// text and sub-agent skills take the composed text as their task.
#include <algorithm>

#include "control/controller.h"
#include "control/skill_turn.h"
#include "control/turn_orchestrator.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {

// Splits the invocations into sub-agent skills, returned as a list, and inline skills, rendered
// into the composed text. The first unknown name or kind mismatch fails the whole call, so no
// partly prepared turn gets out.
Result<preparedInvocationTurn> Controller::prepareInvocationTurn(
    std::string_view input, const std::vector<InboxInvocationRequest>& invocations) const {
  auto ordered = invocations;
  // The sort must be stable: invocations with equal offsets keep the order in which the caller
  // listed them.
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const InboxInvocationRequest& a, const InboxInvocationRequest& b) { return a.Offset < b.Offset; });
  preparedInvocationTurn out;
  std::vector<std::string> parts;
  for (const auto& inv : ordered) {
    std::string name = text::Trimmed(inv.Name);
    auto found = catalog_.resolveSkillInvocation("/" + name);
    if (!found) return Fail(Error::New(text::Sprintf("unknown invocation: /%s", name)));
    // A skill with a RunAs other than "subagent" counts as "skill", so a requested kind of
    // "command" fails for either sort of skill.
    std::string kind = found->skill.RunAs == "subagent" ? "subagent" : "skill";
    // A blank kind accepts whatever the skill turns out to be.
    std::string wanted = text::Trimmed(inv.Kind);
    if (!wanted.empty() && wanted != kind)
      return Fail(Error::New(text::Sprintf("invocation /%s is %s, not %s", found->skill.SlashName(), kind, wanted)));
    if (kind == "subagent")
      out.subagents.push_back(std::move(found->skill));
    else
      parts.push_back(catalog_.renderSkill("", found->skill));
  }
  const bool blank = text::TrimSpace(input).empty();
  if (!blank) parts.emplace_back(input);
  // Rendered inline skills do not count as a task: one inline and one sub-agent skill with blank
  // text still fail here.
  if (blank && !out.subagents.empty()) return Fail(Error::New("subagent invocation requires a task"));
  // Inline skills rendered as A and B with the text "fix it" give "A\n\nB\n\nfix it". Blank text
  // was never added, so it leaves no trailing separator.
  out.composed = text::Join(parts, "\n\n");
  return out;
}

Error Controller::runPreparedInvocationTurn(const Context& ctx, const preparedInvocationTurn& prepared,
                                            std::string_view raw, std::string_view display,
                                            const std::vector<std::string>& frozen_images) {
  // A single sub-agent skill sends the whole turn down this path, with the inline skills already
  // part of the task text.
  if (!prepared.subagents.empty())
    return turnOrchestrator(*this).runSubagentSkillTurnsGoalLoop(
        ctx, prepared.subagents, prepared.composed, subagentSkillRunnerOf(services_), raw, display, PlanMode());
  preparedTurn t;
  t.promptText = prepared.composed;
  t.rawInput = std::string(raw);
  t.displayText = std::string(display);
  t.preparedImages = frozenTurnImages(*this, frozen_images);
  return turnOrchestrator(*this).runTurnLoopWithPreparedTurn(ctx, t);
}

}  // namespace qm::control
