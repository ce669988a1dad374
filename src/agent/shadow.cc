// Every turn end, accepted, refused or paused: the shadow contract and the
// completion report rebuilt from the ledger, their audits, the completion
// summary event; and after each tool batch the outcome shadow.
#include "agent/shadow.h"

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/plan_contract.h"
#include "event/sink.h"
#include "json/decode.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {

using taskcontract::Contract;
using taskcontract::EvidenceKind;
using taskcontract::Status;

namespace {

// One successful mutating receipt is enough. A write that failed does not count, so a turn whose
// only write failed starts from taskcontract::New, not from Atomic.
bool receiptsCarryMutation(const std::vector<evidence::Receipt>& receipts) {
  for (const auto& r : receipts) {
    if (r.Success && taskcontract::isMutating(r)) return true;
  }
  return false;
}

// Both "diff" and "files" cite a change. A kind that is missing, not a string or unknown falls
// through to read, because stringField turns the first two into an empty string.
EvidenceKind criterionEvidenceKind(const std::string& kind) {
  if (kind == "diff" || kind == "files") return EvidenceKind::mutation;
  if (kind == "review") return EvidenceKind::review;
  if (kind == "verification") return EvidenceKind::verification;
  return EvidenceKind::read;
}

// A missing key and a value of another type both give an empty string, so callers need one test
// for both. The type is checked before get, which would throw on a number or an array.
std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first requirement with the id takes the status and the ref; others stay.
void resolveFirst(Contract& c, std::string_view id, Status status, const taskcontract::EvidenceRef& ref) {
  // Iterates by reference because the contract itself is changed. An id that no requirement has
  // leaves the contract as it was, and the list of checks is not searched.
  for (auto& r : c.Requirements) {
    if (r.ID != id) continue;
    r.Status = status;
    r.Evidence.push_back(ref);
    return;
  }
}

}  // namespace

void resolveCitedCriteria(Contract& contract, const evidence::Receipt& receipt) {
  // Failed calls and blank arguments leave before any JSON is decoded. Below, anything of the
  // wrong shape is skipped rather than reported, since the replay has nobody to report it to.
  if (receipt.ToolName != "complete_step" || !receipt.Success || text::TrimSpace(receipt.Args).empty()) return;
  auto doc = json::Decode(receipt.Args);
  if (!doc || !doc->is_object()) return;
  auto ev = doc->find("evidence");
  if (ev == doc->end() || !ev->is_array()) return;
  for (const auto& item : *ev) {
    if (!item.is_object()) continue;
    // Trimmed so that a cited " t2 " still finds requirement "t2". An item without an id cites
    // nothing and is passed over, while later items are still read.
    std::string id = text::Trimmed(stringField(item, "criterion_id"));
    if (id.empty()) continue;
    // The reference takes the epoch the contract has at this point of the replay, which is after
    // buildShadowContract has let the contract observe this same receipt.
    taskcontract::EvidenceRef ref{criterionEvidenceKind(stringField(item, "kind")), contract.Epoch(), "complete_step",
                                  true};
    resolveFirst(contract, id, Status::satisfied, ref);
  }
}

void resolveBlockedCriteria(Contract& contract, const evidence::Receipt& receipt) {
  if (receipt.ToolName != "conclude_blocked" || !receipt.Success) return;
  auto doc = json::Decode(receipt.Args);
  if (!doc || !doc->is_object()) return;
  // Marked before the criterion is looked up, so a conclude_blocked that names no criterion, or an
  // unknown one, still blocks the contract. Arguments that do not decode to an object return
  // earlier and leave it unmarked.
  contract.MarkBlocked();
  std::string id = text::Trimmed(stringField(*doc, "criterion_id"));
  if (id.empty()) return;
  resolveFirst(contract, id, Status::failed, {EvidenceKind::read, contract.Epoch(), "conclude_blocked", true});
}

Contract buildShadowContract(std::string_view input, const std::vector<evidence::Receipt>& receipts,
                             const std::optional<plancontract::Plan>& plan) {
  Contract c;
  if (plan) {
    auto f = planFacts(*plan);
    c = taskcontract::FromPlan(f.required, f.regression, f.optional, f.commands, f.risky, f.paths);
  } else if (receiptsCarryMutation(receipts)) {
    c = taskcontract::Atomic(input);
  } else {
    c = taskcontract::New();
  }
  // An emptied list does not replace an earlier one.
  const std::vector<evidence::TodoItem>* todos = nullptr;
  // Points into the caller's receipts, which outlive this call, instead of copying. The last
  // non-empty list wins: lists of 3, 2 and 0 items in turn leave the list of 2.
  for (const auto& r : receipts) {
    if (!r.Todos.empty()) todos = &r.Todos;
  }
  if (!plan && todos) {
    for (size_t n = 0; n < todos->size(); ++n) {
      c.AddRequirement("t" + std::to_string(n + 1), (*todos)[n].Content, true);
    }
  }
  // Order matters twice: receipts go in ledger order, and Observe comes first for each, so that
  // the evidence added by the two resolvers carries the epoch that already reflects the receipt.
  for (const auto& r : receipts) {
    c.Observe(r);
    resolveCitedCriteria(c, r);
    resolveBlockedCriteria(c, r);
  }
  if (todos) {
    for (size_t n = 0; n < todos->size(); ++n) {
      // Applied after the whole replay. The match is exact apart from surrounding blanks, so
      // "completed " counts and "Completed" does not; items in another state keep what the replay
      // gave them.
      if (text::TrimSpace((*todos)[n].Status) == "completed") c.Resolve("t" + std::to_string(n + 1), Status::satisfied);
    }
  }
  return c;
}

