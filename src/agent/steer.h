// The agent's steer inbox: mid-turn guidance queued by the host's tasks
// while a turn runs and applied by the turn loop, one per step.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::agent {

struct steerEntry {
  std::string itemID;                         // the host's inbox item, empty for a direct steer
  std::function<Result<std::string>()> load;  // reads the body when applied, or none
  std::string text;                           // the body when there is no loader
  bool host = false;                          // a host notice rather than a user steer
};

class steerInbox {
 public:
  void open();
  bool admit(steerEntry entry);
  std::optional<steerEntry> take();
  bool remove(std::string_view item_id);
  bool drained();
  bool closeIfIdle();
  std::vector<steerEntry> close();

 private:
  std::mutex mu_;
  std::vector<steerEntry> queue_;
  bool drainedQueue_ = false;
  bool running_ = false;
};

}  // namespace qm::agent
