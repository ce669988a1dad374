// Watches the process tree of one tracked command from its start, so that
// descendants that left the command's job or outlived their parent can still
// be killed: every process ever seen below the root, if it is still the same
// process, the root last.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace qm::proc {

// Whether current is still the process recorded: same id, and the same start
// time, or (without times) the same program name.
bool sameProcessIdentity(const platform::ProcessEntry& recorded, const platform::ProcessEntry& current);

class TreeTracker {
 public:
  // Records the tree once and polls it every 100 ms until Stop.
  TreeTracker(uint32_t root, platform::ProcessSystem* system);
  ~TreeTracker();
  TreeTracker(const TreeTracker&) = delete;
  TreeTracker& operator=(const TreeTracker&) = delete;

  // Ends the polling; the records stay and Kill still works.
  void Stop();
  // Terminates every remembered process that is still the same, the root
  // last; returns how many terminations were attempted.
  int Kill();

  // The records, for tests.
  std::map<uint32_t, platform::ProcessEntry> Records();

 private:
  void record();
  bool terminateRecord(const platform::ProcessEntry& rec);

  const uint32_t root_;
  platform::ProcessSystem* system_;
  std::mutex mu_;
  std::map<uint32_t, platform::ProcessEntry> records_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::jthread poller_;
};

// The tracker of a started command's process, or null when it has none.
std::shared_ptr<TreeTracker> TrackTree(platform::Command& cmd);

}  // namespace qm::proc
