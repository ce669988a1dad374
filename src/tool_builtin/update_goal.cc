// update_goal: a goal turn's disposition, validated and handed to the goal
// turn recorder the controller bound to the turn.
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/call_context.h"
#include "tool_builtin/plan_tools.h"

namespace qm::tool::builtin {

namespace {

// Shared by Unavailable and Execute, so the model reads the same words whether the tool is refused
// beforehand or fails when run.
constexpr std::string_view kGoalUnavailable =
    "update_goal is only available while an active goal turn is running — no goal state was changed";

struct updateGoalArgs {
  std::string status, reason, nextAction;
  std::vector<std::string> verified, unverified, risks;
};

// Flattens the nested completion object into the same record as the top-level fields. Nothing is
// trimmed or judged here; that is left to Execute.
Result<updateGoalArgs> decodeUpdateGoalArgs(std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(args));
  QM_ASSIGN_OR_RETURN(auto r, json::Record::Root(doc, "updateGoalArgs", "builtin.updateGoalArgs"));
  updateGoalArgs a;
  QM_TRY(r.String("status", a.status));
  QM_TRY(r.String("reason", a.reason));
  QM_TRY(r.String("next_action", a.nextAction));
  QM_TRY(r.Object("completion", "updateGoalArgs", "builtin.goalCompletion", [&](const json::Record& c) -> Result<> {
    QM_TRY(c.Strings("verified", a.verified));
    QM_TRY(c.Strings("unverified", a.unverified));
    QM_TRY(c.Strings("risks", a.risks));
    return Ok();
  }));
  return a;
}

}  // namespace

std::string UpdateGoalTool::Description() const {
  return "Report this turn's disposition for the active goal. Call it at the end of every goal turn, instead of "
         "using prose markers. Use status continue when work remains and you will keep going (give a concrete "
         "next_action); complete when the request is fully done, its output format and constraints are satisfied, "
         "and verification was attempted or reported unavailable; blocked when only the user can unblock it — "
         "missing user-only information, an irreversible or externally visible operation, or a change of scope. "
         "The host validates your claim against Vedidadu acceptance criteria and decides whether to continue "
         "automatically.";
}

std::string UpdateGoalTool::Schema() const {
  // Only status is listed as required, because the need for a reason depends on the status.
  // Execute enforces that part.
  return R"js({"type":"object","properties":{"status":{"type":"string","enum":["continue","complete","blocked"],"description":"continue = keep working autonomously; complete = the goal is fully done and verified; blocked = only the user can unblock."},"reason":{"type":"string","description":"Short explanation. REQUIRED for continue and blocked; optional for complete."},"next_action":{"type":"string","description":"Optional concrete next step. Recommended for continue so the host can guide the next turn."},"completion":{"type":"object","description":"Your own account of the finished work.","properties":{"verified":{"type":"array","items":{"type":"string"},"description":"Commands you ran as proof, as they actually ran. One that never ran, failed, or predates your latest change is recorded as an unbacked claim."},"unverified":{"type":"array","items":{"type":"string"},"description":"What you did NOT verify. The host cannot infer what you skipped, so stating it is the only way it is known — and it never blocks completion."},"risks":{"type":"array","items":{"type":"string"},"description":"Known risks to carry forward."}}}},"required":["status"]})js";
}

// The bound recorder is what marks a running goal turn: without one in the context the tool is not
// offered.
bool UpdateGoalTool::ProviderVisible(const Context& ctx) { return GoalTurnRecorderFromContext(ctx) != nullptr; }

std::string UpdateGoalTool::Unavailable(const Context&) { return std::string(kGoalUnavailable); }

// Validates everything before the recorder is touched, so a refused call leaves the goal as it
// was, as the messages promise. Arguments are checked ahead of the recorder, so a malformed call
// gets its own error even outside a goal turn.
Result<std::string> UpdateGoalTool::Execute(const Context& ctx, std::string_view args) {
  auto a = decodeUpdateGoalArgs(args);
  if (!a) return Fail(text::GoErrorf("invalid update_goal args: %w", a.error()));
  // Case and outer spaces are forgiven: " Complete " becomes "complete", and the normalised form
  // is what gets recorded and compared below.
  const std::string status = text::ToLower(text::TrimSpace(a->status));
  if (status != "continue" && status != "complete" && status != "blocked") {
    return Fail(text::GoErrorf(
        "update_goal: status must be one of continue|complete|blocked, got %q — no goal state was changed", status));
  }
  // A reason of spaces alone counts as missing. For complete it may be left out.
  if ((status == "continue" || status == "blocked") && text::TrimSpace(a->reason).empty()) {
    return Fail(text::GoErrorf("update_goal: reason is required for %s — no goal state was changed", status));
  }
  // One blank entry refuses the whole report, and the index in the message counts from 0, as in
  // the JSON array. An empty list passes; unverified and risks are not checked for blanks.
  for (size_t i = 0; i < a->verified.size(); ++i) {
    if (text::TrimSpace(a->verified[i]).empty()) {
      return Fail(text::GoErrorf(
          "update_goal: completion.verified[%d] is empty — cite the command as it actually ran, or leave the list out",
          i));
    }
  }
  auto recorder = GoalTurnRecorderFromContext(ctx);
  // Checked again although ProviderVisible hides the tool, since Execute can be reached with a
  // context that has no recorder.
  if (!recorder) return Fail(Error::New(std::string(kGoalUnavailable)));
  auto answer = recorder->RecordGoalReport(GoalReport{status, text::Trimmed(a->reason), text::Trimmed(a->nextAction)});
  // A recorder error, and the answer for continue or blocked, goes back unchanged; only a recorded
  // complete gets a remark on its completion account.
  if (!answer || status != "complete") return answer;
  // One entry in any of the three lists is enough to count as an account, even if it only states a
  // risk.
  if (a->verified.empty() && a->unverified.empty() && a->risks.empty()) {
    return *answer + " No completion account was given: the report will carry only what the host could observe.";
  }
  return *answer + text::Sprintf(
                       " Completion account recorded (%d verified, %d unverified, %d risks); the verified commands are "
                       "reconciled against this session's receipts.",
                       a->verified.size(), a->unverified.size(), a->risks.size());
}

}  // namespace qm::tool::builtin
