// The context handling of one agent, as the owner of its components: the
// projection state beside the transcript, the window and its budgets, the
// summary fold, and recall with explicit compression. Itself it keeps what
// spans them: standing blocks, the reports, and the maintenance decision
// before a request. Each component reaches the agent only through ContextHost.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/context/context.h"
#include "agent/context/context_host.h"
#include "agent/context/context_recall.h"
#include "agent/context/fold.h"
#include "agent/context/projection_state.h"
#include "agent/context/summary_fold.h"
#include "agent/context/window_budgets.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace qm::agent {

class ContextManager {
 public:
  ContextManager(ContextHost& host, ContextSettings settings);

  // ---- The components ----
  ProjectionState& Projection() { return projection_; }
  const ProjectionState& Projection() const { return projection_; }
  WindowBudgets& Window() { return window_; }
  const WindowBudgets& Window() const { return window_; }
  SummaryFold& Folds() { return folds_; }
  const SummaryFold& Folds() const { return folds_; }
  ContextRecall& Recall() { return recall_; }
  const ContextRecall& Recall() const { return recall_; }

  // The session was replaced: its calibration and prefix memo no longer apply.
  void forgetSession();

  // ---- Standing blocks ----
  bool SeesStandingBlock(std::string_view block);

  // ---- Reports ----
  agent::ContextReport ContextReport() const;
  agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const;

  // ---- The maintenance decision (maintenance.cc) ----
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
  bool compactionStuck() const { return projection_.stuck(); }

 private:
  ContextHost& host_;
  ProjectionState projection_;
  WindowBudgets window_;
  SummaryFold folds_;
  ContextRecall recall_;
};

}  // namespace qm::agent
