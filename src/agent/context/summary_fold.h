// The summary fold of one agent: which messages a fold may take and which it
// keeps, the summariser call with its input shaping, coverage check and
// degraded forms, the folded work index, and the projection it builds and
// commits into the projection state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/context/context.h"
#include "agent/context/context_host.h"
#include "agent/context/context_state.h"
#include "agent/context/fold.h"
#include "agent/context/projection_state.h"
#include "agent/context/usage.h"
#include "agent/context/window_budgets.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "provider/provider.h"

namespace qm::agent {

class SummaryFold {
 public:
  SummaryFold(ContextHost& host, const WindowBudgets& window, ProjectionState& projection, const ContextSettings& s);

  // ---- The fold region and its keep rules ----
  int pinnedPrefixLen(const std::vector<provider::Message>& messages) const;
  bool fixedPinnableUserTurn(const provider::Message& m) const;
  struct compactionPlan {
    int pinned = 0;
    int tailStart = 0;
    bool ok = false;
  };
  compactionPlan planCompaction(const std::vector<provider::Message>& messages, int least, bool forced) const;
  int tailFloor() const { return recentKeep_ >= 3 ? recentKeep_ : 2; }
  std::pair<std::vector<bool>, userTurnRetention> keepIndexes(std::span<const provider::Message> region) const;
  userTurnRetention keepUserTurns(std::span<const provider::Message> messages, std::vector<bool>& keep) const;
  void noticeDroppedUserTurns(const userTurnRetention& r) const;

  // ---- The summariser call ----
  struct summaryResult {
    std::string summary;
    OptUsage usage;
    Error err;
  };
  summaryResult summarize(const Context& ctx, const std::vector<provider::Message>& messages, std::string_view focus);
  summaryResult summarizeRefs(const Context& ctx, MessageRefs messages, std::string_view focus);

  // ---- The folded work index ----
  int64_t foldIndexBudget() const;
  // The cost in tokens of a text of that many bytes, at the calibrated ratio.
  int64_t foldIndexCost(size_t bytes) const;
  std::string renderFoldIndex(const std::vector<foldIndexEntry>& entries, int64_t budget) const;
  std::string mergeFoldIndex(std::string_view prior, std::string_view fresh, int64_t budget) const;
  std::string attachFoldIndex(std::string_view summary, std::string_view prior,
                              const std::vector<foldIndexEntry>& entries) const;

  // ---- Fold input, coverage and the degraded fold ----
  int64_t summaryInputTokens(const std::vector<provider::Message>& messages) const;
  int64_t summaryInputTokens(MessageRefs messages) const;
  int64_t summaryInputBudget(std::string_view focus) const;
  std::pair<foldSummaryResult, Error> foldToSummary(const Context& ctx, const std::vector<provider::Message>& messages,
                                                    std::string_view focus);
  std::pair<foldSummaryResult, Error> foldToSummary(const Context& ctx, MessageRefs messages, std::string_view focus);
  Error singleCallSummary(const Context& ctx, MessageRefs messages, std::string_view focus, foldSummaryResult& result);
  std::vector<provider::Message> shortenFoldForSummary(const std::vector<provider::Message>& messages) const;
  std::vector<provider::Message> compressFoldArgsForSummary(const std::vector<provider::Message>& messages) const;
  std::vector<provider::Message> omitLowValueForSummary(const std::vector<provider::Message>& messages,
                                                        int64_t budget) const;
  // The same three, none when they leave the messages as they are.
  std::optional<std::vector<provider::Message>> shortenedFoldForSummary(MessageRefs messages) const;
  std::optional<std::vector<provider::Message>> compressedFoldArgsForSummary(MessageRefs messages) const;
  std::optional<std::vector<provider::Message>> lowValueOmittedForSummary(MessageRefs messages, int64_t budget) const;
  std::pair<foldSummaryResult, Error> repairFoldCoverage(const Context& ctx, bool must_fit, MessageRefs messages,
                                                         std::string_view focus, foldSummaryResult result);
  std::pair<foldSummaryResult, Error> degradeFoldSummary(bool must_fit, const std::vector<provider::Message>& messages,
                                                         const Error& err, foldSummaryResult result);
  std::pair<foldSummaryResult, Error> degradeFoldSummary(bool must_fit, size_t folded, const Error& err,
                                                         foldSummaryResult result);
  std::tuple<foldSummaryResult, compactionTelemetry, Error> foldOrDegrade(const Context& ctx, std::string_view trigger,
                                                                          bool must_fit, MessageRefs messages,
                                                                          std::string_view focus,
                                                                          int64_t source_tokens);

  // ---- The projection and its commit ----
  std::pair<CompactionState, ContextMaintenanceReceipt> summaryProjectionState(const summaryCommit& c) const;
  Error commitSummaryProjection(const summaryCommit& c);
  // (unchanged, error): false and no error means a projection was committed.
  std::pair<bool, Error> compactToProjection(const Context& ctx, std::string_view trigger, std::string_view focus,
                                             bool forced, bool must_fit);
  struct foldView {
    provider::SharedMessages view;  // the transcript itself when no stored projection applies
    size_t projectionLen = 0;       // messages of the stored projection at the view's start, 0 when unused
    int64_t coveredCount = 0;
  };
  foldView visibleInputForFold(const provider::SharedMessages& transcript, uint64_t version, int64_t rewrite_version,
                               const CompactionState& state) const;
  struct foldRegion {
    size_t start = 0;
    size_t end = 0;
    bool ok = false;
  };
  foldRegion planFoldRegion(const std::vector<provider::Message>& view, bool forced) const;
  Error acceptCheckpointCandidate(std::string_view trigger, bool forced, int64_t before, int64_t candidate,
                                  int64_t prefix) const;
  void emitCompaction(event::Kind kind, event::Compaction c) const;

 private:
  ContextHost& host_;
  const WindowBudgets& window_;
  ProjectionState& projection_;
  const provider::ProviderPtr prov_;
  const std::shared_ptr<const provider::Pricing> pricing_;
  const std::string modelRef_;
  const int recentKeep_;
  const KeepPolicy keepPolicy_;
  const CompactionBudgets budgets_;
  const int64_t maxOutputTokens_;
  const double temperature_;
};

}  // namespace qm::agent
