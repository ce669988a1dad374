/*
 * Remembers the processes seen below a root id and later terminates those that still match their
 * record. The poller thread and Kill both go through record, which merges a fresh reading of the
 * tree into records_ under mu_. Nothing is erased from that map, so a process whose parent has
 * exited stays reachable. stopMu_ guards only the stop flag, separately from the records.
 */
#include "proc/tree.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/executor.h"
#include "platform/process_tree.h"
#include "proc/proc_internal.h"
#include "text/strings.h"

namespace qm::proc {

// Ids are reused, so an equal id is not enough: id 40 created at 100 and id 40 created at 200 are
// different processes. When times or names are missing on either side, the id alone decides.
bool sameProcessIdentity(const platform::ProcessEntry& recorded, const platform::ProcessEntry& current) {
  if (recorded.pid != current.pid) return false;
  if (recorded.hasTimes && current.hasTimes) return recorded.created == current.created;
  if (!recorded.exe.empty() && !current.exe.empty()) return text::EqualFold(recorded.exe, current.exe);
  return true;
}

namespace {

// The host's tree is read through the children lists, costing the tree's
// size; other systems (fakes) give their snapshot.
std::vector<platform::ProcessEntry> treeOf(platform::ProcessSystem* system, uint32_t root) {
  if (system == &platform::HostProcesses()) {
    if (auto tree = platform::HostProcessTree(root)) return std::move(*tree);
  }
  return system->Snapshot();
}

std::optional<platform::ProcessEntry> entryOf(platform::ProcessSystem* system, uint32_t pid) {
  if (system == &platform::HostProcesses()) return platform::HostProcessEntry(pid);
  for (platform::ProcessEntry& e : system->Snapshot()) {
    if (e.pid == pid) return std::move(e);
  }
  return std::nullopt;
}

}  // namespace

TreeTracker::TreeTracker(uint32_t root, platform::ProcessSystem* system) : root_(root), system_(system) {
  // Taken before the thread starts, so the first reading is finished when the constructor returns.
  record();
  poller_ = std::jthread([this] {
    std::unique_lock lock(stopMu_);
    // A timeout yields false and starts another pass; Stop ends the wait at once. The lock is
    // dropped around record, so Stop need not wait for a tree reading.
    while (!stopCv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopped_; })) {
      lock.unlock();
      record();
      lock.lock();
    }
  });
}

TreeTracker::~TreeTracker() {
  // The poller watches stopped_, not the jthread's stop token, so joining it without this call
  // would never end.
  Stop();
  // Torn down from its own poller, it cannot wait for itself: the shared
  // executor joins the poller once it returns.
  if (poller_.joinable() && poller_.get_id() == std::this_thread::get_id()) {
    Executor::Shared().Adopt(std::move(poller_));
  }
}

void TreeTracker::Stop() {
  std::lock_guard lock(stopMu_);
  stopped_ = true;
  stopCv_.notify_all();
}

void TreeTracker::record() {
  if (root_ == 0 || !system_) return;
  auto snap = treeOf(system_, root_);
  std::map<uint32_t, std::vector<size_t>> children;
  const platform::ProcessEntry* root = nullptr;
  for (size_t i = 0; i < snap.size(); ++i) {
    children[snap[i].parent].push_back(i);
    if (snap[i].pid == root_) root = &snap[i];
  }
  std::lock_guard lock(mu_);
  if (root) records_[root_] = *root;
  std::set<uint32_t> visited{root_};
  // Depth first; the visited set ends walks through cycles of reused ids.
  auto walk = [&](auto&& self, uint32_t parent) -> void {
    for (size_t idx : children[parent]) {
      const auto& e = snap[idx];
      if (e.pid == 0 || visited.contains(e.pid)) continue;
      visited.insert(e.pid);
      records_[e.pid] = e;
      self(self, e.pid);
    }
  };
  // Starts from the id even if the root has exited, since children may still name it as their
  // parent.
  walk(walk, root_);
}

bool TreeTracker::terminateRecord(const platform::ProcessEntry& rec) {
  if (rec.pid == 0 || !system_) return false;
  // Looked up again just before terminating, because the record may be old and the id reused.
  auto now = entryOf(system_, rec.pid);
  if (!now || !sameProcessIdentity(rec, *now)) return false;
  return system_->Terminate(*now);
}

int TreeTracker::Kill() {
  // Catches children started since the last poll.
  record();
  std::vector<platform::ProcessEntry> recs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [pid, rec] : records_) recs.push_back(rec);  // ascending ids
  }
  int count = 0;
  const platform::ProcessEntry* root = nullptr;
  for (const auto& rec : recs) {
    if (rec.pid == root_) {
      root = &rec;
      continue;
    }
    count += terminateRecord(rec) ? 1 : 0;
  }
  if (root) count += terminateRecord(*root) ? 1 : 0;
  return count;
}

std::map<uint32_t, platform::ProcessEntry> TreeTracker::Records() {
  std::lock_guard lock(mu_);
  return records_;
}

std::shared_ptr<TreeTracker> TrackTree(platform::Command& cmd) {
  if (!cmd.Started() || cmd.Pid() <= 0) return nullptr;
  return std::make_shared<TreeTracker>(static_cast<uint32_t>(cmd.Pid()), CurrentSeams().processes());
}

}  // namespace qm::proc
