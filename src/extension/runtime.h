// The owner of one runtime's publish and drain state and of its evidence
// about side effects: the publish gate, the receipt store, the file priors,
// the sent-message guard and the registry of host model streams. The owner
// travels in the context of the work it owns; a process-wide default owner
// catches every caller without one of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "extension/gate.h"
#include "extension/receipts.h"
#include "extension/scope.h"

namespace qm::extension {

// Remembers which messages a generation already sent, as long as the
// receipt that proves the send is kept.
class MessageSendGuard {
 public:
  // True without recording for an empty id; else false when already seen.
  bool TryRecord(uint64_t gen, std::string_view message_id);
  void Forget(uint64_t gen, std::string_view message_id);
  // Forgets the key a "message-sent:" receipt stands for; others are ignored.
  void ForgetReceipt(const EffectReceipt& r);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> seen_;
};

// The host's own model-provider streams, by the generation published when
// each began; all of a generation's streams are cancelled when its drain expires.
class HostStreamRegistry : public std::enable_shared_from_this<HostStreamRegistry> {
 public:
  // A null gate means the default owner's gate.
  explicit HostStreamRegistry(PublishGatePtr gate) : gate_(std::move(gate)) {}

  // The result untracks the stream (at most once).
  std::function<void()> Track(uint64_t gen, std::function<void()> cancel);
  void CancelGeneration(uint64_t gen);
  size_t Count(uint64_t gen) const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::map<uint64_t, std::function<void()>>> byGen_;
  std::atomic<uint64_t> nextID_{0};
  PublishGatePtr gate_;
  std::set<uint64_t> drainHooked_;
};
using HostStreamRegistryPtr = std::shared_ptr<HostStreamRegistry>;

struct RuntimeCounters {
  std::atomic<int64_t> RejectedDrainingAdmissions{0};
  std::atomic<int64_t> DefaultOwnerUses{0};
};
RuntimeCounters& runtimeCounters();

class RuntimeOwner {
 public:
  // A fresh owner: 30 s drains, 32 generations of 256 receipts, priors up to
  // 8 MiB a write and 32 MiB in all. Times come from clock (DefaultClock() when null).
  explicit RuntimeOwner(Clock* clock = nullptr);

  std::shared_ptr<ReceiptStore> Receipts;
  PublishGatePtr Gate;
  std::shared_ptr<FilePriorStore> FilePriors;
  std::shared_ptr<MessageSendGuard> Messages;
  HostStreamRegistryPtr HostStreams;

  void RecordProviderSubmit(uint64_t gen, std::string_view stream_id, std::string_view owner);
  // Records "message-sent:<id>" once per generation and id; true when recorded now.
  bool RecordMessageSentOnce(uint64_t gen, std::string_view message_id, std::string_view owner);
  void RecordMessageSent(uint64_t gen, std::string_view message_id, std::string_view owner);
  // Records "file-write:<published generation>:<n>" with the prior kept when it fits.
  std::string RecordFileWrite(std::string_view path, bool existed, std::string_view prior);
  // Puts the written file back as it was before the write.
  Error ApplyFileWriteCompensation(std::string_view id);
  ResumeDecision DecideResume(uint64_t gen) const;
  Recoverability AssessRecoverability(uint64_t gen) const;

 private:
  std::atomic<uint64_t> receiptSeq_{0};
};
using RuntimeOwnerPtr = std::shared_ptr<RuntimeOwner>;

RuntimeOwnerPtr NewRuntimeOwner(Clock* clock = nullptr);

// The process-wide owner for callers without one; each call counts.
RuntimeOwnerPtr defaultRuntimeOwner();

// A null owner gives ctx back unchanged.
Context ContextWithRuntimeOwner(const Context& ctx, RuntimeOwnerPtr owner);
// Null when ctx carries none.
RuntimeOwnerPtr RuntimeOwnerFrom(const Context& ctx);
// The owner ctx carries, else the default owner; never null.
RuntimeOwnerPtr RuntimeOwnerFromContext(const Context& ctx);

// Registers a host model stream under the published generation of the
// context's owner; the result untracks it when the stream ends. Nothing is
// tracked before a first publish or without a cancel.
std::function<void()> TrackPublishedHostStream(const Context& ctx, std::function<void()> cancel);

}  // namespace qm::extension
