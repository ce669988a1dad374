// The projection state of one agent: the transcript path it is bound to, the
// state file beside it, the cache and checkpoint states, the model-visible
// messages taken from them, and the maintenance receipts. It owns the two
// locks of context handling: the run lock that serialises folds and explicit
// compressions, always taken first, and the state lock, held only briefly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/context.h"
#include "agent/context/context_host.h"
#include "agent/context/context_state.h"
#include "agent/context/fold.h"
#include "base/error.h"
#include "provider/provider.h"

namespace qm::agent {

class ProjectionState {
 public:
  ProjectionState(ContextHost& host, std::string workspace_id, std::string model_ref, std::string session_path);

  // ---- The bound transcript and its state file ----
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
  CompactionState compactionStateCopy() const;
  std::string checkpointStateCopy() const;
  // The session was replaced: the prefix memo answers for the old one.
  void forgetSession() { coveredHash_.store(nullptr); }

  // ---- The model-visible view ----
  struct projectionSnapshot {
    provider::SharedMessages messages;
    uint64_t version = 0;
    PrefixHasher hasher;
  };
  projectionSnapshot snapshotForProjection() const;
  PrefixHasher prefixHasher(int64_t rewrite_version) const;
  provider::SharedMessages modelVisibleMessages() const;
  // The state, the checkpoint state and the prompt-cache key read together.
  struct stateView {
    CompactionState state;
    std::string checkpoint;
    std::string cacheKey;
  };
  stateView viewState() const;

  // ---- Maintenance receipts ----
  std::string contextMaintenanceInputHash(const std::vector<provider::Message>& messages) const;
  std::pair<bool, std::string> contextMaintenanceBlocked(std::string_view input_hash) const;
  void recordContextMaintenanceOutcome(std::string input_hash, std::string trigger, std::string action,
                                       std::string status, std::string reason);
  void emitContextMaintenance(const std::optional<ContextMaintenanceReceipt>& receipt) const;
  void emitCompactionTelemetry(const compactionTelemetry& t) const;

  // ---- What a fold or a compression changes ----
  // Held across one fold or explicit compression, before any state lock.
  [[nodiscard]] std::unique_lock<std::mutex> lockRun() const { return std::unique_lock(runMu_); }
  // Stores next when nothing moved since the commit's snapshot; kConversationChanged otherwise.
  Error commitFold(const summaryCommit& c, CompactionState next);
  // Runs fn on the state with the state lock held (the recall budget is spent in place).
  template <typename F>
  auto withStateLocked(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(state_);
  }
  userTurnRetention lastUserTurns() const;
  void noteUserTurns(const userTurnRetention& r);
  // The active turn an automatic fold last ran in.
  int64_t lastFoldTurn() const { return progress_.lastTurn.load(); }
  bool stuck() const { return progress_.stuck.load(); }
  void setStuck(bool on) { progress_.stuck.store(on); }

 private:
  // With mu_ held.
  std::string currentPromptCacheKeyLocked() const;
  void resetCompactionStateLocked();
  Result<> persistCompactionStateLocked() const;
  void resetCompactionProgress();
  // The visible messages behind a memoised fold, or none when the fast path does not apply.
  std::optional<std::vector<provider::Message>> visibleBehindMemoisedFold() const;
  provider::SharedMessages visibleByFullScan() const;

  ContextHost& host_;
  const std::string workspaceID_;
  const std::string modelRef_;

  mutable std::mutex runMu_;
  // Guards the bound path, the state, the cache state and the checkpoint state.
  mutable std::mutex mu_;
  std::string sessionPath_;
  CompactionState state_;
  std::string cacheState_ = "unknown";
  std::string checkpointState_ = "none";
  struct {
    std::atomic<bool> stuck{false};
    std::atomic<int64_t> lastTurn{0};
    userTurnRetention lastUserTurns;  // under mu_
  } progress_;
  struct coveredHashMemo {
    int64_t rewriteVersion = 0;
    int64_t n = 0;
    std::string hash;
  };
  mutable std::atomic<std::shared_ptr<const coveredHashMemo>> coveredHash_;
};

}  // namespace qm::agent
