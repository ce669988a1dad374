/*
 * Records what became of the capabilities offered in a turn and decides whether the turn may end.
 * SeedCandidates enters the routed candidates as pending, the Mark methods move their outcomes
 * through setOutcome, and CheckFinalGate reads the result. A map holds the entries by id while a
 * separate list keeps their first-seen order; both are guarded by one mutex and must change
 * together.
 */
#include "capability/ledger.h"

#include "text/strings.h"

namespace qm::capability {
namespace {

// Failed is deliberately absent here: a failed call can be tried again, so its outcome may still
// change and a preferred entry stays open.
bool terminalOutcome(std::string_view o) {
  return o == kOutcomeSucceeded || o == kOutcomeUnavailable || o == kOutcomeDeclined;
}

}  // namespace

void Ledger::Reset() {
  std::lock_guard lock(mu_);
  entries_.clear();
  order_.clear();
}

void Ledger::SeedCandidates(const RouteDecision& d) {
  std::lock_guard lock(mu_);
  for (const RouteCandidate& c : d.Candidates) {
    const std::string& id = c.Entry.ID;
    if (id.empty()) continue;
    // An id seen before keeps its outcome and its place in the order. Its policy can rise but not
    // fall, and the reason moves along with it: suggest then require ends as require, while
    // require then suggest changes nothing.
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      LedgerEntry e;
      e.ID = id;
      e.Policy = c.Policy;
      e.Reason = c.Reason;
      e.Outcome = kOutcomePending;
      entries_.emplace(id, std::move(e));
      // Snapshot and CheckFinalGate call at() for the ids in this list, which throws if an id has
      // no map entry, so both containers are extended under the same lock.
      order_.push_back(id);
    } else if (policyRank(c.Policy) > policyRank(it->second.Policy)) {
      it->second.Policy = c.Policy;
      it->second.Reason = c.Reason;
    }
  }
}

// Takes the lock itself, and the mutex is not recursive, so a caller must not already hold it.
// Blank ids are ignored.
void Ledger::setOutcome(std::string_view raw, std::string_view outcome, std::string_view failure,
                        std::string_view declined) {
  const std::string id = text::Trimmed(raw);
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // A capability used without having been routed joins as a suggestion, a policy the final gate
  // does not look at.
  if (it == entries_.end()) {
    LedgerEntry e;
    e.ID = id;
    e.Policy = kPolicySuggest;
    e.Outcome = kOutcomePending;
    it = entries_.emplace(id, std::move(e)).first;
    order_.push_back(id);
  }
  LedgerEntry& e = it->second;
  // A settled outcome gives way only to succeeded or unavailable. Declined followed by invoked
  // stays declined, while unavailable followed by succeeded becomes succeeded.
  if (!terminalOutcome(e.Outcome) || outcome == kOutcomeSucceeded || outcome == kOutcomeUnavailable)
    e.Outcome = std::string(outcome);
  // Reasons and time are recorded even when the outcome above was kept, and an empty reason leaves
  // the earlier one standing.
  if (!failure.empty()) e.FailureReason = std::string(failure);
  if (!declined.empty()) e.DeclinedReason = std::string(declined);
  if (outcome == kOutcomeInvoked || outcome == kOutcomeSucceeded || outcome == kOutcomeFailed)
    e.InvokedAt = std::chrono::system_clock::now();
}

void Ledger::MarkInvoked(std::string_view id) { setOutcome(id, kOutcomeInvoked, "", ""); }
void Ledger::MarkSucceeded(std::string_view id) { setOutcome(id, kOutcomeSucceeded, "", ""); }
void Ledger::MarkFailed(std::string_view id, std::string_view reason) { setOutcome(id, kOutcomeFailed, reason, ""); }
void Ledger::MarkUnavailable(std::string_view id, std::string_view reason) {
  setOutcome(id, kOutcomeUnavailable, reason, "");
}

Error Ledger::MarkDeclined(std::string_view id, std::string_view reason) {
  // Checked before setOutcome, so a refused decline neither changes an entry nor creates one.
  const std::string r = text::Trimmed(reason);
  if (r.empty()) return Error::New("decline reason must be non-empty");
  setOutcome(id, kOutcomeDeclined, "", r);
  return {};
}

void Ledger::MarkReminded(std::string_view id) {
  std::lock_guard lock(mu_);
  // Matches the id exactly, without trimming, and does not create an entry for an unknown one. Ids
  // taken from GateFailure fit as they are.
  if (auto it = entries_.find(std::string(id)); it != entries_.end()) it->second.Reminded = true;
}

std::optional<LedgerEntry> Ledger::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(text::Trimmed(id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<LedgerEntry> Ledger::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<LedgerEntry> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(entries_.at(id));
  return out;
}

// Sorts open entries into four groups and reports the first non-empty one: required but missing,
// required but unavailable, preferred and not yet reminded, preferred and already reminded. Later
// groups stay hidden until the earlier ones are cleared.
GateFailure Ledger::CheckFinalGate() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> missing, unavailable, unreminded, reminded;
  for (const std::string& id : order_) {
    const LedgerEntry& e = entries_.at(id);
    if (e.Policy == kPolicyPrefer && !terminalOutcome(e.Outcome)) {
      (e.Reminded ? reminded : unreminded).push_back(id);
    } else if (e.Policy == kPolicyRequire) {
      if (e.Outcome == kOutcomeSucceeded) continue;
      if (e.Outcome == kOutcomeUnavailable) {
        unavailable.push_back(id + ": " + e.FailureReason);
      } else {
        // Pending, invoked, failed and declined all end up here, so declining does not release a
        // required capability.
        missing.push_back(id);
      }
    }
  }
  GateFailure g;
  if (!missing.empty()) {
    g.Reason = "required capabilities not successfully invoked: " + text::Join(missing, ", ");
    g.RequireIDs = std::move(missing);
  } else if (!unavailable.empty()) {
    g.Reason = "required capabilities unavailable (host-proven): " + text::Join(unavailable, "; ");
    // Tells the caller that what blocks is a proven unavailability and not a call the model still
    // owes.
    g.UnavailableOK = true;
  } else if (!unreminded.empty()) {
    g.Reason =
        "preferred capabilities not yet used; call them or use_capability(action=\"decline\", reason=...): " +
        text::Join(unreminded, ", ");
    g.PreferRemind = true;
    g.PreferIDs = std::move(unreminded);
  } else if (!reminded.empty()) {
    g.Reason = "preferred capabilities still unused after reminder; call them or decline with a non-empty reason: " +
               text::Join(reminded, ", ");
    g.PreferIDs = std::move(reminded);
  }
  return g;
}

}  // namespace qm::capability
