// The publish gate of one runtime owner: which generation serves new work,
// which older ones are still finishing theirs, and the drain limit after
// which a draining generation's in-flight work is cancelled.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::extension {

class ReceiptStore;

inline constexpr Duration kDrainTTL = std::chrono::seconds(30);
inline constexpr size_t kExpiredMarkerLimit = 256;

class PublishGate : public std::enable_shared_from_this<PublishGate> {
 public:
  // Drain-timeout receipts go to receipts (none: not recorded); times and
  // the watch timer come from clock (DefaultClock() when null).
  explicit PublishGate(std::shared_ptr<ReceiptStore> receipts = nullptr, Clock* clock = nullptr);
  ~PublishGate();
  PublishGate(const PublishGate&) = delete;
  PublishGate& operator=(const PublishGate&) = delete;

  // Sets the drain limit when d is positive.
  PublishGate& WithDrainTTL(Duration d);
  Duration DrainTTL() const;
  // Told of stale work being dropped; for tests and diagnostics.
  void SetOnStale(std::function<void(uint64_t, std::string_view)> fn);

  // 0 before any publish.
  uint64_t Published() const;
  // Makes gen the published generation; the one before it starts draining.
  void Publish(uint64_t gen);
  // Starts (or restarts) gen's drain without touching the published one.
  void BeginDrain(uint64_t gen);
  // The generation has no work left.
  void EndDrain(uint64_t gen);
  bool IsDraining(uint64_t gen) const;
  // Non-zero and older than the published generation.
  bool IsStale(uint64_t gen) const;
  // Everything while nothing is published, else only the published generation.
  bool AdmitNewWork(uint64_t gen) const;
  // True when gen is stale: the caller discards the item.
  bool DropStale(uint64_t gen, std::string_view reason);
  bool IsExpired(uint64_t gen) const;

  // Ends every drain at least the limit old; runs no callback, records nothing.
  std::vector<uint64_t> SweepExpiredDrains();
  // Stores cancel until gen's drain expires; runs it at once when gen
  // already expired or is stale and not draining. The result unregisters.
  std::function<void()> RegisterDrainCancel(uint64_t gen, std::function<void()> cancel);
  void FireDrainCancels(uint64_t gen);
  void ForceExpireDrain(uint64_t gen);
  std::vector<uint64_t> SweepAndForceExpire();
  // Arms the one watch task of the gate while something drains.
  void ScheduleDrainWatch();
  std::vector<uint64_t> DrainingGenerations() const;
  // Whether a watch task is armed.
  bool Watching() const;

 private:
  void unmarkExpiredLocked(uint64_t gen);
  void markExpiredLocked(uint64_t gen);
  void recordDrainTimeout(uint64_t gen);
  std::vector<std::function<void()>> takeCancelsLocked(uint64_t gen);

  Clock& clock_;
  mutable std::shared_mutex mu_;
  uint64_t published_ = 0;
  std::map<uint64_t, Time> draining_;
  Duration drainTTL_ = kDrainTTL;
  std::function<void(uint64_t, std::string_view)> onStale_;
  std::shared_ptr<ReceiptStore> receipts_;
  std::map<uint64_t, std::map<uint64_t, std::function<void()>>> drainCancels_;
  uint64_t drainCancelID_ = 0;
  std::set<uint64_t> expired_;
  std::deque<uint64_t> expiredOrder_;
  bool drainWatching_ = false;
  // Wakes a sleeping watch task when the gate goes away.
  Context life_;
  CancelFunc endLife_;
};
using PublishGatePtr = std::shared_ptr<PublishGate>;

// A signal raised once; waiters wake when it is raised.
class ReadySignal {
 public:
  void Raise();
  bool Raised() const;
  // False when ctx ended first.
  bool Wait(const Context& ctx) const;

 private:
  struct state;
  std::shared_ptr<state> s_;

 public:
  ReadySignal();
};

// No signal: at once. Otherwise waits for it or the end of ctx (its error).
Error AwaitReady(const Context& ctx, const ReadySignal* ready);

}  // namespace qm::extension