event::ContractShadowAudit contractShadowAudit(const Contract& c) {
  event::ContractShadowAudit a;
  a.Intent = taskcontract::String(c.Kind);
  a.Requirements = static_cast<int64_t>(c.Requirements.size());
  // The comparison adds 0 or 1. Optional requirements are counted here too, unlike in
  // completionReportAudit, which skips criteria that are not required.
  for (const auto& r : c.Requirements) a.RequirementsSatisfied += r.Status == Status::satisfied;
  a.Checks = static_cast<int64_t>(c.Checks.size());
  for (const auto& k : c.Checks) a.ChecksSatisfied += k.Status == Status::satisfied;
  a.Epoch = c.Epoch();
  a.Verdict = taskcontract::String(c.GoalVerdict());
  a.Complete = c.Complete();
  a.ReadyToFinalize = c.ReadyToFinalize();
  return a;
}

event::CompletionReportAudit completionReportAudit(const completion::Report& r) {
  event::CompletionReportAudit a;
  a.Verdict = completion::String(r.Verdict);
  // Whatever is neither high nor medium is written as "low".
  a.Risk = r.Risk == taskcontract::Risk::high ? "high" : r.Risk == taskcontract::Risk::medium ? "medium" : "low";
  for (const auto& c : r.Criteria) {
    if (!c.Required) continue;
    ++a.Criteria;
    a.CriteriaSatisfied += c.Status == Status::satisfied;
  }
  a.Changes = static_cast<int64_t>(r.Changes.size());
  for (const auto& c : r.Changes) a.ChangesUnreviewed += !c.Reviewed;
  a.Verifications = static_cast<int64_t>(r.Verifications.size());
  // A verification falls into at most one bucket, tested in this order. One that is inconclusive
  // and also not passed counts as inconclusive only, a failed stale one as failed only, and a
  // fresh pass adds to none, so the three counts may sum to less than Verifications.
  for (const auto& v : r.Verifications) {
    if (v.Inconclusive) {
      ++a.VerificationsInconclusive;
    } else if (!v.Passed) {
      ++a.VerificationsFailed;
    } else if (v.Stale) {
      ++a.VerificationsStale;
    }
  }
  a.Gaps = static_cast<int64_t>(r.Gaps.size());
  a.GapKinds = r.GapKinds();
  a.ClaimsVerified = static_cast<int64_t>(r.Claimed.Verified.size());
  // Unbacked claims have no list of their own here; they are found among the gaps, so each is also
  // part of the Gaps count.
  for (const auto& g : r.Gaps) a.ClaimsUnbacked += g.Kind == completion::GapKind::unbacked_claim;
  return a;
}

// Carries the items themselves where completionReportAudit only counts them. A verification keeps
// its three flags side by side, so the reader has to choose which one takes precedence.
std::optional<event::CompletionReceipt> completionReceipt(const completion::Report& r) {
  if (r.Verdict == completion::Verdict::unknown) return std::nullopt;
  event::CompletionReceipt out;
  out.Verdict = completion::String(r.Verdict);
  out.Risks = r.Risks;
  out.Unverified = r.Unverified;
  for (const auto& c : r.Changes) out.Changes.push_back({c.Path, c.Reviewed});
  for (const auto& v : r.Verifications) out.Verifications.push_back({v.Command, v.Passed, v.Stale, v.Inconclusive});
  for (const auto& g : r.Gaps) out.Gaps.push_back({completion::String(g.Kind), g.Detail});
  return out;
}

// ---- The agent's side ----

std::optional<Contract> Agent::LiveContract() const {
  // Rebuilt on each call from the ledger as it stands, so a call during the turn reflects the
  // receipts so far.
  if (!ledger_) return std::nullopt;
  return buildShadowContract(turn_.turnInput, ledger_->Receipts(), planContractSnapshot());
}

// The contract is built once and shared by all three outputs: its own audit, the completion report
// and the summary. It is a local, so its address is only good during this call.
void Agent::emitTurnShadows(std::string_view input, bool unfinished) {
  if (!ledger_) return;
  Contract contract = buildShadowContract(input, ledger_->Receipts(), planContractSnapshot());
  event::RecordContractShadow(services_.sink().get(), contractShadowAudit(contract));
  auto report = std::make_shared<const completion::Report>(
      completion::Build(&contract, ledger_.get(), [this](std::string_view p) { return pathInWorkspace(p); }));
  // Kept on the turn for CompletionReceipt, which has nothing to return until this line has run.
  turn_.completion = report;
  event::RecordCompletionReport(services_.sink().get(), completionReportAudit(*report));
  emitCompletionSummary(&contract, unfinished, *report);
}

