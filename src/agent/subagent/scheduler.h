// The admission of one runtime's sub-agents and of the parent's writes: at
// most maxTotal sub-agents at once, at most maxWriters of them writing, and
// never two writers whose claims overlap. Nothing is persisted.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/subagent/write_claims.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::agent::subagent {

// Why a request waits: "slots", "writers" or "claim".
using WaitCause = std::string;

struct AcquireRequest {
  bool Writer = false;
  WritePathSet WritePaths{};
  bool Nested = false;  // a sub-agent asks: it never waits
  int Priority = 0;
  std::function<void(const WaitCause&)> OnQueued{};  // may be empty
  std::string Label{};
};

// Idempotent: only the first call gives the slot or claim back.
using Release = std::function<void()>;

class SubagentScheduler : public std::enable_shared_from_this<SubagentScheduler> {
 public:
  // Both limits at least 1; writers never above the total.
  SubagentScheduler(int max_total, int max_writers);

  Result<Release> Acquire(const Context& ctx, AcquireRequest req);
  // Acquire without a thread held while the request waits. A request that
  // starts or is refused at once is answered here; one that queues tells
  // OnQueued and gives nullopt, and on_ready then runs exactly once with the
  // grant or the context's error, on the thread that freed the slot or ended
  // the context, so it must only hand the answer on. The caller keeps the
  // scheduler alive until then.
  std::optional<Result<Release>> AcquireOrQueue(const Context& ctx, AcquireRequest req,
                                                std::function<void(Result<Release>)> on_ready);
  Result<Release> ReserveParentWrite(const WritePathSet& claim);
  Error TryClaimWritePaths(const WritePathSet& claim) const;
  std::vector<WritePathSet> ActiveWriterClaims() const;
  std::pair<int, int> Limits() const;

 private:
  // A queued request; its answer is handed over under a lock of its own.
  struct waiter {
    AcquireRequest req;
    bool admitted = false;  // with mu_ held
    SubagentScheduler* owner = nullptr;  // kept alive by whoever waits for the answer
    Context ctx;
    std::function<void(Result<Release>)> onReady;
    std::mutex mu;  // guards the rest
    bool setUp = false;  // OnQueued told and the context's hook in place
    bool answered = false;
    uint64_t hook = 0;
    std::optional<Result<Release>> early;  // an answer that came before setUp
  };
  // Each with mu_ held.
  std::string_view canStartLocked(const AcquireRequest& req) const;  // empty when it can start
  Error conflictLocked(const WritePathSet& claim) const;
  std::string waitDetailLocked(std::string_view cause) const;
  void admitLocked(const AcquireRequest& req);
  void deactivateLocked(const AcquireRequest& req);
  void pumpWaitersLocked();
  Release releaseFor(AcquireRequest req);
  // Drops a waiter the context ended before it was admitted.
  void cancelWaiter(const std::shared_ptr<waiter>& w);
  static void answerWaiter(const std::shared_ptr<waiter>& w, Result<Release> answer);
  // What the last pumps of this thread admitted, answered with mu_ let go.
  static void wakeAdmitted();

  mutable std::mutex mu_;
  int maxTotal_;
  int maxWriters_;
  int activeTotal_ = 0;
  int activeWriters_ = 0;
  std::vector<WritePathSet> activeClaims_;
  std::vector<WritePathSet> parentClaims_;
  std::vector<std::shared_ptr<waiter>> waiters_;
};

using SubagentSchedulerPtr = std::shared_ptr<SubagentScheduler>;

// The operations on a scheduler that may be absent: no scheduler admits
// everything and claims nothing, with limits (6, 3).
Result<Release> Acquire(const SubagentSchedulerPtr& s, const Context& ctx, AcquireRequest req);
Result<Release> ReserveParentWrite(const SubagentSchedulerPtr& s, const WritePathSet& claim);
std::pair<int, int> Limits(const SubagentSchedulerPtr& s);

// The limits from [agent]: concurrency below 1 gives 6, writers below 1 give
// 3, both at most 32, writers at most the total.
std::pair<int, int> subagentSchedulerLimits(int64_t concurrency, int64_t writers);

}  // namespace qm::agent::subagent
