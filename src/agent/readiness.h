// The final readiness check: whether the work a final answer claims is
// proven by the evidence ledger, as one plain record the turn loop and the
// controller read; the error with which a turn ends when it is not; and the
// delivery scope a goal run binds to its turns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/evidence_audit.h"
#include "evidence/todo.h"
#include "path/style.h"

namespace qm::agent {

// The readiness record; computed afresh each time it is asked for.
struct finalReadinessCheck {
  bool applied = false;
  std::string reason;  // every gap, joined with "; "; empty: ready
  int64_t missingProjectChecks = 0;
  int64_t incompleteTodos = 0;
  int64_t missingAcceptanceCriteria = 0;
  int64_t missingVerification = 0;
  int64_t missingReview = 0;
  int64_t missingSignoff = 0;
  int64_t missingActionEvidence = 0;
  int64_t missingMutation = 0;
  int64_t missingCapabilities = 0;

  // One id per counter above 0, always in the counters' order.
  std::vector<std::string> missingIDs() const;
  // The nine counters and applied as "a/b/…/j", a NUL byte, then the reason.
  std::string progressSignature() const;
  evidence::ReadinessAudit audit(std::string result, bool recovered) const;
};

// What the controller receives after a turn.
struct ReadinessResult {
  bool Ready = false;
  std::vector<std::string> Missing;
  std::string Reason;
  std::string ProgressKey;

  bool operator==(const ReadinessResult&) const = default;
};

// The payload of the error a turn ends with when its final answer fails the check.
struct FinalReadinessError {
  int64_t Attempts = 0;
  std::string Reason;
  std::vector<std::string> Missing;
  std::string Signature;
};
// "final-answer readiness failed %d times: %s"; the absent error reads
// "final-answer readiness failed".
std::string finalReadinessErrorText(const FinalReadinessError* e);
Error NewFinalReadinessError(FinalReadinessError e);

// "latest successful todo_write still has incomplete items: " and the items.
std::string finalReadinessIncompleteTodos(const std::vector<evidence::TodoStepMatch>& items);
// The trimmed source path ("project memory" when blank), with ":line" for a line above 0.
std::string finalReadinessCheckSource(std::string_view command, std::string_view source_path, int64_t line);

// The paths ClassifyPath calls production code; when there are none, the
// tests and documents; never paths in the version-control store.
std::vector<std::string> productionPaths(const std::vector<std::string>& paths, path::PathStyle style);
std::vector<std::string> productionPaths(const std::vector<std::string>& paths);

// The delivery execution scope of a goal run; a blank id binds nothing.
Context WithVedidaduExecutionScope(const Context& ctx, std::string_view id, std::string_view task_text);
// (id, task text, found).
std::tuple<std::string, std::string, bool> VedidaduExecutionScopeFromContext(const Context& ctx);

}  // namespace qm::agent
