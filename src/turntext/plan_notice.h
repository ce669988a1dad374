// The notice turn orchestration puts before plan-mode input; a sub-agent
// in plan mode reads it too, once.
#pragma once

#include <string_view>

namespace qm::turntext {

// Holds the instruction text that tells the model to research, ask only about decisions that are
// really the user's, present a plan and stop. The plan has numbered phases with indented bullets,
// because headings would not parse as the two list levels. The raw string literal keeps the quotes
// and the three spaces of the bullet example as written, so a line break added between its
// delimiters becomes part of the text. By its own words the notice is no permission boundary, so
// it blocks no tool call.
inline constexpr std::string_view kPlanModeWorkflowNotice =
    R"qm([Plan mode — planning workflow. Gather context, ask clarifying questions with ask, maintain planning state with todo_write, and delegate focused research when useful. Do not begin implementation in this mode: avoid file writes, unsafe shell commands, capability installation, memory mutation, writer-capable delegation, long-lived process control, or execution-step completion. This is a workflow instruction, not a permission boundary; every tool call remains governed by the active Permissions and Sandbox policy. Before planning, if a decision that is genuinely the user's — tech stack, an ambiguous requirement, scope, an irreversible choice — would materially shape the plan and you can't settle it from the codebase or a sensible default, use the ask tool to clarify it first; otherwise pick the obvious default and state the assumption in the plan instead of asking. Then present a LAYERED plan as your reply and stop. Structure the plan as a two-level markdown list so it becomes a layered task list: each PHASE is a top-level numbered list item (a coherent milestone, e.g. "1. Add the config loader"), and each phase's concrete, verifiable sub-steps are bullets indented beneath it (e.g. "   - parse the TOML into Config"). Use plain numbered list items for phases — do NOT write phases as markdown headings (##, ###) — so both levels parse. Keep phases few (about 2-6). The user will be asked to approve the plan before the workflow switches to implementation.])qm";

}  // namespace qm::turntext
