// The context handling of one agent: the window and the limits derived from
// it, the token estimates and their calibration, the projection state beside
// the transcript, standing blocks, budgets and reports, the summary fold,
// recall, explicit compression and the maintenance decision before a request.
// It reaches its agent only through ContextHost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ablation/ablation.h"
#include "agent/context.h"
#include "agent/context_state.h"
#include "agent/fold.h"
#include "agent/session.h"
#include "agent/tool_hooks.h"
#include "agent/usage.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "evidence/ledger.h"
#include "provider/provider.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace qm::agent {

// What the context handling needs of the agent that owns it.
class ContextHost {
 public:
  virtual ~ContextHost() = default;
  virtual SessionPtr Session() const = 0;
  virtual std::shared_ptr<tool::Registry> Tools() const = 0;
  virtual std::shared_ptr<ToolHooks> Hooks() const = 0;
  virtual int64_t ActiveTurnCreatedAt() const = 0;
  virtual void emitEvent(event::Event e) const = 0;
  virtual evidence::ToolFacts toolFactsFor(std::string_view name) const = 0;
  // The messages with the diagnosis of each long failed command picked; none when nothing changed.
  virtual std::optional<std::vector<provider::Message>> annotatedFailureDiagnostics(
      const Context& ctx, std::span<const provider::Message> messages) = 0;
  // Whether interceptCompactionPrepare may change what it is given.
  virtual bool interceptsCompaction() const = 0;
  virtual Result<std::pair<std::vector<provider::Message>, std::string>> interceptCompactionPrepare(
      const Context& ctx, std::vector<provider::Message> messages, std::string guidance) = 0;
  virtual Result<std::string> interceptCompactionComplete(const Context& ctx, std::string summary) = 0;
};

// The settings of context handling, fixed when the agent is made.
struct ContextSettings {
  provider::ProviderPtr Provider{};
  std::shared_ptr<const provider::Pricing> Pricing{};
  std::string ModelRef{};
  std::string WorkspaceID{};
  std::string SessionPath{};
  int64_t ContextWindow = 0;
  double CompactRatio = 0.85;
  int RecentKeep = 2;
  CompactionBudgets Budgets{};
  KeepPolicy Keep = kKeepAll;
  ablation::Set Ablation{};
  bool StrictAlternatingRoles = false;
  int64_t MaxOutputTokens = 0;
  double Temperature = 0;
};

