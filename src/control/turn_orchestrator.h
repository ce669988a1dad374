// The turn orchestrator: everything that happens around one call of the
// runner's Run for a turn (session start, composition, interception,
// checkpoint, hooks, in-flight marker, scopes, planner metadata, clean-up of
// a cancelled turn, plan approval), and the loops that decide whether the
// host goes on by itself afterwards.
//
//   Error err = turnOrchestrator(*c).runTurnLoopWithImageRefsRawDisplay(ctx, prompt, raw, "", display);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/goal_machine.h"
#include "control/turn_types.h"
#include "skill/runner.h"
#include "skill/skill.h"

namespace qm::control {

class Controller;

// A turn's images: data URLs sent with the user message (none when the
// model does not read images), those sub-agents may read, and the refused.
struct turnImages {
  std::vector<std::string> user;
  std::vector<std::string> candidates;
  std::vector<Error> skipped;
};

struct preparedTurn {
  std::string promptText;
  std::string rawInput;
  std::string imageText;
  std::optional<turnImages> preparedImages;
  std::string displayText;
  std::string editedText;
  bool isContinuation = false;
  std::optional<goalContinuationSnapshot> goalSnapshot;
};

// The user's own words a turn is routed on, when the text the agent gets is a
// host wrapper (the documentation prompt, a rendered skill): routing the
// wrapper would let its fixed wording, or the running skill's own name, pick
// capabilities. Blank words route nothing.
Context withRouteText(const Context& ctx, std::string words);
const std::string* routeTextOf(const Context& ctx);

class turnOrchestrator {
 public:
  explicit turnOrchestrator(Controller& c) : c_(c) {}

  Error runTurnLoopWithPreparedTurn(const Context& ctx, const preparedTurn& turn);
  Error runTurnLoopWithImageRefsRawDisplay(const Context& ctx, std::string_view prompt, std::string_view raw_input,
                                           std::string_view image_text, std::string_view display_text);
  Error runEditedGoalLoopWithImageRefsRawDisplay(const Context& ctx, std::string_view prompt,
                                                 std::string_view raw_input, std::string_view image_text,
                                                 std::string_view display_text, std::string_view pre_edit);
  Error runOrchestratedTurn(const Context& ctx, const preparedTurn& turn);
  Error runComposedSyntheticTurn(const Context& ctx, std::string_view text);
  // Admits the host-run turn of a sub-agent skill's slash command.
  static void admitSubagentSkillSlash(Controller& c, std::string task, std::string raw, std::string display,
                                      skill::Skill s);
  // The host hands the prompt to each sub-agent skill in turn and writes the
  // answers as run_skill results (skill_turn.cc); the goal loop around it.
  Error runSubagentSkillTurnsGoalLoop(const Context& ctx, const std::vector<skill::Skill>& skills,
                                      std::string_view prompt, const skill::SubagentRunner& runner,
                                      std::string_view raw_input, std::string_view display, bool plan_mode);
  Error runSubagentSkillTurns(const Context& ctx, const std::vector<skill::Skill>& skills, std::string_view prompt,
                              const skill::SubagentRunner& runner, std::string_view raw_input,
                              std::string_view display, bool plan_mode, const turnImages& images);
  Error continueUntilReady(const Context& ctx, Error err);
  // Runs the goal's own turns while the goal machine says to go on.
  Error continueGoal(const Context& ctx, uint64_t token, Error err);
  // The decision on the turn taken at token; empty when it does not count.
  goalAdvanceResult advanceGoalAfterTurn(const Context& ctx, uint64_t token, const Error& err);
  // Whether a turn ran, and its error.
  std::pair<bool, Error> runGoalContinuationTurnWithRawDisplay(const Context& ctx, std::string_view prompt,
                                                               std::string_view raw_input, std::string_view display,
                                                               const goalAdvanceResult& decision);

 private:
  Error approvePlanAfterTurn(const Context& ctx, std::vector<std::function<void()>>& finishers);
  Controller& c_;
};

// Whether a goal turn's error leaves the goal running (a failed readiness
// check or the goal's own spend budget).
bool goalTurnErrorAbsorbable(const Error& err);

// A task-budget pause the host owns, as the goal machine takes it.
struct goalRunPause {
  std::string code;  // "budget_spend"
  std::string reason;
  bool paused = false;
};
goalRunPause goalPauseFromRunError(const Error& err);

}  // namespace qm::control
