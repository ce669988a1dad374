// The task contract: the host's own statement of what a turn has to prove
// (requirements and checks) and how far the receipts prove it. Receipts are
// fed in order; every mutation opens a new evidence epoch and turns older
// proof stale. A plain value, rebuilt whenever it is needed.
//
//   auto c = taskcontract::FromPlan(behaviors, {}, {}, {"make test"}, false, paths);
//   for (const auto& r : ledger.Receipts()) c.Observe(r);
//   if (!c.Complete()) reply = c.FinalRejection();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/receipt.h"
#include "evidence/todo.h"

namespace qm::taskcontract {

enum class Kind : uint8_t { conversation = 0, observable_read = 1, mutation = 2 };
enum class Risk : uint8_t { low = 0, medium = 1, high = 2 };
enum class Status : uint8_t { pending = 0, satisfied = 1, failed = 2, stale = 3, suppressed = 4 };
enum class CheckKind : uint8_t { verification = 0, mutation = 1 };
enum class EvidenceKind : uint8_t { read = 0, mutation = 1, verification = 2, review = 3 };
enum class Verdict : uint8_t { uncertain = 0, continue_ = 1, blocked = 2, complete = 3, partial = 4 };

std::string String(Kind k);
std::string String(Verdict v);

using SuppressReason = std::string;

struct Scope {
  bool Anchored = false;
  bool MultiFile = false;
  bool CrossSurface = false;
  std::vector<std::string> Paths;
};

struct EvidenceRef {
  EvidenceKind Kind = EvidenceKind::read;
  uint64_t MutationEpoch = 0;
  std::string Source;
  bool Success = false;

  bool operator==(const EvidenceRef&) const = default;
};

struct Requirement {
  std::string ID;
  std::string Kind;  // "behavior", "regression" or empty
  std::string Text;
  bool Required = false;
  taskcontract::Status Status = taskcontract::Status::pending;
  std::vector<EvidenceRef> Evidence;
  bool Auto = false;  // satisfied by the first successful evidence of AutoKind
  EvidenceKind AutoKind = EvidenceKind::read;
  taskcontract::SuppressReason SuppressReason;
};

struct Check {
  CheckKind Kind = CheckKind::verification;
  std::string Command;  // empty: any verification, or any qualifying change
  taskcontract::Status Status = taskcontract::Status::pending;
  std::vector<EvidenceRef> Evidence;
  taskcontract::SuppressReason SuppressReason;
};

struct PlanCriterion {
  std::string ID;
  std::string Text;
};

struct Signals {
  bool HighRisk = false;
  bool MediumRisk = false;
  bool Anchored = false;
  bool MultiFile = false;
  bool CrossSurface = false;
  std::vector<std::string> Paths;
};

// What a receipt is to a contract.
bool isMutating(const evidence::Receipt& r);
bool isVerification(const evidence::Receipt& r);
enum class Outcome : uint8_t { none, passed, failed };
Outcome verificationOutcome(const evidence::Receipt& r);

class Contract {
 public:
  taskcontract::Kind Kind = taskcontract::Kind::conversation;
  taskcontract::Risk Risk = taskcontract::Risk::low;
  taskcontract::Scope Scope;
  std::vector<Requirement> Requirements;
  std::vector<Check> Checks;

  void MergeSignals(const Signals& s);
  void AddRequirement(std::string_view id, std::string_view text, bool required);
  void AddCheck(std::string_view command);
  bool Resolve(std::string_view id, Status status, const std::vector<EvidenceRef>& evidence = {});
  bool SuppressCheck(std::string_view command, const SuppressReason& reason);
  bool SuppressRequirement(std::string_view id, const SuppressReason& reason);
  void MarkBlocked() { blocked_ = true; }
  void Observe(const evidence::Receipt& r);

  uint64_t Epoch() const { return epoch_; }
  bool Blocked() const { return blocked_; }
  bool Complete() const;
  bool ReadyToFinalize() const;
  bool CompleteStrict() const;
  bool HasSuppressed() const;
  bool Trivial() const;
  Verdict GoalVerdict() const;
  std::pair<bool, std::string> GateMutation(std::string_view id) const;
  std::string FinalizeSignal() const;
  std::string FinalRejection() const;
  std::string Summary() const;
  std::string Graph() const;
  std::vector<std::string> Outstanding() const;
  std::vector<evidence::TodoItem> ExecutionView() const;

 private:
  EvidenceRef refFor(const evidence::Receipt& r) const;
  bool checkMatches(const Check& c, const evidence::Receipt& r, const EvidenceRef& ref) const;
  void staleOutdated();
  bool allProofOutdated(const std::vector<EvidenceRef>& refs) const;
  bool empty() const { return Requirements.empty() && Checks.empty(); }

  uint64_t epoch_ = 0;
  bool blocked_ = false;
};

Contract New();
Contract FromPlan(const std::vector<PlanCriterion>& behaviors, const std::vector<PlanCriterion>& regressions,
                  const std::vector<PlanCriterion>& optional, const std::vector<std::string>& checks, bool risky,
                  const std::vector<std::string>& paths);
Contract Atomic(std::string_view text);

// Absent-safe forms.
void MarkBlocked(Contract* c);
bool Blocked(const Contract* c);
bool SuppressCheck(Contract* c, std::string_view command, const SuppressReason& reason);
bool SuppressRequirement(Contract* c, std::string_view id, const SuppressReason& reason);
bool HasSuppressed(const Contract* c);

}  // namespace qm::taskcontract
