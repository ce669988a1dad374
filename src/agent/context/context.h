// Records of context management as the agent keeps and reports them: the
// keep policy and budgets of folds, the context generation, the figures of
// reports, breakdowns and maintenance snapshots, the budget-notice ladder and
// the compaction telemetry line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agent/context/context_state.h"
#include "tool/tool.h"

namespace qm::agent {

// Which messages of a fold region stay verbatim.
using KeepPolicy = int;
inline constexpr KeepPolicy kKeepErrors = 1;
inline constexpr KeepPolicy kKeepUserMarked = 2;
inline constexpr KeepPolicy kKeepAll = kKeepErrors | kKeepUserMarked;

struct CompactionBudgets {
  int64_t UserTurnKeepTokens = 0;
  int64_t FirstTurnPinTokens = 0;
  double CheckpointCeilingRatio = 0;
};

struct userTurnRetention {
  int Kept = 0;
  int Dropped = 0;
  int64_t DroppedTokens = 0;
};

struct ContextGeneration {
  int64_t Rewrite = 0;      // "rewrite"
  uint64_t Projection = 0;  // "projection"

  bool operator==(const ContextGeneration&) const = default;
};

struct ContextBreakdown {
  int64_t System = 0;
  int64_t Tools = 0;
  int64_t User = 0;
  int64_t Reply = 0;
  int64_t Output = 0;
  int64_t Total = 0;
  int64_t Window = 0;

  bool operator==(const ContextBreakdown&) const = default;
};
// Every key always written: system, tools, user, reply, output, total, window.
std::string ToJSON(const ContextBreakdown& b);

struct ContextReport {
  int64_t Window = 0;
  int64_t HardCeiling = 0;
  int64_t OutputBudget = 0;
  int64_t LatestPrompt = 0;
  int64_t CanonicalTokens = 0;
  int64_t ProjectionTokens = 0;
  bool Projected = false;
  int64_t FoldThreshold = 0;
  std::string LastTrigger;
  std::string LastMode;
  int64_t LastSource = 0;
  int64_t LastResult = 0;
  std::string CacheState;
  std::string BlockedReason;
  int UserTurnsKept = 0;
  int UserTurnsDropped = 0;
  int64_t UserTurnsDroppedToks = 0;
  int64_t UserTurnKeepBudget = 0;
};

struct ContextMaintenanceSnapshot {
  int64_t CanonicalTokens = 0;
  int64_t ProjectedTokens = 0;
  int64_t SummaryTokens = 0;
  int64_t LastSavedTokens = 0;
  int64_t SnipTrigger = 0;
  int64_t FoldTrigger = 0;
  int64_t ForceTrigger = 0;
  int64_t TriggerTokens = 0;
  std::string CheckpointState;  // "none", "restored" or "applied"
  int64_t HardInputCeiling = 0;
  int64_t Headroom = 0;
  uint64_t ProjectionVersion = 0;
  bool Blocked = false;
  std::optional<ContextMaintenanceReceipt> LastReceipt;
};

// One record per fold or explicit compression.
struct compactionTelemetry {
  std::string trigger;
  std::string cache;
  std::string mode;
  int64_t src = 0;
  int64_t fold = 0;
  int64_t spans = 0;
  int64_t proj = 0;
  int64_t in = 0;
  int64_t out = 0;
  int64_t hit = 0;
  int64_t miss = 0;
  int64_t write = 0;
  int64_t reqs = 0;
  int userKept = 0;
  int userDropped = 0;
  std::string errType;
  int64_t coverageRequired = 0;
  int64_t coverageMissing = 0;
  bool coverageRepaired = false;
};
// "trigger=%s mode=%s cache=%s src=%d ... user_dropped=%d"
std::string compactionTelemetryLine(const compactionTelemetry& t);

// ---- Budget notices ----

struct budgetNoticeLatch {
  int rung = 0;
  ContextGeneration generation;
};

int contextBudgetRung(const tool::ContextBudget& b);
std::string contextBudgetNoticeText(const tool::ContextBudget& b, int rung);
std::string contextBudgetNoticeSummary(const tool::ContextBudget& b);
// (notice text or "", the new latch)
std::pair<std::string, budgetNoticeLatch> advanceBudgetNotice(const budgetNoticeLatch& latch,
                                                              const ContextGeneration& generation,
                                                              const tool::ContextBudget& b);

// The prefix of a host notice appended to the transcript mid-turn.
extern const std::string_view kMidTurnNoticePrefix;
// A mid-turn "<context-budget>" notice: it measured the room before a fold,
// so a fold neither keeps nor summarises it (its ladder starts again after).
bool isContextBudgetNotice(const provider::Message& m);

}  // namespace qm::agent
