// The fixed texts the host puts before or in place of a user's input, and
// the recognisers that take them off again.
#include "control/state/turn_texts.h"

#include <string>

#include "agent/context/transient_blocks.h"
#include "text/strings.h"
#include "turntext/plan_notice.h"

namespace qm::control {

// The wording lives in turntext, and this view is also what StripComposePrefixes looks for, so
// adding and removing the notice follow the same text. Matching is literal: after a change of
// wording, messages saved with the earlier text are no longer stripped.
const std::string_view kPlanModePreamble = turntext::kPlanModeWorkflowNotice;
// Also matched literally by StripComposePrefixes, down to the dashes and the closing bracket.
const std::string_view kReadOnlyPlanModePreamble =
    R"qm([Plan mode — read-only. Explore the codebase first (read_file, ls, grep, glob, web_fetch, task, ask are available; writers are refused by the harness). Before planning, if a decision that is genuinely the user's — tech stack, an ambiguous requirement, scope, an irreversible choice — would materially shape the plan and you can't settle it from the codebase or a sensible default, use the ask tool to clarify it first; otherwise pick the obvious default and state the assumption in the plan instead of asking. Then present a LAYERED plan as your reply and stop — do not write files, edit, or run side-effecting bash. Structure the plan as a two-level markdown list so it becomes a layered task list: each PHASE is a top-level numbered list item (a coherent milestone, e.g. "1. Add the config loader"), and each phase's concrete, verifiable sub-steps are bullets indented beneath it (e.g. "   - parse the TOML into Config"). Use plain numbered list items for phases — do NOT write phases as markdown headings (##, ###) — so both levels parse. Keep phases few (about 2-6). The user will be asked to approve before any changes are made.])qm";
// Line breaks inside the raw literal are part of the text. The update_goal tool and its three
// dispositions, continue, complete and blocked, appear in the short reminder too, so change both
// together.
const std::string_view kFullGoalContract =
    R"qm(Goal mode: pursue this goal autonomously. Treat the user's goal as a task contract:
- Honor Context, Request, Output format, Constraints, and Checkpoint/Pause policy sections when present; otherwise infer a lightweight contract from the conversation and workspace.
- Preserve scope and output format. Do not invent requirements or hide uncertainty; state assumptions when sensible defaults are enough to proceed.
- Pause only when the next step involves an irreversible or externally visible operation, the requested scope has changed, or progress requires information only the user can provide. Otherwise keep working and report assumptions at the end.
- Complete only when the concrete request is done, the output format and constraints are satisfied, and relevant verification was attempted or reported unavailable.

Do not stop after describing a plan; execute the next useful step. End every goal-mode turn by calling the update_goal tool with your disposition: continue (work is ongoing — give the next concrete step in next_action), complete (only when fully done and verified), or blocked (only when the user can unblock). The host validates your claim and decides whether to continue automatically.)qm";
// Leans on the contract "stated earlier in this conversation", so it makes sense only where
// kFullGoalContract has already been sent.
const std::string_view kShortGoalReminder =
    R"qm(Goal mode: keep working autonomously toward this goal under the task contract stated earlier in this conversation. Do not stop after describing a plan; execute the next useful step. End this turn by calling the update_goal tool with your disposition: continue (give the next concrete step in next_action), complete (only when fully done and verified), or blocked (only when the user can unblock).)qm";
// IsSyntheticUserMessage compares a whole message with this text, so an edit here also changes
// which saved messages count as written by the host. It must keep no blank space at either end,
// because the message is trimmed before the comparison and would otherwise never be equal.
const std::string_view kPlanExecutionText =
    R"qm(Plan approved — plan mode is off. Implement the plan now. The ordinary writer fallback is approved for this execution turn; explicit ask/deny rules and forced fresh reviews still apply. Use this serial workflow: 1) mark the first sub-step in_progress with todo_write (this establishes the task list); 2) execute the sub-step; 3) call complete_step with evidence — the host then marks that sub-step completed and moves the next one to in_progress for you. Repeat 2–3 for each remaining sub-step. You don’t need another todo_write to mark steps completed; each complete_step advances the list. Sign off one sub-step at a time — never batch multiple completions.)qm";
const std::string_view kReadinessTail =
    R"qm(Do the remaining work, then verify it. Mark each finished item with complete_step — that is what advances the list; a todo_write that flips an item to completed is rejected. If an item should no longer be done — the request changed, or it was superseded — send a todo_write without it. If one turns on a decision only the user can make, put it to them with ask; not having heard back is not an answer to assume one from. If one cannot be done as specified, call conclude_blocked with the evidence for why.)qm";
// A short tag in place of a full preamble, removed by the same literal match.
const std::string_view kPlanFirstMarker = "[Quillmot: plan-first]";


namespace {

// Removes prefix followed by a blank line, then prefix alone.
std::string_view stripPrefixOnce(std::string_view s, std::string_view prefix) {
  // The form with the gap is tried first so the blank line goes along with the prefix. The second
  // test sees what is left, so a copy right behind the gap goes as well: with prefix P, both
  // "P\n\nhi" and "P\n\nPhi" become "hi". The returned view points into the caller's text, not
  // into with_gap.
  std::string with_gap = std::string(prefix) + "\n\n";
  if (s.starts_with(with_gap)) s.remove_prefix(with_gap.size());
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

// Prefixes are matched only at the very front, so the transient blocks are taken out first. Text
// that merely mentions a prefix further in keeps it.
std::string StripComposePrefixes(std::string_view text) {
  // Owns the characters that s points into, so it has to outlive the loop and the final trim.
  std::string stripped = agent::StripTransientUserBlocks(text);
  std::string_view s = stripped;
  // Each pass works on what the one before left, in this fixed order. The plan-mode preamble, a
  // blank line, the marker, a blank line and "fix it" come out as "fix it"; with the marker in
  // front of the preamble, only the marker would go.
  for (auto prefix : {kPlanModePreamble, kPlanFirstMarker, kReadOnlyPlanModePreamble}) s = stripPrefixOnce(s, prefix);
  return text::Trimmed(s);
}

bool IsSyntheticUserMessage(std::string_view text) {
  // Equality covers the whole message, so the execution text with a user's words added does not
  // match here. Such a message, like any other, is then judged by the agent's own recogniser,
  // which gets the text with its transient blocks still in place.
  if (text::TrimSpace(agent::StripTransientUserBlocks(text)) == kPlanExecutionText) return true;
  return agent::IsSyntheticUserText(text);
}

}  // namespace qm::control
