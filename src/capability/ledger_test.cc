/*
 * Drives the ledger through seeding, marking and gate checks and compares the outcomes and the
 * exact gate texts, then checks the audit counters with the same kind of hand-made decision.
 * decision() builds routed candidates from id and policy pairs, and mark() turns an outcome name
 * into the matching Mark call so that the transitions can be laid out as a table.
 */
#include "capability/ledger.h"

#include <gtest/gtest.h>

#include "capability/audit.h"

namespace qm::capability {
namespace {

// Fills just the id, policy and a fixed reason, which are the fields SeedCandidates reads.
RouteDecision decision(std::vector<std::pair<std::string, std::string>> items) {
  RouteDecision d;
  for (auto& [id, policy] : items) {
    RouteCandidate c;
    c.Entry.ID = id;
    c.Policy = policy;
    c.Reason = "r";
    d.Candidates.push_back(std::move(c));
  }
  return d;
}

void mark(Ledger& l, std::string_view outcome, std::string_view id, std::string_view reason = "why") {
  if (outcome == "invoked") l.MarkInvoked(id);
  if (outcome == "succeeded") l.MarkSucceeded(id);
  if (outcome == "failed") l.MarkFailed(id, reason);
  if (outcome == "unavailable") l.MarkUnavailable(id, reason);
  if (outcome == "declined") {
    // An Error that tests false means success, so this expects the decline to be accepted; the
    // reason passed must not be blank.
    EXPECT_FALSE(l.MarkDeclined(id, reason));
  }
}

// From each outcome, each mark: the outcome that results.
TEST(LedgerTest, OutcomeTransitions) {
  // The order matters: position i here is column i of the wanted outcomes in the table below.
  const std::vector<std::string> marks = {"invoked", "succeeded", "failed", "unavailable", "declined"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"pending", {"invoked", "succeeded", "failed", "unavailable", "declined"}},
      {"invoked", {"invoked", "succeeded", "failed", "unavailable", "declined"}},
      {"failed", {"invoked", "succeeded", "failed", "unavailable", "declined"}},
      {"succeeded", {"succeeded", "succeeded", "succeeded", "unavailable", "succeeded"}},
      {"unavailable", {"unavailable", "succeeded", "unavailable", "unavailable", "unavailable"}},
      {"declined", {"declined", "succeeded", "declined", "unavailable", "declined"}},
  };
  for (const auto& [from, want] : table) {
    for (size_t i = 0; i < marks.size(); ++i) {
      // A new ledger for each cell, since a settled outcome would otherwise carry over into the
      // next mark.
      Ledger l;
      l.SeedCandidates(decision({{"skill:a", "prefer"}}));
      // Seeding already leaves the entry pending, so that row needs no first mark.
      if (from != "pending") mark(l, from, "skill:a");
      mark(l, marks[i], "skill:a");
      EXPECT_EQ(l.Get("skill:a")->Outcome, want[i]) << from << " + " << marks[i];
    }
  }
}

TEST(LedgerTest, MarkingDetails) {
  Ledger l;
  // The repeated id merges into one entry that rises from suggest to require, and the empty id is
  // skipped, so three candidates leave a single entry.
  l.SeedCandidates(decision({{"skill:a", "suggest"}, {"skill:a", "require"}, {"", "require"}}));
  ASSERT_EQ(l.Snapshot().size(), 1u);
  EXPECT_EQ(l.Get("skill:a")->Policy, "require");
  // A failure after a success keeps the success, with its reason and time.
  l.MarkSucceeded("  skill:a ");
  const auto first = l.Get("skill:a")->InvokedAt;
  l.MarkFailed("skill:a", "boom");
  EXPECT_EQ(l.Get("skill:a")->Outcome, "succeeded");
  EXPECT_EQ(l.Get("skill:a")->FailureReason, "boom");
  // The late failure stamps the time again. The comparison allows equality because two clock
  // readings can fall on the same tick.
  EXPECT_GE(l.Get("skill:a")->InvokedAt, first);
  // An unknown id joins at the end as a suggestion; a blank one changes nothing.
  l.MarkInvoked("tool:grep");
  l.MarkInvoked("  ");
  auto snap = l.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1].ID, "tool:grep");
  EXPECT_EQ(snap[1].Policy, "suggest");
  EXPECT_EQ(l.MarkDeclined("skill:a", "   ").Message(), "decline reason must be non-empty");
  l.Reset();
  EXPECT_TRUE(l.Snapshot().empty());
}

