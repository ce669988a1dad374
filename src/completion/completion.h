// The completion report: the host's account of a finished turn, built from
// its task contract and the evidence ledger's receipts. It lists the proven
// criteria, the changed files and whether they were seen again, the latest
// outcome of each verification command, the gaps, and the model's own
// completion claim reconciled against the receipts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/ledger.h"
#include "taskcontract/taskcontract.h"

namespace qm::completion {

enum class Verdict : uint8_t { unknown = 0, incomplete = 1, partial = 2, done = 3 };

enum class GapKind : uint8_t {
  unbacked_claim = 0,
  unproven_criterion = 1,
  missing_check = 2,
  failed_verification = 3,
  stale_verification = 4,
  inconclusive_verification = 5,
  unverified_change = 6,
  unreviewed_change = 7,
};

std::string String(Verdict v);
std::string String(GapKind k);

struct Criterion {
  std::string ID;
  std::string Text;
  bool Required = false;
  taskcontract::Status Status = taskcontract::Status::pending;
  int64_t Proofs = 0;

  bool operator==(const Criterion&) const = default;
};

struct Change {
  std::string Path;
  bool Reviewed = false;

  bool operator==(const Change&) const = default;
};

struct Verification {
  std::string Command;  // the command's verification identity
  bool Passed = false;
  bool Stale = false;
  bool Inconclusive = false;

  bool operator==(const Verification&) const = default;
};

struct Gap {
  GapKind Kind = GapKind::unbacked_claim;
  std::string Detail;

  bool operator==(const Gap&) const = default;
};

struct Claim {
  std::vector<std::string> Verified;
  std::vector<std::string> Unverified;
  std::vector<std::string> Risks;

  bool Empty() const { return Verified.empty() && Unverified.empty() && Risks.empty(); }
  bool operator==(const Claim&) const = default;
};

struct Report {
  completion::Verdict Verdict = completion::Verdict::unknown;
  taskcontract::Risk Risk = taskcontract::Risk::low;
  int64_t Mutations = 0;
  std::vector<Criterion> Criteria;
  std::vector<Change> Changes;
  std::vector<Verification> Verifications;
  std::vector<Gap> Gaps;
  std::string UnreadCheck;
  Claim Claimed;
  std::vector<std::string> Risks;
  std::vector<std::string> Unverified;

  std::string Summary() const;
  std::vector<std::string> GapKinds() const;
};

// Whether a path belongs to the workspace; empty accepts every path.
using PathTest = std::function<bool(std::string_view)>;

// Never fails; a missing contract or ledger contributes nothing.
Report Build(const taskcontract::Contract* contract, const evidence::Ledger* ledger, const PathTest& kept = nullptr);

}  // namespace qm::completion
