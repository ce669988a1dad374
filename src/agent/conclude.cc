/*
 * Implements three tools with which a model reports how its work ended: blocked, nothing to
 * change, or reviewed. Each decodes its arguments and then checks them against state taken from
 * the call's context. Blocked and review claims are compared with the evidence ledger's receipts
 * of what was run, read or written, while a no-change conclusion is stored in the current plan
 * submission. That submission also separates the phases: its presence rules out conclude_blocked
 * and is required by conclude_no_changes. Refusals are returned as errors whose text says what is
 * lacking.
 */
#include "agent/conclude.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/submit_plan.h"
#include "evidence/context.h"
#include "evidence/review.h"
#include "json/decode.h"
#include "json/record.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

// Keeps the original error as the cause, so callers can still examine it behind the prefixed
// message.
Error invalidToolArgs(const Error& err) { return Error::WithCause("invalid args: " + err.Message(), err); }

// Holds the values as decoded. Blank text and empty evidence are judged later, in Execute and
// checkBlockedEvidence.
struct concludeBlockedArgs {
  std::string blocker;
  std::string criterionID;
  std::vector<blockedEvidence> evidence;
};

Result<concludeBlockedArgs> decodeConcludeBlocked(std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(args));
  QM_ASSIGN_OR_RETURN(auto r, json::Record::Root(doc, "concludeBlockedArgs", "agent.concludeBlockedArgs"));
  concludeBlockedArgs a;
  QM_TRY(r.String("blocker", a.blocker));
  QM_TRY(r.String("criterion_id", a.criterionID));
  // An item is appended after both of its fields were read; a field that fails to decode ends the
  // whole decoding with that error.
  QM_TRY(r.Records("evidence", "concludeBlockedArgs", "agent.blockedEvidence", [&](const json::Record& e) -> Result<> {
    blockedEvidence item;
    QM_TRY(e.String("command", item.command));
    QM_TRY(e.Strings("paths", item.paths));
    a.evidence.push_back(std::move(item));
    return Ok();
  }));
  return a;
}

}  // namespace

// Without a ledger the answer is false, the same as when no matching report was accepted.
bool Agent::HasSuccessfulReviewReport(std::string_view kind) const {
  auto ledger = ledger_;
  return ledger && ledger->HasSuccessfulReviewReportOfKind(kind);
}

// ---- conclude_blocked ----

std::string ConcludeBlockedTool::Description() const {
  // The model acts on this text, and its statement that unsupported claims are rejected rests on
  // checkBlockedEvidence. Change the two together.
  return "Declare that part of the task cannot be completed as specified, after you have established why. Use it "
         "when the work is genuinely impossible or needs a decision only the user can make — mutually exclusive "
         "requirements, a missing credential, an external service that is down — never as an exit from work that "
         "is merely hard, and never before you have done the part that is possible. Cite `evidence` the host can "
         "check against what you ran or read this turn; a claim with nothing behind it is rejected. Name the "
         "`criterion_id` when a specific acceptance criterion is the one that cannot be met. The turn ends "
         "reported as blocked, and `blocker` is what the user is told.";
}

std::string ConcludeBlockedTool::Schema() const {
  // The schema does not demand that an item has a command or paths, and minItems is only a request
  // to the model, so checkBlockedEvidence tests both again.
  return R"js({"type":"object","properties":{"blocker":{"type":"string","description":"What cannot be done and why it cannot. Shown to the user."},"criterion_id":{"type":"string","description":"Optional id of the acceptance criterion that cannot be met."},"evidence":{"type":"array","minItems":1,"description":"What you ran or read that establishes the blocker. At least one must match a receipt from this turn.","items":{"type":"object","properties":{"command":{"type":"string","description":"A command you ran this turn, exactly as it ran. A command that failed is evidence too."},"paths":{"type":"array","items":{"type":"string"},"description":"Files you read or wrote this turn."}}}}},"required":["blocker","evidence"]})js";
}

