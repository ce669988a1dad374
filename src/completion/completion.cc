/*
 * Works out from a task contract and the ledger's receipts what was changed, checked, claimed and
 * left open, and sums it up in a verdict. Build fetches the receipts once and the helpers scan
 * that same list, where a receipt's index stands for its time: "stale" means an index below that
 * of the last successful mutation. The gaps are derived from report parts filled in before them,
 * and the verdict from the contract and the gaps, so the order of the steps in Build matters.
 */
#include "completion/completion.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "evidence/command_match.h"
#include "evidence/verification.h"
#include "json/decode.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::completion {

namespace {

using evidence::Receipt;

bool keptPath(const PathTest& kept, std::string_view p) { return !kept || kept(p); }

// A mutation that names no paths counts as kept, because nothing shows that it lay outside.
// Otherwise one kept path is enough.
bool keptAnyPath(const PathTest& kept, const Receipt& r) {
  if (!kept || r.Paths.empty()) return true;
  return std::any_of(r.Paths.begin(), r.Paths.end(), [&](const std::string& p) { return kept(p); });
}

bool successfulMutation(const Receipt& r) { return r.Success && taskcontract::isMutating(r); }

// The index of the last successful mutating receipt; -1 for none.
int64_t lastMutation(const std::vector<Receipt>& receipts) {
  // The index is unsigned, so it is tested before it is decremented: three receipts are visited as
  // 2, 1, 0, and an empty list is skipped.
  for (size_t i = receipts.size(); i-- > 0;) {
    if (successfulMutation(receipts[i])) return static_cast<int64_t>(i);
  }
  return -1;
}

// Gives one entry per path, in the order of first change. A path counts as created only if the
// last change that names it created it: created by receipt 1 and edited by receipt 4, it needs
// review coverage after index 4.
std::vector<Change> changesOf(const std::vector<Receipt>& receipts, const evidence::Ledger* ledger,
                              const PathTest& kept) {
  std::vector<Change> changes;
  std::unordered_map<std::string, size_t> at;
  std::unordered_map<std::string, int64_t> last_change;
  std::unordered_map<std::string, bool> created;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const Receipt& r = receipts[i];
    if (!successfulMutation(r)) continue;
    for (const auto& p : r.Created) created[p] = true;
    for (const auto& p : r.Paths) {
      if (p.empty() || !keptPath(kept, p)) continue;
      if (!at.contains(p)) {
        at[p] = changes.size();
        changes.push_back({p, false});
      }
      last_change[p] = static_cast<int64_t>(i);
      if (std::find(r.Created.begin(), r.Created.end(), p) == r.Created.end()) created[p] = false;
    }
  }
  for (auto& c : changes) {
    // Content that was just created counts as seen. For other paths the ledger must show coverage
    // later than the path's own last change, not the last change overall.
    c.Reviewed = created[c.Path] || (ledger && ledger->HasHostReviewCoverageAfter(last_change[c.Path], {c.Path}));
  }
  return changes;
}

// Runs with the same identity share one entry, and the latest run with a readable outcome decides
// it.
std::vector<Verification> verificationsOf(const std::vector<Receipt>& receipts) {
  const int64_t last = lastMutation(receipts);
  std::vector<Verification> out;
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const Receipt& r = receipts[i];
    const std::string command = text::Trimmed(r.Command);
    if (command.empty() || !taskcontract::isVerification(r)) continue;
    const std::string id = evidence::VerificationIdentity(command);
    if (!at.contains(id)) {
      at[id] = out.size();
      // The entry starts as inconclusive, and only a run with a readable outcome clears that.
      out.push_back({id, false, false, true});
    }
    Verification& v = out[at[id]];
    bool readable = true;
    // Without a recorded outcome, the success of the command itself decides.
    if (r.Verification.empty()) {
      v.Passed = r.Success;
    } else if (r.Verification == evidence::kVerificationFailed) {
      v.Passed = false;
    } else if (r.Verification == evidence::kVerificationPassed) {
      v.Passed = true;
    } else {
      readable = false;
    }
    // An unreadable run leaves the earlier result and its staleness alone: a pass at 2 followed by
    // an unreadable run at 5 is still the pass from 2. With the last mutation at 4 that pass is
    // stale; with no mutation the limit is -1 and nothing is stale.
    if (readable) {
      v.Inconclusive = false;
      v.Stale = static_cast<int64_t>(i) < last;
    }
  }
  return out;
}

