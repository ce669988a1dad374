// What the parent's stream shows of a running child: its phase and a
// condensed copy of its reasoning, answer and notices, coalesced per child
// and channel, throttled and paced by one token bucket per group, sent as
// "tool_progress" events "quillmot.subagent.*".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "event/sink.h"

namespace qm::agent::subagent {

enum class progressChannel : int { kReasoning = 0, kText = 1, kNotice = 2 };

inline constexpr std::string_view kProgressStatusEvent = "quillmot.subagent.status";
inline constexpr Duration kProgressThrottle = std::chrono::milliseconds(250);
inline constexpr double kProgressBucket = 32;
inline constexpr size_t kProgressChannelCap = 8192;
inline constexpr size_t kProgressNoticeCap = 2048;
inline constexpr size_t kProgressPendingBudget = 8192;

// One group's progress: a single task call, or every child of a fan-out.
class subagentProgressMerger {
 public:
  // The clock must outlive the merger.
  subagentProgressMerger(Clock& clock, event::SinkPtr sink, std::string group_parent_id);
  ~subagentProgressMerger();
  subagentProgressMerger(const subagentProgressMerger&) = delete;
  subagentProgressMerger& operator=(const subagentProgressMerger&) = delete;

  // Idempotent; what is still pending is dropped.
  void Close();
  // At once, outside the throttle, also after Close.
  void directStatus(const std::string& child, std::string_view phase);
  void statusEvent(const std::string& child, std::string_view phase);
  void deltaEvent(const std::string& child, progressChannel channel, std::string_view text);
  // What is pending for the child, its final status with the duration, then the child is forgotten.
  void flushChild(const std::string& child, std::string_view final_status, int64_t duration_ms);
  Clock& clock() const { return clock_; }

 private:
  struct slot {
    std::string buf;
    bool truncated = false;
    bool dirty = false;
    Time dueAt{};
    Time lastSend{};
  };
  struct statusSlot {
    std::string phase;
    bool dirty = false;
    Time dueAt{};
    Time lastSend{};
  };
  struct signal {
    std::mutex mu;
    std::condition_variable cv;
    bool wake = false;
    void notify();
  };

  void run();
  bool stepLocked();
  void refillLocked(Time now);
  // The wait until the next thing may be due; zero when due now, negative when nothing waits.
  Duration nextDeadlineLocked(Time now) const;
  bool anyDirtyLocked() const;
  void emitDeltaLocked(const std::string& child, progressChannel channel, slot& s, Time now);
  void emitStatus(const std::string& child, std::string_view phase, int64_t duration_ms);
  void emitText(const std::string& child, progressChannel channel, std::string text, bool truncated);
  void trimToBudgetLocked(const std::string& child);
  void noteChildLocked(const std::string& child);

  Clock& clock_;
  const event::SinkPtr sink_;
  const std::string groupParentID_;
  const std::shared_ptr<signal> wake_ = std::make_shared<signal>();

  std::mutex mu_;
  std::map<std::string, std::map<int, slot>> slots_;
  std::map<std::string, statusSlot> status_;
  std::vector<std::string> order_;
  size_t rr_ = 0;
  double tokens_ = kProgressBucket;
  Time lastRefill_{};
  bool closed_ = false;
  std::set<std::string> truncatedPending_;
  std::thread thread_;
};

using ProgressMergerPtr = std::shared_ptr<subagentProgressMerger>;

// Watches one child: its sink turns the child's events into phases and text
// for the merger and passes its tool and usage events on.
class subagentProgressTracker : public std::enable_shared_from_this<subagentProgressTracker> {
 public:
  // owns_merger: the merger was made for this tracker and finish closes it.
  subagentProgressTracker(ProgressMergerPtr merger, bool owns_merger, std::string child_id, event::SinkPtr sink);
  ~subagentProgressTracker();

  void emitStatusDirect(std::string_view phase);
  // The sink to give the child agent.
  event::SinkPtr wrap();
  // "cancelled" when the run's context ended, else "failed" on an error, else "completed".
  void finish(bool cancelled, bool failed);
  void observe(event::Event e);

 private:
  void setPhaseLocked(std::string_view phase);

  std::mutex mu_;
  const ProgressMergerPtr merger_;
  const bool ownsMerger_;
  const std::string childID_;
  const event::SinkPtr sink_;
  std::string phase_;
  const Time started_;
  bool done_ = false;
};

using ProgressTrackerPtr = std::shared_ptr<subagentProgressTracker>;

}  // namespace qm::agent::subagent