// One matching item is enough. With "make" never run but a.cc read, the items [command "make",
// paths a.cc] pass on the second one.
Result<> checkBlockedEvidence(const evidence::Ledger& ledger, const std::vector<blockedEvidence>& items) {
  if (items.empty()) {
    return Failf(
        "conclude_blocked needs evidence: cite a command you ran or files you read that establish the blocker");
  }
  // Having written a file counts as evidence just as having read it does.
  auto readOrWrite = [](const evidence::Receipt& r) { return r.Read || r.Write; };
  for (size_t i = 0; i < items.size(); ++i) {
    std::string_view command = text::TrimSpace(items[i].command);
    // A nonblank command decides its item alone; paths are looked at when the command is blank.
    if (!command.empty()) {
      // A failed command is accepted as well, since a failure is often what establishes the
      // blocker.
      if (ledger.HasSuccessfulCommand(command) || ledger.HasFailedCommand(command)) return Ok();
      continue;
    }
    // Ends the check at once, so a match must come before an empty item to count. The number is
    // one-based: an empty first item is reported as "evidence 1".
    if (items[i].paths.empty()) return Failf("evidence {}: give a command or paths", i + 1);
    if (ledger.hasSuccessfulPaths(items[i].paths, readOrWrite)) return Ok();
  }
  return Failf(
      "none of the cited evidence matches a receipt from this turn — cite a command exactly as it ran, or files you "
      "actually read");
}

// The checks go from the arguments to the context, so a malformed call is told about its arguments
// before anything about the turn.
Result<std::string> ConcludeBlockedTool::Execute(const Context& ctx, std::string_view args) {
  auto a = decodeConcludeBlocked(args);
  if (!a) return Fail(invalidToolArgs(a.error()));
  if (text::TrimSpace(a->blocker).empty()) {
    return Failf("conclude_blocked needs a blocker: state what cannot be done and why");
  }
  // A plan submission in the context means a planning turn, which has its own ways to end.
  if (planSubmissionFromContext(ctx)) {
    return Failf(
        "conclude_blocked ends an execution turn, not a planning one; submit a plan that names the unknown, or call "
        "conclude_no_changes");
  }
  auto ledger = evidence::LedgerFromContext(ctx);
  // Without a ledger no claim could be checked, so the call is refused instead of being accepted
  // on its word.
  if (!ledger) return Failf("conclude_blocked is unavailable without an evidence ledger for this turn");
  QM_TRY(checkBlockedEvidence(*ledger, a->evidence));
  return std::string(
      "Recorded: blocked. The turn ends here and is reported as blocked — state the same thing in your reply, "
      "including what you did complete.");
}

// ---- conclude_no_changes ----

std::string ConcludeNoChangesTool::Description() const {
  return "End the planning turn with the conclusion that nothing needs to change, instead of submitting a plan. Call "
         "this when your research shows the request is already satisfied, or when the task turns out to need an "
         "answer rather than an edit. Give the `reason` the user should see — it becomes the reply. Do NOT call this "
         "and submit_plan in the same turn; the last call wins.";
}

std::string ConcludeNoChangesTool::Schema() const {
  return R"js({"type":"object","properties":{"reason":{"type":"string","description":"What you found, and why no change is needed. This is shown to the user as the answer."}},"required":["reason"]})js";
}

// The same condition that Execute tests, so the tool is offered just where a call to it can
// succeed.
bool ConcludeNoChangesTool::ProviderVisible(const Context& ctx) { return planSubmissionFromContext(ctx) != nullptr; }

std::string ConcludeNoChangesTool::Unavailable(const Context&) {
  return "conclude_no_changes is only available while a planning turn is running — it is how a plan ends when "
         "nothing needs changing, not a way to end an execution turn";
}

