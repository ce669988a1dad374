// Which build generation a controller's runtime belongs to, and what that
// lets it do: take new work, count as active or draining, resume a session.
//
//   generationKeeper g(owner);
//   g.set(3);
//   if (g.rejectDraining()) return TurnAdmission::Draining;
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "extension/runtime.h"

namespace qm::control {

class generationKeeper {
 public:
  // owner: the process-wide default owner, asked at each use, when null.
  explicit generationKeeper(extension::RuntimeOwnerPtr owner, uint64_t generation = 0);

  void set(uint64_t generation);
  // 0: outside any generation.
  uint64_t generation() const;
  extension::RuntimeOwnerPtr owner() const;
  // "Active", "Draining" or "Unknown".
  std::string phase() const;
  // True (and counted) when the generation may not take new work.
  bool rejectDraining() const;
  // The generation, else the one the owner published.
  uint64_t effective() const;
  // Asks the owner whether a session may resume here, and keeps the answer.
  extension::ResumeDecision assessResume();
  extension::ResumeDecision lastDecision() const;
  // A turn's message went out: recorded once for the generation, and the
  // resume decision taken again.
  void recordMessageSent(int64_t session_revision);

 private:
  const extension::RuntimeOwnerPtr owner_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;                 // under mu_
  extension::ResumeDecision lastDecision_;  // under mu_
};

}  // namespace qm::control