// Finds the newest successful command whose outcome was recorded as not being a verification.
// Build quotes it to explain an unverified change.
std::string unreadCheckOf(const std::vector<Receipt>& receipts) {
  for (size_t i = receipts.size(); i-- > 0;) {
    const Receipt& r = receipts[i];
    const std::string command = text::Trimmed(r.Command);
    if (r.Success && !command.empty() && r.Verification == evidence::kVerificationNotVerification) return command;
  }
  return "";
}

std::string checkLabel(const taskcontract::Check& c) {
  if (!c.Command.empty()) return c.Command;
  return c.Kind == taskcontract::CheckKind::mutation ? "the required change" : "any verification";
}

// A missing key arrives as null and gives an empty list, as does a value that is not an array.
// Items that are not strings or are blank are skipped.
std::vector<std::string> trimAll(const nlohmann::json* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& v : *list) {
    if (!v.is_string()) continue;
    std::string t = text::Trimmed(v.get<std::string>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The newest successful update_goal receipt whose arguments decode to an object decides alone. If
// it has no "completion" object the claim is empty; older receipts are not consulted.
Claim claimOf(const std::vector<Receipt>& receipts) {
  for (size_t i = receipts.size(); i-- > 0;) {
    const Receipt& r = receipts[i];
    if (r.ToolName != "update_goal" || !r.Success || text::TrimSpace(r.Args).empty()) continue;
    auto doc = json::Decode(r.Args);
    if (!doc || !doc->is_object()) continue;
    Claim c;
    const nlohmann::json* completion = json::FindKeyFold(*doc, "completion");
    if (completion && completion->is_object()) {
      c.Verified = trimAll(json::FindKeyFold(*completion, "verified"));
      c.Unverified = trimAll(json::FindKeyFold(*completion, "unverified"));
      c.Risks = trimAll(json::FindKeyFold(*completion, "risks"));
    }
    return c;
  }
  return {};
}

// Returns the reason a claimed command lacks backing, or nullopt when it is backed. Only the
// newest matching run counts, so a failure there outweighs an earlier pass. A successful run at 2
// with a mutation at 4 is reported as run before the latest change.
std::optional<std::string> unbackedClaim(const std::vector<Receipt>& receipts, const std::string& claim) {
  const int64_t last = lastMutation(receipts);
  for (size_t i = receipts.size(); i-- > 0;) {
    const std::string command = text::Trimmed(receipts[i].Command);
    if (command != claim && !evidence::CommandMatches(claim, receipts[i].Command)) continue;
    if (!receipts[i].Success) return claim + " — claimed as verification, but its last run failed";
    if (static_cast<int64_t>(i) < last)
      return claim + " — claimed as verification, but it last ran before the latest change";
    return std::nullopt;
  }
  return claim + " — claimed as verification, but no run of it was recorded";
}

}  // namespace

std::string String(Verdict v) {
  switch (v) {
    case Verdict::incomplete: return "incomplete";
    case Verdict::partial: return "partial";
    case Verdict::done: return "done";
    default: return "unknown";
  }
}

std::string String(GapKind k) {
  // The enum value is the index here, so the order must follow GapKind. A value past the end gives
  // "unknown".
  static const char* names[] = {"unbacked_claim",      "unproven_criterion", "missing_check",
                                "failed_verification", "stale_verification", "inconclusive_verification",
                                "unverified_change",   "unreviewed_change"};
  const auto i = static_cast<size_t>(k);
  return i < std::size(names) ? names[i] : "unknown";
}

Report Build(const taskcontract::Contract* contract, const evidence::Ledger* ledger, const PathTest& kept) {
  const std::vector<Receipt> receipts = ledger ? ledger->Receipts() : std::vector<Receipt>{};
  Report rep;
  if (contract) rep.Risk = contract->Risk;
  for (const auto& r : receipts) rep.Mutations += successfulMutation(r) && keptAnyPath(kept, r);
  if (contract) {
    for (const auto& req : contract->Requirements) {
      // Only successful evidence counts as proof; a failed reference adds 0.
      int64_t proofs = 0;
      for (const auto& ref : req.Evidence) proofs += ref.Success;
      rep.Criteria.push_back({req.ID, req.Text, req.Required, req.Status, proofs});
    }
  }
  rep.Changes = changesOf(receipts, ledger, kept);
  rep.Verifications = verificationsOf(receipts);
  rep.UnreadCheck = unreadCheckOf(receipts);

  // The model's claim: its unbacked verifications come first.
  rep.Claimed = claimOf(receipts);
  rep.Risks = rep.Claimed.Risks;
  rep.Unverified = rep.Claimed.Unverified;
  for (const auto& claim : rep.Claimed.Verified) {
    if (auto detail = unbackedClaim(receipts, claim)) rep.Gaps.push_back({GapKind::unbacked_claim, *detail});
  }

  for (const auto& c : rep.Criteria) {
    if (c.Required && c.Status != taskcontract::Status::satisfied) {
      rep.Gaps.push_back({GapKind::unproven_criterion, text::Sprintf("%s: %s", c.ID, c.Text)});
    }
  }
  bool missing_check = false;
  if (contract) {
    for (const auto& c : contract->Checks) {
      if (c.Status == taskcontract::Status::satisfied) continue;
      rep.Gaps.push_back({GapKind::missing_check, checkLabel(c)});
      missing_check = true;
    }
  }
  // One passing verification that is not stale is enough to make the turn fresh, which silences
  // several kinds of gap below.
  const bool fresh = std::any_of(rep.Verifications.begin(), rep.Verifications.end(),
                                 [](const Verification& v) { return v.Passed && !v.Stale && !v.Inconclusive; });
  // A fresh pass elsewhere hides inconclusive, stale and outdated failed runs, but not a failure
  // after the last change. With a mutation at 4 and check B passing at 6, a failure of check A at
  // 2 is dropped, while a failure of A at 7 remains a gap.
  for (const auto& v : rep.Verifications) {
    if (v.Inconclusive) {
      if (!fresh) rep.Gaps.push_back({GapKind::inconclusive_verification, v.Command});
    } else if (v.Passed && v.Stale) {
      if (!fresh) rep.Gaps.push_back({GapKind::stale_verification, v.Command});
    } else if (!v.Passed && (!v.Stale || !fresh)) {
      rep.Gaps.push_back({GapKind::failed_verification, v.Command});
    }
  }
  // An unsatisfied contract check has already been listed as a gap, so the general one is added
  // only when there is none.
  if (rep.Mutations > 0 && !fresh && !missing_check) {
    // Cut at a rune boundary: a byte cut could leave half a character before the ellipsis.
    std::string detail = rep.UnreadCheck.empty() ? std::string()
                                                 : "`" + text::ClipBytes(rep.UnreadCheck, 80) +
                                                       "` ran, but the host does not read it as a check";
    rep.Gaps.push_back({GapKind::unverified_change, std::move(detail)});
  }
  // A fresh pass stands in for looking at each changed file again.
  if (!fresh) {
    for (const auto& c : rep.Changes) {
      if (!c.Reviewed) rep.Gaps.push_back({GapKind::unreviewed_change, c.Path});
    }
  }

  // Without this test, a turn that has nothing to judge would have no gaps and end up as done.
  const bool nothing = (!contract || (contract->Requirements.empty() && contract->Checks.empty())) &&
                       rep.Mutations == 0 && rep.Claimed.Empty();
  if (nothing) {
    rep.Verdict = Verdict::unknown;
  } else if (contract && (contract->Blocked() || !contract->Complete())) {
    // The contract is asked before the gaps are looked at, so a blocked or unfinished one gives
    // this verdict whatever gaps were found.
    rep.Verdict = Verdict::incomplete;
  } else if (!rep.Gaps.empty()) {
    rep.Verdict = Verdict::partial;
  } else {
    rep.Verdict = Verdict::done;
  }
  return rep;
}

// Optional criteria are left out of both numbers: with three criteria, two of them required and
// one of those satisfied, the text says "criteria 1/2".
std::string Report::Summary() const {
  int64_t required = 0, satisfied = 0;
  for (const auto& c : Criteria) {
    if (!c.Required) continue;
    ++required;
    satisfied += c.Status == taskcontract::Status::satisfied;
  }
  return text::Sprintf("%s · criteria %d/%d · changes %d · verifications %d · gaps %d", String(Verdict), satisfied,
                       required, Changes.size(), Verifications.size(), Gaps.size());
}

std::vector<std::string> Report::GapKinds() const {
  // The set removes repeats and orders the kinds by enum value, not by when they were found: kinds
  // 6, 2, 6 give "missing_check", "unverified_change".
  std::set<uint8_t> kinds;
  for (const auto& g : Gaps) kinds.insert(static_cast<uint8_t>(g.Kind));
  std::vector<std::string> out;
  for (auto k : kinds) out.push_back(String(static_cast<GapKind>(k)));
  return out;
}

}  // namespace qm::completion