Result<std::string> ConcludeNoChangesTool::Execute(const Context& ctx, std::string_view args) {
  auto submission = planSubmissionFromContext(ctx);
  // Checked again although ProviderVisible already hides the tool, because a call can still arrive
  // outside planning.
  if (!submission) {
    return Failf(
        "conclude_no_changes is only available while planning; there is no planning turn to conclude in "
        "this phase");
  }
  std::string reason;
  // The decoding macros return from the function they stand in. Inside this lambda that hands the
  // error to the line below, which adds the "invalid args" prefix; placed directly in Execute they
  // would return it bare.
  auto read = [&]() -> Result<> {
    QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(args));
    QM_ASSIGN_OR_RETURN(auto r, json::Record::Root(doc, "concludeNoChangesArgs", "agent.concludeNoChangesArgs"));
    return r.String("reason", reason);
  };
  if (auto ok = read(); !ok) return Fail(invalidToolArgs(ok.error()));
  // An owned copy, because it is moved into the submission and must outlive the local reason.
  std::string trimmed(text::TrimSpace(reason));
  if (trimmed.empty()) {
    return Failf("conclude_no_changes needs a reason: state what you found and why no change is needed");
  }
  submission->recordNoChanges(std::move(trimmed));
  return std::string("Recorded: no changes needed. The turn ends here; do not also submit a plan.");
}

// ---- review_report ----

std::string ReviewReportTool::Description() const {
  return "Submit a structured review result for the parent's gate. Call once when the review is complete. kind is "
         "review or security. verdict is pass, warn, or block: pass asserts no problem is there and carries the same "
         "burden as any negative claim, warn is what you owe when you could not establish that — including a change "
         "set you did not finish reading — and block stops delivery until the turn changes something. "
         "reviewed_paths lists only files you actually read this run; the host checks each one against its own read "
         "receipts. findings list severity/summary/path/line.";
}

std::string ReviewReportTool::Schema() const {
  return R"js({"type":"object","properties":{"kind":{"type":"string","description":"review | security"},"verdict":{"type":"string","description":"pass = no problem found and you can say what you read that would have surfaced one; warn = you could not establish that, or did not finish the change set; block = do not ship"},"reviewed_paths":{"type":"array","items":{"type":"string"},"description":"Production paths covered by this review"},"findings":{"type":"array","items":{"type":"object","properties":{"severity":{"type":"string"},"summary":{"type":"string"},"path":{"type":"string"},"line":{"type":"integer"}},"required":["severity","summary"]}}},"required":["kind","verdict","reviewed_paths"]})js";
}

Result<std::string> ReviewReportTool::Execute(const Context& ctx, std::string_view args) {
  // A report that does not parse is refused with the parser's own error, before the ledger is
  // looked up.
  QM_ASSIGN_OR_RETURN(evidence::ReviewReport report, evidence::ParseReviewReport(args));
  auto ledger = evidence::LedgerFromContext(ctx);
  if (!ledger) {
    return Failf("review_report requires the host evidence ledger; submit it from inside a review subagent run");
  }
  // Gathers the unread paths instead of stopping at the first, so one refusal names everything
  // still to be opened.
  std::vector<std::string> unread;
  for (const auto& p : report.ReviewedPaths) {
    if (ledger->HasReadEvidenceForPath(p)) continue;
    std::string shown = p;
    // Affects the message alone: src\a.cc is looked up as given and shown as src/a.cc.
    std::replace(shown.begin(), shown.end(), '\\', '/');
    unread.push_back(std::move(shown));
  }
  if (!unread.empty()) {
    return Failf(
        "review_report rejected: no host-observed read evidence for: {} — open these files, or diff them with "
        "whatever version control this workspace has, before reporting them as reviewed",
        text::Join(unread, ", "));
  }
  std::string out = fmt::format("review_report accepted: kind={} verdict={} paths={} findings={}", report.Kind,
                                report.Verdict, report.ReviewedPaths.size(), report.Findings.size());
  // A blocking finding does not refuse the report; it is accepted, and the suffix tells the reader
  // what follows from it.
  if (report.HasBlockingFinding()) out += " (blocking — parent delivery will require fixes and re-review)";
  return out;
}

}  // namespace qm::agent
