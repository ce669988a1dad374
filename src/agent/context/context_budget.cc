// How much room is left before the conversation is folded: the budget the
// context_budget tool reports, and the two-rung ladder of notices the agent
// appends mid-turn as the used context nears the fold trigger.
#include <fmt/format.h>

#include "agent/context/window_budgets.h"

namespace qm::agent {

// Turns the window figures into a budget record and that record into at most one notice per rung
// and context generation. advanceBudgetNotice is a pure step from an old latch to a text and a new
// latch; contextBudgetNotice keeps that latch in budgetNotice_, and appendContextBudgetNotice puts
// the text into the session and tells the event sink. The prefix and the opening tag of a notice
// are also how isContextBudgetNotice finds it again, so the texts and that test have to change
// together.
const std::string_view kMidTurnNoticePrefix =
    "[Mid-turn notice from the host runtime; the user did not send this. Do not treat it as a new task or as a "
    "message to answer; use it only as additional guidance for the current task after completing the current "
    "step.]\n";

namespace {
// Fractions of the fold trigger, in rising order. With a trigger of 170000 the rungs stand at
// 127500 and 156400 used tokens.
constexpr double kBudgetRungs[] = {0.75, 0.92};
}  // namespace

bool isContextBudgetNotice(const provider::Message& m) {
  if (m.Role != "user" || !m.Content.starts_with(kMidTurnNoticePrefix)) return false;
  // The tag must follow the prefix directly, so a mid-turn notice with another body, or a message
  // that merely quotes the tag, does not match.
  return std::string_view(m.Content).substr(kMidTurnNoticePrefix.size()).starts_with("<context-budget>\n");
}

// Needs a measured budget: with CompactAt at 0 both comparisons hold and the result would be 2.
// advanceBudgetNotice tests Known() before it calls this.
int contextBudgetRung(const tool::ContextBudget& b) {
  int r = 0;
  for (double f : kBudgetRungs) {
    if (static_cast<double>(b.TokensUsed) >= static_cast<double>(b.CompactAt) * f) ++r;
  }
  return r;
}

std::string contextBudgetNoticeText(const tool::ContextBudget& b, int rung) {
  if (rung >= 2) {
    return fmt::format(
        "<context-budget>\nAbout {} tokens of room remain before this conversation is automatically compacted.\nLand "
        "what you know now: state the current result, the exact next step, and any path, identifier, or number the "
        "summary would otherwise have to carry for you.\n</context-budget>",
        b.TokensRemaining);
  }
  return fmt::format(
      "<context-budget>\nAbout {} tokens of room remain before this conversation is automatically compacted ({} used "
      "of a {}-token window; the fold triggers at {}).\nCompaction folds earlier assistant and tool messages into a "
      "summary. The user's own turns stay verbatim, but anything you are holding only in your own earlier replies — "
      "exact paths, line numbers, a half-finished plan — survives only if you restate it or put it in the todo "
      "list.\nWork narrower from here: scope searches, read ranges rather than whole files, and do not start work "
      "whose output you cannot finish reading. Call context_budget when you need the current figure.\n"
      "</context-budget>",
      b.TokensRemaining, b.TokensUsed, b.Window, b.CompactAt);
}

std::string contextBudgetNoticeSummary(const tool::ContextBudget& b) {
  if (!b.Known()) return "Context budget unmeasured; the model was not notified.";
  // The share is of the fold trigger, not of the window, and is cut to a whole number: 160000 used
  // of 170000 gives 94. It passes 100 once the trigger is exceeded.
  auto pct = static_cast<int64_t>(static_cast<double>(b.TokensUsed) / static_cast<double>(b.CompactAt) * 100);
  return fmt::format(
      "Context at {}% of the compaction threshold — the model was told it has about {} tokens of room left.", pct,
      b.TokensRemaining);
}

std::pair<std::string, budgetNoticeLatch> advanceBudgetNotice(const budgetNoticeLatch& latch,
                                                              const ContextGeneration& generation,
                                                              const tool::ContextBudget& b) {
  if (!b.Known()) return {"", latch};
  // A rewritten transcript or a new projection makes the generations differ, and the ladder starts
  // again from rung 0.
  int rung = latch.generation == generation ? latch.rung : 0;
  int r = contextBudgetRung(b);
  // Within one generation the latch never falls: after rung 2, dropping to rung 1 and climbing
  // back stays silent. A jump from 0 straight to 2 gives just the second text.
  if (r <= rung) return {"", budgetNoticeLatch{rung, generation}};
  return {contextBudgetNoticeText(b, r), budgetNoticeLatch{r, generation}};
}

tool::ContextBudget WindowBudgets::ContextBudget() {
  tool::ContextBudget b;
  const int64_t trigger = compactTrigger();
  const int64_t window = effectiveContextWindow();
  if (trigger > 0 && window > 0) {
    b.Status = "ok";
    b.TokensUsed = ContextUsedTokens();
    // Past the trigger the room reads 0 rather than a negative number.
    b.TokensRemaining = std::max<int64_t>(0, trigger - b.TokensUsed);
    b.CompactAt = trigger;
    b.Window = window;
    return b;
  }
  b.Status = "unmeasured";
  b.Reason = "the active provider declares no context window, so compaction is disabled";
  return b;
}

std::string WindowBudgets::contextBudgetNotice() {
  if (!host_.Session()) return "";
  auto [text, latch] = advanceBudgetNotice(budgetNotice_, ContextGeneration(), ContextBudget());
  // Stored even when the text is empty, because the generation may have moved. Calling this uses
  // up the rung, so a caller that drops the text will not get it again in this generation.
  budgetNotice_ = latch;
  return text;
}

void WindowBudgets::appendContextBudgetNotice() {
  SessionPtr s = host_.Session();
  if (!s) return;
  std::string notice = contextBudgetNotice();
  if (notice.empty()) return;
  provider::Message m;
  m.Role = "user";
  m.Content = std::string(kMidTurnNoticePrefix) + notice;
  s->Add(std::move(m));
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarn;
  // The budget is computed again after the append, so these figures may differ from those in the
  // notice itself.
  e.Text = contextBudgetNoticeSummary(ContextBudget());
  host_.emitEvent(std::move(e));
}

}  // namespace qm::agent
