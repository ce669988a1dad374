// The gate's private records, shared by its two source files.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recovery/gate.h"

namespace qm::recovery {

// The first text that is not empty, or "".
inline std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!t.empty()) return std::string(t);
  return {};
}

// The task key of a proposal or observation: its trimmed task id, or "root".
std::string taskKey(std::string_view task_id);

struct AutoGuard::classification {
  bool active = false;
  bool readOnly = false;
  bool mutates = false;
  bool verification = false;
  bool planTransition = false;
  bool hasFailure = false;
  bool repeats = false;
  bool scopeExpanded = false;
  bool strategyChanged = false;
  bool safeRetry = false;
  std::string task;
  uint64_t generation = 0;
  std::optional<FailureEvent> failure;
  std::vector<std::string> notes;
};

struct AutoGuard::writeJob {
  uint64_t seq = 0;
  std::string key;
  TaskStates tasks;
};

// The write bookkeeping: numbered snapshots per key, one file write at a
// time, an older snapshot never written over a newer one.
struct AutoGuard::persistence {
  std::function<void(std::string_view, const TaskStates&)> fn;
  std::mutex mu;  // after the gate's mu_, never before it
  std::condition_variable cond;
  uint64_t seq = 0;
  std::map<std::string, int64_t> pending;
  std::map<std::string, uint64_t> done;
  std::deque<writeJob> queue;
  bool draining = false;
  std::mutex writeMu;  // held across one call of fn

  uint64_t schedule(const std::string& key);
  void write(const writeJob& job);
  void finish(const std::string& key);
  // Writes queued jobs until none are left; a job with a newer one of the
  // same key behind it is skipped.
  void drain();
  void flush(const std::string& key);
};

}  // namespace qm::recovery
