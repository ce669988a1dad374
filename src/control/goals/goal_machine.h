// The goal machine: at most one long-running goal per controller, its
// counters, progress evidence, token threshold, delivery checkpoint and the
// continuation epoch that makes stale turns, reports and usage harmless; and
// its state file beside the session transcript.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "evidence/receipt.h"
#include "evidence/todo.h"

namespace qm::control {

struct goalTurnReport {
  std::string status;  // "running" (a continue report), "complete" or "blocked"
  std::string reason;
  std::string nextAction;
};

struct goalEvaluatorVerdict {
  std::string outcome;  // "complete", "continue", "blocked" or "uncertain"
  std::string reason;
};

struct goalReadiness {
  bool Ready = false;
  std::vector<std::string> Missing;
  std::string Reason;
  std::string ProgressKey;
};

struct goalTurnOutcome {
  std::optional<goalTurnReport> report;
  goalReadiness readiness;
  std::optional<goalEvaluatorVerdict> verdict;
  std::string evaluatorError;
  std::vector<evidence::TodoItem> todos;
  std::vector<std::string> progressSignatures;
  std::string pauseCause;
  std::string pauseReason;
  std::optional<uint64_t> epoch;
  std::string answer;  // the turn's final answer, to tell a goal that only repeats itself
};

// What a mutating operation asks its caller to write.
struct goalStateSnapshot {
  std::string statePath;
  std::string stateData;
  bool persist = false;
  uint64_t seq = 0;  // order of building; an older snapshot never overwrites a newer one
};

struct goalAdvanceResult {
  std::string notice;
  std::string continuationText;
  std::string message;
  bool shouldContinue = false;
  uint64_t epoch = 0;
  goalStateSnapshot state;
};

struct GoalRuntimeView {
  int64_t TurnsUsed = 0;
  int64_t TurnsLimit = 0;
  int64_t TokensUsed = 0;
  int64_t RequestsUsed = 0;
  int64_t WorkDurationMs = 0;
  int64_t TokensLimit = 0;
  int64_t NoProgressTurns = 0;
  int64_t NoProgressLimit = 0;
  std::string LastReason;
  std::string StopCause;
  int64_t BudgetExtensions = 0;
};

struct goalVedidaduState {
  std::string scopeID;
  bool criteriaEstablished = false;
  bool workObserved = false;
  bool mutationObserved = false;
  bool pendingMutation = false;
};

// How far a goal runs by itself before it waits for the user, even with no
// budget set: continuation turns per goal (a resume grants as many again),
// model requests per goal turn, and identical answers in a row.
inline constexpr int64_t kDefaultMaxGoalContinuations = 50;
inline constexpr int64_t kDefaultMaxGoalTurnRequests = 100;
inline constexpr int64_t kGoalRepeatedAnswers = 3;
// The key of a goal turn's request limit, as the agent's step-limit pause names it.
inline constexpr std::string_view kGoalTurnRequestsKey = "max_goal_turn_requests";

struct goalLimits {
  int64_t tokenBudget = 0;  // 0 or less: none
  int64_t maxContinuations = kDefaultMaxGoalContinuations;
  int64_t maxTurnRequests = kDefaultMaxGoalTurnRequests;
};
// The configured values; 0 or less takes the default cap.
goalLimits goalLimitsOf(int64_t token_budget, int64_t max_continuations, int64_t max_turn_requests);
// The pause reason of a goal turn stopped at its request limit.
std::string goalTurnRequestLimitReason(int64_t limit);

class goalMachine {
 public:
  goalMachine() = default;
  explicit goalMachine(int64_t token_budget) : limits_{.tokenBudget = token_budget} {}
  explicit goalMachine(goalLimits limits) : limits_(limits) {}

  // ---- Mutating ----
  goalStateSnapshot set(std::string_view text, std::string_view budget_class,
                        const std::vector<evidence::TodoItem>& todos);
  goalStateSnapshot setStrict(bool strict, const std::vector<evidence::TodoItem>& todos);
  goalStateSnapshot stop(std::string_view status, const std::vector<evidence::TodoItem>& todos);
  goalStateSnapshot pauseFor(std::string_view cause, std::string_view reason,
                             const std::vector<evidence::TodoItem>& todos);
  std::pair<goalStateSnapshot, bool> resume(const std::vector<evidence::TodoItem>& todos);
  goalStateSnapshot setVedidaduCheckpoint(const evidence::VedidaduCheckpoint& cp,
                                          const std::vector<evidence::TodoItem>& todos);
  goalAdvanceResult advance(const goalTurnOutcome& outcome);
  bool foldUsage(std::string_view scope_id, uint64_t epoch, int64_t tokens, int64_t requests);
  bool foldWorkDuration(std::string_view scope_id, uint64_t epoch, int64_t ms);