class ContextManager : public tool::ContextBudgetReporter,
                       public tool::ContextCompressor,
                       public tool::ContextRecaller {
 public:
  ContextManager(ContextHost& host, ContextSettings settings);

  int64_t ContextWindow() const { return effectiveContextWindow(); }
  double CompactRatio() const { return compactRatio_; }

  // ---- Token estimates and their calibration ----
  Result<std::pair<int64_t, bool>> effectiveOutputBudget(const provider::Request& req) const;
  int64_t estimatedRequestTokens(const provider::Request& req) const;
  requestCalibrationShape requestShape(const provider::Request& req) const;
  outputBudgetState& outputState() { return output_; }
  const outputBudgetState& outputState() const { return output_; }
  // The session was replaced: its calibration and prefix memo no longer apply.
  void forgetSession();

  // ---- Context management: window and limits ----
  int64_t effectiveContextWindow() const;
  int64_t compactTrigger() const;
  int64_t hardInputCeiling() const;
  int64_t recentTailBudget() const;
  int64_t checkpointCeiling() const;
  int64_t exceptionalMinimumSavings() const;
  int64_t estimatedVisibleRequestTokens(const std::vector<provider::Message>& messages) const;
  int64_t estimatedPromptTokens(const std::vector<provider::Message>& messages) const;
  int64_t estimatedPromptTokens(MessageRefs messages) const;
  // estimatedPromptTokens of the messages' provider projection, measured in place when it can be.
  int64_t projectedPromptTokens(std::span<const provider::Message> messages) const;
  agent::ContextGeneration ContextGeneration() const;
  void noteAcceptedPromptTokens(const OptUsage& usage);
  void noteRejectedPromptTokens(int64_t estimate);
  // Keeps the last request usage, calibrates from it and notes an accepted prompt.
  void storeLatestRequestUsage(const OptUsage& usage);
  // The provider-visible form every request and estimate is taken of.
  std::vector<provider::Message> providerProjectionMessages(const std::vector<provider::Message>& messages) const;
  // The same for a request, sharing the list itself when it is sent as stored.
  provider::MessageList providerProjectionList(const provider::SharedMessages& messages) const;

  // ---- Context management: the projection state ----
  void LoadProjectionSidecar(std::string_view path);
  void BindSessionPath(std::string_view path, bool load);
  void SetSessionPath(std::string_view path);
  std::string SessionPath() const;
  void InvalidateProjection();
  void SetCacheState(std::string_view state);
  std::string CacheState() const;
  uint64_t ProjectionVersion() const { return currentProjectionVersion(); }
  uint64_t currentProjectionVersion() const;
  std::string currentPromptCacheKey() const;
  struct projectionSnapshot {
    provider::SharedMessages messages;
    uint64_t version = 0;
    PrefixHasher hasher;
  };
  projectionSnapshot snapshotForProjection() const;
  PrefixHasher prefixHasher(int64_t rewrite_version) const;
  provider::SharedMessages modelVisibleMessages() const;
  CompactionState compactionStateCopy() const;
  std::string checkpointStateCopy() const;

  // ---- Context management: standing blocks and snipping ----
  bool SeesStandingBlock(std::string_view block);
  provider::Message keptForProjection(provider::Message m) const;
  tool::SnipHint snipStrategyFor(std::string_view name) const;

  // ---- Context management: budget, reports and receipts ----
  tool::ContextBudget ContextBudget() override;
  std::string contextBudgetNotice();
  int64_t ContextUsedTokens() const;
  agent::ContextBreakdown ContextBreakdown() const;
  int64_t classTokens(const std::vector<provider::Message>& messages, bool with_tools) const;
  agent::ContextReport ContextReport() const;
  agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const;
  std::string contextMaintenanceInputHash(const std::vector<provider::Message>& messages) const;
  std::pair<bool, std::string> contextMaintenanceBlocked(std::string_view input_hash) const;
  void recordContextMaintenanceOutcome(std::string input_hash, std::string trigger, std::string action,
                                       std::string status, std::string reason);
  void emitContextMaintenance(const std::optional<ContextMaintenanceReceipt>& receipt) const;
  void emitCompactionTelemetry(const compactionTelemetry& t) const;
  int64_t keptUserTurnsBudget() const;

  // ---- Context management: the summary fold ----
  int pinnedPrefixLen(const std::vector<provider::Message>& messages) const;
  bool fixedPinnableUserTurn(const provider::Message& m) const;
  struct compactionPlan {
    int pinned = 0;
    int tailStart = 0;
    bool ok = false;
  };
  compactionPlan planCompaction(const std::vector<provider::Message>& messages, int least, bool forced) const;
  int tailFloor() const { return recentKeep_ >= 3 ? recentKeep_ : 2; }
  double tokPerChar() const;
  std::pair<std::vector<bool>, userTurnRetention> keepIndexes(std::span<const provider::Message> region) const;
  userTurnRetention keepUserTurns(std::span<const provider::Message> messages, std::vector<bool>& keep) const;
  void noticeDroppedUserTurns(const userTurnRetention& r) const;
  struct summaryResult {
    std::string summary;
    OptUsage usage;
    Error err;
  };
  summaryResult summarize(const Context& ctx, const std::vector<provider::Message>& messages, std::string_view focus);
  summaryResult summarizeRefs(const Context& ctx, MessageRefs messages, std::string_view focus);
  int64_t foldIndexBudget() const;
  // The cost in tokens of a text of that many bytes, at the calibrated ratio.
  int64_t foldIndexCost(size_t bytes) const;
  std::string renderFoldIndex(const std::vector<foldIndexEntry>& entries, int64_t budget) const;
  std::string mergeFoldIndex(std::string_view prior, std::string_view fresh, int64_t budget) const;
  std::string attachFoldIndex(std::string_view summary, std::string_view prior,
                              const std::vector<foldIndexEntry>& entries) const;

  // ---- Context management: fold input and projection ----
  int64_t summaryInputTokens(const std::vector<provider::Message>& messages) const;
  int64_t summaryInputTokens(MessageRefs messages) const;
  int64_t summaryInputBudget(std::string_view focus) const;
  int64_t configuredOutputBudget() const;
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
  std::pair<CompactionState, ContextMaintenanceReceipt> summaryProjectionState(const summaryCommit& c) const;
  Error commitSummaryProjection(const summaryCommit& c);
  // (unchanged, error): false and no error means a projection was committed.
  std::pair<bool, Error> compactToProjection(const Context& ctx, std::string_view trigger, std::string_view focus,
                                             bool forced, bool must_fit);
  struct foldView {
    provider::SharedMessages view;  // the transcript itself when no stored projection applies
    size_t projectionLen = 0;  // messages of the stored projection at the view's start, 0 when unused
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

  // Recall (recall.cc).
  Result<tool::RecallResult> RecallContext(const Context& ctx, const tool::RecallRequest& req) override;
  int64_t recallBudget() const;

  // Explicit compression (compress.cc).
  Result<tool::CompressResult> CompressContext(const Context& ctx, const tool::CompressRequest& req) override;
  Error SummarizeFrom(const Context& ctx, int64_t index);
  Error SummarizeUpTo(const Context& ctx, int64_t index);
  Error summarizeAtProjectionBoundary(const Context& ctx, int64_t index, std::string_view direction);
  struct explicitCompressionSnapshot {
    provider::SharedMessages canonical;
    std::vector<provider::Message> visible;
    uint64_t transcriptVersion = 0;
    int64_t rewriteVersion = 0;
    std::string coveredHash;
    uint64_t projectionVersion = 0;
    uint64_t generation = 0;
    std::string cacheKey;
  };
  explicitCompressionSnapshot snapshotExplicitCompression() const;
  bool explicitCompressionSnapshotCurrent(const explicitCompressionSnapshot& snap) const;
  Result<tool::CompressResult> compressVisibleRange(const Context& ctx, std::string_view trigger,
                                                    std::string_view direction, size_t anchor,
                                                    const explicitCompressionSnapshot& snap, std::string_view preview,
                                                    std::string_view focus);

  // The maintenance decision (maintenance.cc).
  Result<preparedContext> Prepare(const Context& ctx, const maintenanceRequest& req);
  Result<preparedContext> prepareOnce(const Context& ctx, const maintenanceRequest& req);
  struct foldDecision {
    maintenanceRequest req;
    std::string inputHash;
    int64_t tokens = 0;
    int64_t foldTrigger = 0;
    int64_t hardCeiling = 0;
    bool forced = false;
  };
  Result<preparedContext> foldContext(const Context& ctx, preparedContext p, const foldDecision& d);
  preparedContext currentPrepared() const;
  Error PrepareContext(const Context& ctx);
  Error CompactNow(const Context& ctx, std::string_view focus);
  bool compactionStuck() const { return compaction_.stuck.load(); }
  userTurnRetention lastUserTurns() const;

  void appendContextBudgetNotice();

 private:
  // With compactionMu_ held.
  std::string currentPromptCacheKeyLocked() const;
  void resetCompactionStateLocked();
  Result<> persistCompactionStateLocked() const;
  void resetCompactionProgress();
  // The visible messages behind a memoised fold, or none when the fast path does not apply.
  std::optional<std::vector<provider::Message>> visibleBehindMemoisedFold() const;
  provider::SharedMessages visibleByFullScan() const;

  ContextHost& host_;

  // Settings.
  provider::ProviderPtr prov_;
  std::shared_ptr<const provider::Pricing> pricing_;
  std::string modelRef_;
  std::string workspaceID_;
  int64_t contextWindow_ = 0;
  double compactRatio_ = 0.85;
  int recentKeep_ = 2;
  bool strictAlternatingRoles_ = false;
  int64_t maxOutputTokens_ = 0;
  double temperature_ = 0;
  KeepPolicy keepPolicy_ = kKeepAll;
  CompactionBudgets budgets_;
  ablation::Set ablation_;

  outputBudgetState output_;
  struct {
    std::atomic<int64_t> rejected{0};
    std::atomic<int64_t> accepted{0};
  } windowProbe_;

  // compactionRunMu_ serialises folds and is always taken before
  // compactionMu_, which guards the bound path (sessionPath_), the
  // projection state, the cache state and the checkpoint state.
  mutable std::mutex compactionRunMu_;
  mutable std::mutex compactionMu_;
  std::string sessionPath_;
  CompactionState compactionState_;
  std::string cacheState_ = "unknown";
  std::string checkpointState_ = "none";
  struct {
    std::atomic<bool> stuck{false};
    std::atomic<int64_t> lastTurn{0};
    userTurnRetention lastUserTurns;
  } compaction_;
  struct coveredHashMemo {
    int64_t rewriteVersion = 0;
    int64_t n = 0;
    std::string hash;
  };
  mutable std::atomic<std::shared_ptr<const coveredHashMemo>> coveredHash_;
  struct contextUsageMemo {
    int64_t transcriptVersion = 0;
    uint64_t projectionVersion = 0;
    // Held, not only compared: a freed record's address could come back.
    std::shared_ptr<const void> calibration;
    std::shared_ptr<const void> tools;
    uint64_t toolSchemaRevision = 0;
    int64_t tokens = 0;
  };
  mutable std::atomic<std::shared_ptr<const contextUsageMemo>> contextUsage_;
  budgetNoticeLatch budgetNotice_;
};

}  // namespace qm::agent
