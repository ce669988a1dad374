// Whether work is moving: round scores of tool rounds, progress signatures
// of receipts, and the risk class of the mutations since a baseline.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/evidence_audit.h"
#include "evidence/receipt.h"
#include "path/style.h"

namespace qm::evidence {

// The older gain score: new reads, first runs and fixed commands count;
// long stretches of reading without changes or commands stop counting.
class ProgressTracker {
 public:
  int64_t ScoreRound(const std::vector<Receipt>& receipts);

 private:
  int64_t scoreReceipt(const Receipt& r);

  std::set<std::string> readPaths_;
  std::set<std::string> commandRuns_;
  std::set<std::string> commandFail_;
  std::set<std::string> actionSigs_;
  int64_t exploreRun_ = 0;
};

// One per task of an agent; scores each tool round's receipts.
class OutcomeTracker {
 public:
  OutcomeSample ScoreRound(const std::vector<Receipt>& receipts);

 private:
  struct Stall {
    std::string identity;
    int64_t age = 0;
    int64_t mutations = 0;
  };

  void scoreReceipt(const Receipt& r, OutcomeSample& s);
  void scoreCommand(const std::string& command, const Receipt& r, OutcomeSample& s);
  void noteMutatedPaths(const std::vector<std::string>& paths);
  bool commandExercisesMutation(std::string_view command) const;

  ProgressTracker legacy_;
  int64_t round_ = 0;
  std::set<std::string> readPaths_;
  std::set<std::string> commands_;
  std::set<std::string> failures_;
  std::set<std::string> actions_;
  std::map<std::string, bool> verifySeen_;
  std::map<std::string, bool> verifyPass_;
  std::set<std::string> mutatedBases_;
  bool debt_ = false;
  int64_t debtAge_ = 0;
  int64_t blind_ = 0;
  Stall stall_;
  std::string failedCheck_;
  bool refailed_ = false;
};

// The tool name, a NUL and the raw arguments.
std::string actionSignature(const Receipt& r);

// A hash of a successful receipt's class, tool, canonical arguments and,
// for reads and commands, output digest; nothing for receipts that are no
// progress at all.
std::pair<std::string, bool> progressReceiptSignature(const Receipt& r);

// "mcp__" tools and the installers.
bool toolIsPrivilegedMutation(std::string_view name);

// "high", "medium" or "low" for the successful mutations from index i on.
std::string ClassifyMutationRisk(const std::vector<Receipt>& receipts, int64_t i,
                                 const std::vector<std::string>& sensitive_patterns, path::PathStyle style);

}  // namespace qm::evidence