  // ---- Reading ----
  bool active() const;
  std::pair<std::string, std::string> snapshot() const;
  std::string goalText() const;
  std::string statusForDisplay() const;
  uint64_t continuationToken() const;
  // (scope id, goal) of a running goal, making the scope id when empty.
  std::optional<std::pair<std::string, std::string>> vedidaduScope();
  goalVedidaduState vedidaduState() const;
  bool turnActive(std::string_view scope_id, uint64_t epoch) const;
  std::optional<std::string> acceptContinuation(const goalAdvanceResult& r) const;
  std::optional<std::pair<std::string, std::string>> admitContinuation(const goalAdvanceResult& r);
  std::string budgetStatusText() const;
  std::string lastContinuationReasonText() const;
  GoalRuntimeView runtimeView() const;
  bool strict() const;
  // Fixed at construction.
  const goalLimits& limits() const { return limits_; }

  // ---- State file ----
  void setStatePath(std::string_view path);
  std::string statePath() const;
  Result<> writeStateErr(const goalStateSnapshot& s);
  void writeState(const goalStateSnapshot& s);
  // (matched, error): nothing is written when the epoch is no longer current.
  std::pair<bool, Error> writeStateAtEpoch(uint64_t epoch, const std::vector<evidence::TodoItem>& todos);
  void persistWithTodos(const std::vector<evidence::TodoItem>& todos);

  struct captured;
  captured capture() const;
  void restore(const captured& c);

  // Loads a session's goal state; the snapshot it wrote back (on migration)
  // and the file's todo list.
  std::pair<std::optional<goalStateSnapshot>, std::vector<evidence::TodoItem>> restoreFromState(
      std::string_view session_path);
  static std::optional<std::vector<evidence::TodoItem>> terminalTodosFromState(std::string_view session_path);

  struct fields {
    std::string goal;
    std::string status;
    std::string scopeID;
    evidence::VedidaduCheckpoint vedidaduCheckpoint;
    std::string block;
    bool strict = false;
    std::string budgetClass;
    int64_t turnsUsed = 0;
    int64_t turnsLimit = 0;
    int64_t tokensUsed = 0;
    int64_t requestsUsed = 0;
    int64_t workDurationMs = 0;
    int64_t tokensLimit = 0;
    int64_t noProgressTurns = 0;
    int64_t noProgressLimit = 0;
    std::string lastContinuationReason;
    std::string lastEvaluatorReason;
    std::string stopCause;
    int64_t budgetExtensions = 0;
    std::vector<std::string> progressEvidence;
    std::map<std::string, std::string> stateExtra;  // unknown keys -> raw JSON
    // Not persisted: turnsUsed when the goal was set, resumed or loaded (the
    // continuation cap counts from there), and the last answer with how many
    // turns in a row gave it without new progress.
    int64_t sliceStartTurns = 0;
    std::string lastAnswer;
    int64_t sameAnswers = 0;
  };
  struct captured {
    fields f;
  };

 private:
  goalStateSnapshot buildStateLocked(const std::vector<evidence::TodoItem>& todos);
  void installGoalLocked(std::string_view text, std::string_view budget_class);
  void continueWithIncomplete(const goalTurnOutcome& o, goalAdvanceResult& r);
  bool normalizeContinuousStateLocked(int64_t research_mode);
  Result<> writeLocked(const goalStateSnapshot& s);  // writeMu held

  mutable std::mutex mu_;
  fields f_;
  uint64_t continuationEpoch_ = 0;
  const goalLimits limits_{};
  std::string statePath_;
  uint64_t nextSeq_ = 0;

  std::mutex writeMu_;
  uint64_t lastWrittenSeq_ = 0;
};

// ---- Functions ----

std::string newGoalScopeID();
std::string formatIncompleteTodos(const std::vector<evidence::TodoItem>& todos, std::string_view extra);
std::string clipGoalReason(std::string_view text);
std::string cleanGoalBlockReason(std::string_view text);
std::pair<std::vector<std::string>, bool> mergeGoalProgressEvidence(const std::vector<std::string>& existing,
                                                                    const std::vector<std::string>& fresh);
std::string GoalWorkDurationText(int64_t ms);
// <session without ".jsonl">.goal-state.json; "" for an empty path.
std::string goalStatePathFor(std::string_view session_path);
std::string normalizeBudgetClass(std::string_view goal, std::string_view cls, int64_t research_mode);
// The goal as one short line for notices.
std::string ShortGoalForNotice(std::string_view text);

}  // namespace qm::control
