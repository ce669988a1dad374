/*
 * Keeps the evidence of side effects and the cancel hooks of live streams for one runtime, all
 * keyed by generation. A message, provider submit or file write becomes a receipt in the owner's
 * store, and evicting a receipt also drops the guard key or file prior that depended on it.
 * Streams are filed under the generation published when they start and are cancelled together
 * through a hook on the publish gate. Callers reach an owner through the context, falling back to
 * one process-wide owner.
 */
#include "extension/runtime.h"

#include <fmt/format.h>

namespace qm::extension {

namespace {

// Generation 4 and id "a:b" give "4:a:b". The part before the first colon is only digits, so
// colons inside an id can't make two pairs collide.
std::string guardKey(uint64_t gen, std::string_view id) { return fmt::format("{}:{}", gen, id); }

}  // namespace

bool MessageSendGuard::TryRecord(uint64_t gen, std::string_view message_id) {
  if (message_id.empty()) return true;
  std::lock_guard lock(mu_);
  return seen_.insert(guardKey(gen, message_id)).second;
}

void MessageSendGuard::Forget(uint64_t gen, std::string_view message_id) {
  if (message_id.empty()) return;
  std::lock_guard lock(mu_);
  seen_.erase(guardKey(gen, message_id));
}

// Reverses what TryRecord stored, using the receipt alone. Component holds the bare id when
// RecordMessageSentOnce made the receipt; otherwise the id is cut out of the receipt's ID.
void MessageSendGuard::ForgetReceipt(const EffectReceipt& r) {
  constexpr std::string_view prefix = "message-sent:";
  if (!r.ID.starts_with(prefix)) return;
  std::string id = r.Component;
  if (id.empty()) {
    id = r.ID.substr(prefix.size());
    // With generation 4, "message-sent:m1#gen-4" is cut to "m1#gen-4" and then to "m1". A suffix
    // naming another generation stays part of the id.
    const std::string suffix = fmt::format("#gen-{}", r.Generation);
    if (id.ends_with(suffix)) id.resize(id.size() - suffix.size());
  }
  Forget(r.Generation, id);
}

std::function<void()> HostStreamRegistry::Track(uint64_t gen, std::function<void()> cancel) {
  if (!cancel) return [] {};
  const uint64_t id = ++nextID_;
  bool hook;
  {
    std::lock_guard lock(mu_);
    byGen_[gen][id] = std::move(cancel);
    // True only for the first stream since the generation was last cancelled, so one gate hook
    // serves all its streams.
    hook = drainHooked_.insert(gen).second;
  }
  if (hook) {
    PublishGatePtr gate = gate_ ? gate_ : defaultRuntimeOwner()->Gate;
    // The registry holds the gate, so a strong pointer in the gate's callback would form a cycle
    // and keep both alive.
    std::weak_ptr<HostStreamRegistry> weak = weak_from_this();
    // The gate keeps this one registration until it fires.
    (void)gate->RegisterDrainCancel(gen, [weak, gen] {
      if (auto r = weak.lock()) r->CancelGeneration(gen);
    });
  }
  std::weak_ptr<HostStreamRegistry> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  return [weak, gen, id, once] {
    std::call_once(*once, [&] {
      auto r = weak.lock();
      if (!r) return;
      std::lock_guard lock(r->mu_);
      auto it = r->byGen_.find(gen);
      // CancelGeneration may already have taken the whole generation; untracking then has nothing
      // to do.
      if (it == r->byGen_.end()) return;
      it->second.erase(id);
      if (it->second.empty()) r->byGen_.erase(it);
    });
  };
}

// Clearing the hook mark along with the streams lets a later Track for the same generation
// register with the gate again.
void HostStreamRegistry::CancelGeneration(uint64_t gen) {
  std::map<uint64_t, std::function<void()>> taken;
  {
    std::lock_guard lock(mu_);
    if (auto it = byGen_.find(gen); it != byGen_.end()) {
      taken = std::move(it->second);
      byGen_.erase(it);
    }
    drainHooked_.erase(gen);
  }
  // Runs outside the lock because a cancel function may call its own untrack function, which takes
  // the same non-recursive mutex.
  for (auto& [id, fn] : taken) {
    if (fn) fn();
  }
}

size_t HostStreamRegistry::Count(uint64_t gen) const {
  std::lock_guard lock(mu_);
  auto it = byGen_.find(gen);
  return it == byGen_.end() ? 0 : it->second.size();
}

RuntimeCounters& runtimeCounters() {
  static RuntimeCounters counters;
  return counters;
}

// Build order matters: the eviction callback needs the priors and the guard, the gate needs the
// receipts, and the stream registry needs the gate.
RuntimeOwner::RuntimeOwner(Clock* clock)
    : FilePriors(std::make_shared<FilePriorStore>(kFilePriorStoreBytes, kFilePriorEntryBytes)),
      Messages(std::make_shared<MessageSendGuard>()) {
  ReceiptStoreOptions ro;
  ro.clock = clock;
  // The guard and the priors keep nothing longer than the receipt proving it.
  ro.OnEvict = [priors = std::weak_ptr<FilePriorStore>(FilePriors),
                messages = std::weak_ptr<MessageSendGuard>(Messages)](const EffectReceipt& r) {
    if (r.Class == EffectClass::kCompensatable) {
      if (auto p = priors.lock()) p->Forget(r.ID);
    }
    if (auto m = messages.lock()) m->ForgetReceipt(r);
  };
  Receipts = std::make_shared<ReceiptStore>(std::move(ro));
  Gate = std::make_shared<PublishGate>(Receipts, clock);
  HostStreams = std::make_shared<HostStreamRegistry>(Gate);
}

RuntimeOwnerPtr NewRuntimeOwner(Clock* clock) { return std::make_shared<RuntimeOwner>(clock); }

void RuntimeOwner::RecordProviderSubmit(uint64_t gen, std::string_view stream_id, std::string_view owner) {
  EffectReceipt r;
  r.ID = "provider-submit:" + std::string(stream_id);
  r.Owner = owner;
  r.Generation = gen;
  r.Class = EffectClass::kIrreversible;
  r.CompensationStatus = "not_applicable";
  Receipts->Record(std::move(r));
}

namespace {

EffectReceipt messageSent(uint64_t gen, std::string_view message_id, std::string_view owner) {
  EffectReceipt r;
  r.ID = "message-sent:" + std::string(message_id);
  r.Owner = owner;
  r.Generation = gen;
  r.Class = EffectClass::kIrreversible;
  r.CompensationStatus = "not_applicable";
  return r;
}

}  // namespace

// The guard decides first, so of two racing calls with the same generation and id only one writes
// a receipt. An empty id passes the guard each time and is recorded on each call.
bool RuntimeOwner::RecordMessageSentOnce(uint64_t gen, std::string_view message_id, std::string_view owner) {
  if (!Messages->TryRecord(gen, message_id)) return false;
  EffectReceipt r = messageSent(gen, message_id, owner);
  r.Component = message_id;
  Receipts->Record(std::move(r));
  return true;
}

void RuntimeOwner::RecordMessageSent(uint64_t gen, std::string_view message_id, std::string_view owner) {
  Receipts->Record(messageSent(gen, message_id, owner));
}

// The sequence number runs across generations: the seventh write, made under generation 3, gets
// "file-write:3:7". The prior is captured first because the receipt's status reports whether it
// was retained.
std::string RuntimeOwner::RecordFileWrite(std::string_view path, bool existed, std::string_view prior) {
  const uint64_t gen = Gate->Published();
  const uint64_t n = ++receiptSeq_;
  std::string id = fmt::format("file-write:{}:{}", gen, n);
  const bool retained = FilePriors->Capture(id, path, prior, existed);
  EffectReceipt r;
  r.ID = id;
  r.Owner = "write_file";
  r.Generation = gen;
  r.Class = EffectClass::kCompensatable;
  r.CompensationStatus = retained ? "prior_captured" : "prior_truncated";
  r.Error = fmt::format("prior_bytes={} retained={}", prior.size(), retained);
  Receipts->Record(std::move(r));
  return id;
}

Error RuntimeOwner::ApplyFileWriteCompensation(std::string_view id) {
  EffectReceipt r;
  r.ID = id;
  r.Class = EffectClass::kCompensatable;
  Error err = FilePriors->Compensate(id);
  if (err) {
    r.CompensationStatus = "failed";
    r.Error = err.Message();
  } else {
    // The prior is dropped here only after success; the failure branch leaves it alone.
    FilePriors->Forget(id);
    r.CompensationStatus = "applied";
  }
  Receipts->Record(std::move(r));
  return err;
}

ResumeDecision RuntimeOwner::DecideResume(uint64_t gen) const { return extension::DecideResume(Receipts.get(), gen); }

Recoverability RuntimeOwner::AssessRecoverability(uint64_t gen) const { return Receipts->AssessRecoverability(gen); }

RuntimeOwnerPtr defaultRuntimeOwner() {
  static const RuntimeOwnerPtr owner = NewRuntimeOwner();
  // Counts each lookup, including those from RuntimeOwnerFromContext and from a registry without a
  // gate, not just the first that builds the owner.
  runtimeCounters().DefaultOwnerUses.fetch_add(1);
  return owner;
}

namespace {
const ContextKey<RuntimeOwnerPtr> runtimeOwnerKey{"extension.runtimeOwner"};
}

Context ContextWithRuntimeOwner(const Context& ctx, RuntimeOwnerPtr owner) {
  if (!owner) return ctx;
  return WithValue(ctx, runtimeOwnerKey, std::move(owner));
}

RuntimeOwnerPtr RuntimeOwnerFrom(const Context& ctx) {
  const auto* v = ctx.Value(runtimeOwnerKey);
  return v ? *v : nullptr;
}

RuntimeOwnerPtr RuntimeOwnerFromContext(const Context& ctx) {
  auto owner = RuntimeOwnerFrom(ctx);
  return owner ? owner : defaultRuntimeOwner();
}

std::function<void()> TrackPublishedHostStream(const Context& ctx, std::function<void()> cancel) {
  auto owner = RuntimeOwnerFromContext(ctx);
  const uint64_t gen = owner->Gate->Published();
  // Returns a callable that does nothing rather than an empty function, so the caller can invoke
  // the result without checking it.
  if (gen == 0 || !cancel) return [] {};
  return owner->HostStreams->Track(gen, std::move(cancel));
}

}  // namespace qm::extension
