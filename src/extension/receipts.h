// The receipt store: a bounded, in-memory ledger of what each runtime
// generation did outside the process, and the judgement drawn from it on
// whether a rollback of a generation can be claimed clean.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "text/rfc3339.h"

namespace qm::extension {

enum class EffectClass : uint8_t {
  kResource = 0,       // a held resource, released by Dispose
  kCancelable = 1,     // running work, cancelled and awaited by Dispose
  kCompensatable = 2,  // an outside change Compensate can undo
  kIrreversible = 3,   // an outside action that cannot be undone
};

struct EffectReceipt {
  std::string ID{};
  std::string Owner{};
  uint64_t Generation = 0;
  std::string Component{};
  EffectClass Class = EffectClass::kResource;
  Time StartedAt = text::kZeroTime;    // zero until stamped
  Time CompletedAt = text::kZeroTime;  // zero until disposed
  std::string CompensationStatus{};
  std::string Error{};

  bool operator==(const EffectReceipt&) const = default;
};
// The status report's form: "completedAt" always written, "0001-01-01T00:00:00Z" while pending.
Result<std::string> ToJSON(const EffectReceipt& r);

struct Recoverability {
  bool Clean = true;                  // "clean"
  bool HasIrreversible = false;       // "hasIrreversible"
  std::vector<std::string> Blocking{};  // "blocking", left out when empty
  std::vector<std::string> Notes{};     // "notes", left out when empty

  bool operator==(const Recoverability&) const = default;
};
Result<std::string> ToJSON(const Recoverability& r);

struct ResumeDecision {
  bool AllowResume = false;           // "allowResume"
  bool CleanRollback = false;         // "cleanRollback"
  bool HasIrreversible = false;       // "hasIrreversible"
  std::vector<std::string> Notes{};     // "notes", left out when empty
  std::vector<std::string> Blocking{};  // "blocking", left out when empty

  bool operator==(const ResumeDecision&) const = default;
};
Result<std::string> ToJSON(const ResumeDecision& d);

class EffectScope;

struct ReceiptStoreOptions {
  int GenerationLimit = 32;
  int PerGenerationLimit = 256;
  // Told of every evicted receipt, outside the store's lock.
  std::function<void(const EffectReceipt&)> OnEvict{};
  Clock* clock = nullptr;  // DefaultClock() when null
};

class ReceiptStore {
 public:
  explicit ReceiptStore(ReceiptStoreOptions o = {});

  void Record(EffectReceipt r);
  std::optional<EffectReceipt> Get(std::string_view id) const;
  // The generation's receipts in recording order.
  std::vector<EffectReceipt> ForGeneration(uint64_t gen) const;
  Recoverability AssessRecoverability(uint64_t gen) const;
  // Records every receipt the scope kept; nothing for a null scope.
  void IngestScope(const EffectScope* scope);

 private:
  struct generation {
    std::deque<std::string> ids;
    bool truncated = false;
  };
  void trimLocked(std::vector<EffectReceipt>& evicted);

  ReceiptStoreOptions opts_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, EffectReceipt, std::less<>> byID_;
  std::map<uint64_t, generation> byGen_;
  std::deque<uint64_t> generationOrder_;
  uint64_t evictedThrough_ = 0;
  bool evictedZero_ = false;
  uint64_t sequence_ = 0;
};

// Resumption is always allowed; the decision says whether the rollback would
// be clean and what stands in the way. A null store allows a clean one.
ResumeDecision DecideResume(const ReceiptStore* store, uint64_t gen);

}  // namespace qm::extension
