// Bringing folded context back and folding it on request: the recall of
// folded transcript positions within each fold generation's budget, and the
// explicit compression before or after an anchored user turn, which the
// compress tool and the desktop's boundary commands ask for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/context_host.h"
#include "agent/context/projection_state.h"
#include "agent/context/summary_fold.h"
#include "agent/context/window_budgets.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace qm::agent {

class ContextRecall : public tool::ContextCompressor, public tool::ContextRecaller {
 public:
  ContextRecall(ContextHost& host, const WindowBudgets& window, ProjectionState& projection, SummaryFold& folds);

  // ---- Recall ----
  Result<tool::RecallResult> RecallContext(const Context& ctx, const tool::RecallRequest& req) override;
  int64_t recallBudget() const;

  // ---- Explicit compression ----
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

 private:
  ContextHost& host_;
  const WindowBudgets& window_;
  ProjectionState& projection_;
  SummaryFold& folds_;
};

}  // namespace qm::agent