TEST(LedgerTest, FinalGateTexts) {
  {
    Ledger l;
    // skill:p stays pending throughout this block but does not show in either text, because open
    // requirements are reported ahead of preferences.
    l.SeedCandidates(decision({{"skill:r", "require"}, {"skill:u", "require"}, {"skill:p", "prefer"}}));
    // Declining is accepted for a required capability, yet the gate still lists it as missing.
    l.MarkDeclined("skill:r", "not needed");
    l.MarkUnavailable("skill:u", "no tools");
    GateFailure g = l.CheckFinalGate();
    EXPECT_EQ(g.Reason, "required capabilities not successfully invoked: skill:r");
    EXPECT_EQ(g.RequireIDs, (std::vector<std::string>{"skill:r"}));
    // The entry is already declined, so this failure does not move the outcome; the success after
    // it does. That leaves skill:u as the one open requirement.
    l.MarkFailed("skill:r", "x");
    l.MarkSucceeded("skill:r");
    g = l.CheckFinalGate();
    EXPECT_EQ(g.Reason, "required capabilities unavailable (host-proven): skill:u: no tools");
    EXPECT_TRUE(g.UnavailableOK);
  }
  {
    Ledger l;
    // skill:s is a suggestion and never holds the turn open, so it is absent from the texts below.
    l.SeedCandidates(decision({{"skill:p", "prefer"}, {"skill:q", "prefer"}, {"skill:s", "suggest"}}));
    GateFailure g = l.CheckFinalGate();
    EXPECT_EQ(g.Reason,
              "preferred capabilities not yet used; call them or use_capability(action=\"decline\", reason=...): "
              "skill:p, skill:q");
    EXPECT_TRUE(g.PreferRemind);
    // The gate does not record the reminder itself. The caller marks the ids it reported, and that
    // switches the next check to the second wording.
    for (const auto& id : g.PreferIDs) l.MarkReminded(id);
    EXPECT_FALSE(l.MarkDeclined("skill:q", "covered by tests"));
    // A blank reason returns an error and leaves skill:p pending, so it alone remains in the next
    // text.
    EXPECT_TRUE(l.MarkDeclined("skill:p", " "));
    g = l.CheckFinalGate();
    EXPECT_EQ(g.Reason,
              "preferred capabilities still unused after reminder; call them or decline with a non-empty reason: "
              "skill:p");
    EXPECT_FALSE(g.PreferRemind);
    l.MarkSucceeded("skill:p");
    EXPECT_EQ(l.CheckFinalGate().Reason, "");
  }
  // A ledger that was never seeded has nothing to wait for.
  EXPECT_EQ(Ledger().CheckFinalGate().Reason, "");
}

TEST(AuditTest, CountsWhatItIsTold) {
  Audit a;
  a.RecordDecision(decision({{"a", "prefer"}, {"b", "prefer"}, {"c", "suggest"}, {"d", "suggest"}, {"e", "suggest"}}));
  a.RecordGate(true, true, true);
  a.RecordRouterUsage(0, 0, 0, 0);
  a.RecordMCPProxy(true, true, true);
  AuditCounters c = a.Snapshot();
  EXPECT_EQ(c.RoutedCandidates, 5);
  EXPECT_EQ(c.RoutedPrefer, 2);
  EXPECT_EQ(c.RoutedSuggest, 3);
  // One call with three true flags adds four across these counters; the sum does not depend on how
  // they are spread.
  EXPECT_EQ(c.RequireMissing + c.PreferMissing + c.RequireRecovered + c.PreferRecovered, 4);
  EXPECT_EQ(c.RouterPromptTokens + c.RouterCompletionTokens + c.RouterLatencyMs, 0);
  EXPECT_EQ(c.MCPInspect + c.MCPCall + c.MCPCallFailures, 3);
}

}  // namespace
}  // namespace qm::capability
