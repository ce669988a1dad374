// The extension runtime as far as a session's controller needs it: the
// publish gate that says which build generation may take new work, the
// owner that records a generation's effect receipts and decides whether a
// session may be resumed on it, and the process-wide counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::extension {

struct ResumeDecision {
  bool AllowResume = false;           // "allowResume"
  bool CleanRollback = false;         // "cleanRollback"
  bool HasIrreversible = false;       // "hasIrreversible"
  std::vector<std::string> Notes;     // "notes", left out when empty
  std::vector<std::string> Blocking;  // "blocking", left out when empty

  bool operator==(const ResumeDecision&) const = default;
};
Result<std::string> ToJSON(const ResumeDecision& d);

// Which generation of a rebuilt runtime is live. A rebuild publishes a new
// generation; older ones drain.
class PublishGate {
 public:
  // Makes gen the published generation; the one before it starts draining.
  void Publish(uint64_t gen);
  // The generation has no work left.
  void EndDrain(uint64_t gen);
  // 0 before any publish.
  uint64_t Published() const;
  bool IsDraining(uint64_t gen) const;
  // Older than the published generation.
  bool IsStale(uint64_t gen) const;
  // Everything while nothing is published, else only the published generation.
  bool AdmitNewWork(uint64_t gen) const;

 private:
  mutable std::shared_mutex mu_;
  uint64_t published_ = 0;
  std::set<uint64_t> draining_;
};

struct RuntimeCounters {
  std::atomic<int64_t> RejectedDrainingAdmissions{0};
  std::atomic<int64_t> DefaultOwnerUses{0};
};
RuntimeCounters& runtimeCounters();

// The owner of the runtimes built for one workspace: its gate and the effect
// receipts each generation recorded.
class RuntimeOwner {
 public:
  RuntimeOwner() : Gate(std::make_shared<PublishGate>()) {}
  std::shared_ptr<PublishGate> Gate;

  // Records "message-sent:<id>" for the generation once; true when recorded now.
  bool RecordMessageSentOnce(uint64_t gen, std::string_view message_id, std::string_view source);
  // The receipts recorded for the generation, in order.
  std::vector<std::string> Receipts(uint64_t gen) const;
  // Message receipts can always be rolled back, so every resume is allowed
  // and clean.
  ResumeDecision DecideResume(uint64_t gen) const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::vector<std::string>> receipts_;
};
using RuntimeOwnerPtr = std::shared_ptr<RuntimeOwner>;

// The process-wide owner for controllers built without one; each call counts.
RuntimeOwnerPtr defaultRuntimeOwner();

Context ContextWithRuntimeOwner(const Context& ctx, RuntimeOwnerPtr owner);
// Null when ctx carries none.
RuntimeOwnerPtr RuntimeOwnerFrom(const Context& ctx);

}  // namespace qm::extension
