// Input composition: the host blocks put around a user's input before the
// model sees it.
#include <optional>
#include <utility>

#include "agent/language.h"
#include "agent/context/transient_blocks.h"
#include "control/state/executor.h"
#include "control/goals/goal_machine.h"
#include "control/services/services.h"
#include "control/turns/turn_helpers.h"
#include "control/turns/turn_runner.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::control {
namespace {

// Builds the text the model receives by wrapping a prompt in tagged blocks: the running goal, plan
// mode, memory changes, the environment, job notes, hook output and recalled memory. compose takes
// one goal snapshot and hands it to composeWithGoal, which gathers the rest from the compose host
// and the queued hook contexts. A fresh composition empties that queue, so composing the same turn
// twice would leave the hook block out of the second text. ComposeSynthetic applies only the
// language settings.
constexpr std::string_view kFullGoalTag = "<active-goal contract=\"full\">";
// Both limits count code points of the item text, not bytes. Separators, truncation notes and the
// backslashes added by escaping come on top.
constexpr size_t kHookItemLimit = 10000;
constexpr size_t kHookTotalLimit = 20000;

// Resumes after each match, so inserted text is never searched again. from must not be empty,
// since the position would then never advance.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i));
    out.append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

// A goal containing the closing tag would end its block early, so the tag's slash gets a
// backslash. needsFullGoalContract searches for this same escaped form.
std::string goalTextForBlock(std::string_view goal) {
  return replaceAll(text::TrimSpace(goal), "</active-goal>", "<\\/active-goal>");
}

std::string activeGoalBlock(std::string_view goal, bool full) {
  std::string out(full ? kFullGoalTag : std::string_view("<active-goal>"));
  out += '\n';
  out += goalTextForBlock(goal);
  out += "\n\n";
  out += full ? kFullGoalContract : kShortGoalReminder;
  out += "\n</active-goal>";
  return out;
}

std::string hookContextBlock(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string out = "<hook-context event=\"SessionStart\">\n";
  size_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // With items of 9000, 12000, 5000 and 10 code points, the second is cut to 10000, the third to
    // the 1000 left, and the fourth is reported as 1 omitted item.
    if (total >= kHookTotalLimit) {
      out += fmt::format("[truncated: omitted {} additional hook context item(s)]\n", items.size() - i);
      break;
    }
    std::string item = items[i];
    bool cut = false;
    size_t n = text::RuneCount(item);
    if (n > kHookItemLimit) {
      item = firstCodePoints(item, kHookItemLimit);
      n = kHookItemLimit;
      cut = true;
    }
    // total is below the limit here, so the unsigned subtraction cannot wrap.
    if (n > kHookTotalLimit - total) {
      item = firstCodePoints(item, kHookTotalLimit - total);
      n = kHookTotalLimit - total;
      cut = true;
    }
    total += n;
    if (i > 0) out += "\n---\n";
    out += replaceAll(item, "</hook-context>", "<\\/hook-context>");
    out += '\n';
    if (cut) out += "[truncated]\n";
  }
  out += "</hook-context>";
  return out;
}

void TurnRunner::enqueueHookContexts(const std::vector<std::string>& items) {
  if (items.empty()) return;
  auto lock = core_.lock();
  for (const auto& item : items) {
    auto t = text::TrimSpace(item);
    if (!t.empty()) hookContexts_.emplace_back(t);
  }
}

// Swaps in an empty queue under the lock, so each item is handed out once and one enqueued
// meanwhile waits for the next drain.
std::vector<std::string> TurnRunner::drainHookContexts() {
  auto lock = core_.lock();
  return std::exchange(hookContexts_, {});
}

std::string TurnRunner::drainHookContextBlock() { return hookContextBlock(drainHookContexts()); }

// The short reminder is enough only when the executor reports a standing full block with this
// goal's text. Without an executor the full contract is sent.
bool TurnRunner::needsFullGoalContract(std::string_view goal) {
  if (!executor_) return true;
  if (!executor_->SeesStandingBlock(kFullGoalTag)) return true;
  // Rebuilds the opening of activeGoalBlock's full form: tag, line break, goal. If that layout
  // changes, this must change with it.
  std::string block = goalTextForBlock(goal);
  block.insert(0, "\n");
  block.insert(0, kFullGoalTag);
  return !executor_->SeesStandingBlock(block);
}

std::string TurnRunner::activeGoalBlockForTurn(std::string_view goal) {
  return activeGoalBlock(goal, needsFullGoalContract(goal));
}

std::string TurnRunner::Compose(std::string_view text) { return compose(text, text, true); }

std::string TurnRunner::compose(std::string_view prompt, std::string_view raw_input, bool fresh) {
  auto [goal, status] = goal_.snapshot();
  return composeWithGoal(prompt, raw_input, fresh, goal, status);
}

// Blocks are mostly prepended, so the one added last comes first: hooks, background jobs,
// environment and memory update, with plan mode and the goal nearer the prompt.
std::string TurnRunner::composeWithGoal(std::string_view prompt, std::string_view raw_input, bool fresh,
                                        std::string_view goal, std::string_view status) {
  auto [response, reasoning, plan, environment] = composeHost_->takeComposeSettings();
  auto& memory = composeHost_->memory();
  std::vector<std::string> updates = memory.TakePendingUpdates();

  std::string out(prompt);
  if (!text::TrimSpace(goal).empty() && status == "running") out = activeGoalBlockForTurn(goal) + "\n\n" + out;
  if (plan) out = std::string(kPlanModePreamble) + "\n\n" + out;
  out = agent::WithResponseLanguage(out, response);
  out = agent::WithReasoningLanguageForSource(out, reasoning, raw_input);
  if (!updates.empty()) {
    std::string block = "<memory-update>\nThe following project-memory changes were just made and apply from now on:\n";
    for (const auto& u : updates) block += "- " + u + "\n";
    block += "</memory-update>\n\n";
    out = block + out;
  }
  if (!environment.empty()) {
    out = "<environment-update>\nThe probes of the developer tools finished after this conversation began; the "
          "environment is:\n\n" +
          environment + "\n</environment-update>\n\n" + out;
  }
  if (auto note = composeHost_->takeBackgroundJobsNote(); !note.empty())
    out = "<background-jobs>\n" + note + "\n</background-jobs>\n\n" + out;
  // On a turn that is not fresh, hook contexts stay queued and no recall is made.
  if (fresh) {
    if (auto hooks = drainHookContextBlock(); !hooks.empty()) out = hooks + "\n\n" + out;
    if (updates.empty()) {
      // Looks up the raw input, so the host's own blocks do not steer the recall. Trailing line
      // breaks are stripped first, leaving one blank line before the block.
      if (auto block = memory.Recall(raw_input); !block.empty()) {
        while (!out.empty() && out.back() == '\n') out.pop_back();
        out += "\n\n" + block;
      }
    } else {
      memory.RecordSuppressedRecall(text::TrimSpace(raw_input), "memory update already supplies the new fact");
    }
  }
  return out;
}

std::string TurnRunner::ComposeSynthetic(std::string_view text) const {
  auto [response, reasoning] = composeHost_->languages();
  return agent::WithReasoningLanguageForSource(agent::WithResponseLanguage(text, response), reasoning, text);
}

}  // namespace qm::control