std::optional<event::CompletionReceipt> Agent::CompletionReceipt() const {
  if (!turn_.completion) return std::nullopt;
  return completionReceipt(*turn_.completion);
}

// The last element tells whether a report was found. It separates "no report" from a report that
// was adjudicated without reasons, since both come with an empty list.
std::tuple<evidence::CompletionReport, std::vector<std::string>, bool> Agent::CompletionReport() const {
  if (!ledger_) return {{}, {}, false};
  auto [report, found] = ledger_->LatestCompletionReport();
  if (!found) return {{}, {}, false};
  auto [adjudicated, reasons] = ledger_->AdjudicateCompletion(report);
  return {std::move(adjudicated), std::move(reasons), true};
}

void Agent::emitTurnPhase(std::string_view name) {
  if (name.empty() || !services_.sink()) return;
  event::Event e;
  e.Kind = event::Kind::kTurnPhase;
  e.PhaseName = std::string(name);
  e.Text = std::string(name);
  emitEvent(std::move(e));
}

void Agent::emitCompletionSummary(const Contract* contract, bool unfinished, const completion::Report& report) {
  if (!contract || !services_.sink()) return;
  using taskcontract::Verdict;
  // Later lines override earlier ones. A complete verdict with one open gap is lowered to partial,
  // and an unfinished turn is blocked whatever the contract says.
  Verdict v = contract->GoalVerdict();
  if (v == Verdict::complete && !report.Gaps.empty()) v = Verdict::partial;
  if (unfinished) v = Verdict::blocked;
  const bool suppressed = contract->HasSuppressed();
  // Quiet turns send no event: nothing changed, nothing suppressed and a verdict that calls for no
  // attention. A read-only turn that was complete but had a gap is partial by now, so it is still
  // reported.
  if (report.Mutations == 0 && (v == Verdict::uncertain || v == Verdict::continue_ || v == Verdict::complete) &&
      !suppressed) {
    return;
  }
  event::CompletionSummaryInfo info;
  info.Preset = AgentPreset();
  info.Verdict = taskcontract::String(v);
  info.Mutations = report.Mutations;
  bool stale = false;
  for (const auto& c : contract->Checks) {
    info.ChecksPassed += c.Status == Status::satisfied;
    info.ChecksFailed += c.Status == Status::failed;
    info.ChecksSuppressed += c.Status == Status::suppressed;
    stale = stale || c.Status == Status::stale;
  }
  info.Review = "none";
  if (ledger_) {
    // Review stays "none" unless some mutation succeeded. Only a review after the latest mutation
    // counts as passed; "unavailable" needs the profile flag and a medium or high risk.
    if (auto [m, found] = ledger_->LatestSuccessfulMutationIndex(); found) {
      if (ledger_->HasSuccessfulReviewAfter(m)) {
        info.Review = "passed";
      } else if (vedidaduProfile_) {
        std::string risk = ledger_->MutationRiskAfter(m, projectSensitivePaths_);
        if (risk == "medium" || risk == "high") info.Review = "unavailable";
      }
    }
    info.CriteriaRewritten = ledger_->RewrittenCriteria();
  }
  if (suppressed) info.GapKinds.emplace_back("suppressed");
  if (stale) info.GapKinds.emplace_back("stale_check");
  for (const auto& r : contract->Requirements) {
    // Stops at the first hit, so the gap kind is listed once however many required requirements
    // are suppressed.
    if (r.Required && r.Status == Status::suppressed) {
      info.GapKinds.emplace_back("suppressed_requirement");
      break;
    }
  }
  event::Event e;
  e.Kind = event::Kind::kCompletionSummary;
  e.Completion = std::make_shared<const event::CompletionSummaryInfo>(std::move(info));
  emitEvent(std::move(e));
}

void Agent::observeOutcomeShadow(bool cancelled, int64_t since) {
  if (cancelled || !ledger_) return;
  // Created on first use and then kept, so that the tracker can compare a round with those before
  // it. A cancelled batch is not scored at all.
  if (!outcome_) outcome_ = std::make_shared<evidence::OutcomeTracker>();
  evidence::OutcomeSample sample = outcome_->ScoreRound(ledger_->ReceiptsSince(since));
  event::RecordOutcomeProgress(services_.sink().get(), sample);
  noticeStalledVerification(sample);
}

void Agent::noticeStalledVerification(const evidence::OutcomeSample& sample) {
  // Tests for exactly 3 rather than 3 or more, so a stall that reaches age 4 or 5 does not repeat
  // the notice every round.
  if (sample.Stall == 0 || sample.StallAge != 3) return;
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Code = "verification_stalled";
  e.Level = event::Level::kWarn;
  e.Text =
      text::Sprintf("The same check has failed %d rounds running and still reports the same thing.", sample.StallAge);
  e.Detail = text::Sprintf("verification stalled: %d rounds, %d change(s) landed against it without moving it",
                           sample.StallAge, sample.StallMutations);
  emitEvent(std::move(e));
}

}  // namespace qm::agent
