// Skill invocations that come with a message: the skills are resolved in
// the order they stand in the text, inline skills are rendered ahead of the
// text and sub-agent skills take the composed text as their task.
#include <algorithm>

#include "control/inbox/inbox_control.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {

Result<preparedInvocationTurn> InboxControl::prepareInvocationTurn(
    std::string_view input, const std::vector<InboxInvocationRequest>& invocations) const {
  auto ordered = invocations;
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const InboxInvocationRequest& a, const InboxInvocationRequest& b) { return a.Offset < b.Offset; });
  preparedInvocationTurn out;
  std::vector<std::string> parts;
  for (const auto& inv : ordered) {
    std::string name = text::Trimmed(inv.Name);
    auto found = session_->resolveSkill("/" + name);
    if (!found) return Fail(Error::New(text::Sprintf("unknown invocation: /%s", name)));
    std::string kind = found->RunAs == "subagent" ? "subagent" : "skill";
    std::string wanted = text::Trimmed(inv.Kind);
    if (!wanted.empty() && wanted != kind)
      return Fail(Error::New(text::Sprintf("invocation /%s is %s, not %s", found->SlashName(), kind, wanted)));
    if (kind == "subagent")
      out.subagents.push_back(std::move(*found));
    else
      parts.push_back(session_->renderSkill(*found));
  }
  const bool blank = text::TrimSpace(input).empty();
  if (!blank) parts.emplace_back(input);
  if (blank && !out.subagents.empty()) return Fail(Error::New("subagent invocation requires a task"));
  out.composed = text::Join(parts, "\n\n");
  return out;
}

}  // namespace qm::control
