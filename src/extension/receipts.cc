/*
 * Keeps a bounded history of receipts and judges from it whether a generation's rollback may be
 * called clean. A receipt enters through Record, directly or by way of IngestScope, is merged with
 * an earlier one of the same id, filed under its generation and followed at once by trimming. The
 * receipts by id, the ids by generation and the order of generations must agree, so they change
 * together under mu_. Trimming leaves marks behind, and the assessment reads them as lost history
 * that rules out a clean verdict.
 */
#include "extension/receipts.h"

#include <nlohmann/json.hpp>

#include "extension/scope.h"
#include "json/encode.h"

namespace qm::extension {

namespace {

bool isZero(Time t) { return text::IsZeroTime(t); }

std::string timeText(Time t) { return isZero(t) ? "0001-01-01T00:00:00Z" : text::RFC3339UTC(t); }

// A list of what passes: an empty, failed or unknown status blocks, so a new status must be added
// here before it can count as clean.
bool passesCompensation(std::string_view status) {
  return status == "prior_captured" || status == "applied" || status == "rolled_back" || status == "not_applicable";
}

}  // namespace

Result<std::string> ToJSON(const EffectReceipt& r) {
  // The ordered type keeps insertion order, so the order of these assignments is the order of the
  // members in the text.
  nlohmann::ordered_json j;
  j["id"] = r.ID;
  j["owner"] = r.Owner;
  j["generation"] = r.Generation;
  if (!r.Component.empty()) j["component"] = r.Component;
  // Written as its number, 3 for kIrreversible; renumbering the enum would change the output.
  j["class"] = static_cast<int>(r.Class);
  j["startedAt"] = timeText(r.StartedAt);
  j["completedAt"] = timeText(r.CompletedAt);
  if (!r.CompensationStatus.empty()) j["compensationStatus"] = r.CompensationStatus;
  if (!r.Error.empty()) j["error"] = r.Error;
  return json::Encode(j);
}

Result<std::string> ToJSON(const Recoverability& r) {
  nlohmann::ordered_json j;
  j["clean"] = r.Clean;
  j["hasIrreversible"] = r.HasIrreversible;
  if (!r.Blocking.empty()) j["blocking"] = r.Blocking;
  if (!r.Notes.empty()) j["notes"] = r.Notes;
  return json::Encode(j);
}

Result<std::string> ToJSON(const ResumeDecision& d) {
  nlohmann::ordered_json j;
  j["allowResume"] = d.AllowResume;
  j["cleanRollback"] = d.CleanRollback;
  j["hasIrreversible"] = d.HasIrreversible;
  // Notes come before blocking here, the reverse of the form above, and the tests compare the
  // exact text.
  if (!d.Notes.empty()) j["notes"] = d.Notes;
  if (!d.Blocking.empty()) j["blocking"] = d.Blocking;
  return json::Encode(j);
}

// The clock is held by reference, so one passed in must outlive the store.
ReceiptStore::ReceiptStore(ReceiptStoreOptions o)
    : opts_(std::move(o)), clock_(opts_.clock ? *opts_.clock : DefaultClock()) {}

void ReceiptStore::Record(EffectReceipt r) {
  // What cannot be undone must not be recorded as undone or left blank; other statuses, such as
  // "failed", are kept.
  if (r.Class == EffectClass::kIrreversible &&
      (r.CompensationStatus.empty() || r.CompensationStatus == "applied" || r.CompensationStatus == "rolled_back")) {
    r.CompensationStatus = "not_applicable";
  }
  // Collected under the lock and reported after it, so that OnEvict may call back into the store
  // without deadlocking on mu_.
  std::vector<EffectReceipt> evicted;
  {
    std::lock_guard lock(mu_);
    if (r.ID.empty()) r.ID = "receipt-" + std::to_string(++sequence_);
    // An id already held by another generation gets a suffix: X of generation 3 stays, and X of
    // generation 4 becomes "X#gen-4". A receipt with generation 0 is not suffixed but updates the
    // one held.
    if (auto it = byID_.find(r.ID); it != byID_.end() && it->second.Generation != r.Generation && r.Generation != 0) {
      r.ID += "#gen-" + std::to_string(r.Generation);
    }
    // Looked up again because the suffixed id may be held already, in which case this is an update
    // of it.
    auto it = byID_.find(r.ID);
    const bool fresh = it == byID_.end();
    if (!fresh) {
      const EffectReceipt& old = it->second;
      // Gaps in an update are filled from the held receipt. Class, compensation status and error
      // are not: they are replaced even by empty values.
      if (r.Generation == 0) r.Generation = old.Generation;
      if (r.Owner.empty()) r.Owner = old.Owner;
      if (r.Component.empty()) r.Component = old.Component;
      if (isZero(r.StartedAt)) r.StartedAt = old.StartedAt;
      if (isZero(r.CompletedAt)) r.CompletedAt = old.CompletedAt;
    }
    // Stamped after the merge, or an update without a start would lose the first start time.
    if (isZero(r.StartedAt)) r.StartedAt = clock_.Now();
    // Copied now because the receipt is moved from below.
    const uint64_t gen = r.Generation;
    const std::string id = r.ID;
    byID_.insert_or_assign(id, std::move(r));
    // Filing an update again would list its id twice and use up the generation's limit.
    if (fresh) {
      auto [g, created] = byGen_.try_emplace(gen);
      // Order of first recording, not of number; this decides which generation is evicted first.
      if (created) generationOrder_.push_back(gen);
      g->second.ids.push_back(id);
    }
    trimLocked(evicted);
  }
  if (opts_.OnEvict) {
    for (const auto& e : evicted) opts_.OnEvict(e);
  }
}

// The caller holds mu_. Whole generations go first, then the oldest receipts of those left; a
// limit of zero or less turns that kind of trimming off.
void ReceiptStore::trimLocked(std::vector<EffectReceipt>& evicted) {
  const auto take = [&](const std::string& id) {
    if (auto it = byID_.find(id); it != byID_.end()) {
      evicted.push_back(std::move(it->second));
      byID_.erase(it);
    }
  };
  while (opts_.GenerationLimit > 0 && generationOrder_.size() > static_cast<size_t>(opts_.GenerationLimit)) {
    const uint64_t gen = generationOrder_.front();
    generationOrder_.pop_front();
    if (auto g = byGen_.find(gen); g != byGen_.end()) {
      for (const auto& id : g->second.ids) take(id);
      byGen_.erase(g);
    }
    // Zero needs its own flag: evictedThrough_ starts at 0, so by number alone generation 0 would
    // look evicted from the start.
    if (gen == 0) {
      evictedZero_ = true;
    } else if (gen > evictedThrough_) {
      // One number stands for all evicted nonzero generations, so any generation at or below the
      // highest counts as truncated.
      evictedThrough_ = gen;
    }
  }
  if (opts_.PerGenerationLimit <= 0) return;
  for (auto& [gen, g] : byGen_) {
    while (g.ids.size() > static_cast<size_t>(opts_.PerGenerationLimit)) {
      // Taken before the pop, since the id is passed by reference to the front element.
      take(g.ids.front());
      g.ids.pop_front();
      g.truncated = true;
    }
  }
}

std::optional<EffectReceipt> ReceiptStore::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

std::vector<EffectReceipt> ReceiptStore::ForGeneration(uint64_t gen) const {
  std::lock_guard lock(mu_);
  std::vector<EffectReceipt> out;
  auto g = byGen_.find(gen);
  if (g == byGen_.end()) return out;
  out.reserve(g->second.ids.size());
  for (const auto& id : g->second.ids) {
    if (auto it = byID_.find(id); it != byID_.end()) out.push_back(it->second);
  }
  return out;
}

Recoverability ReceiptStore::AssessRecoverability(uint64_t gen) const {
  Recoverability out;
  bool truncated = false;
  std::vector<EffectReceipt> list;
  {
    // Receipts and truncation marks are read under one lock, so no eviction can fall between them;
    // the judging works on copies.
    std::lock_guard lock(mu_);
    if (auto g = byGen_.find(gen); g != byGen_.end()) {
      truncated = g->second.truncated;
      for (const auto& id : g->second.ids) {
        if (auto it = byID_.find(id); it != byID_.end()) list.push_back(it->second);
      }
    }
    if (gen == 0 ? evictedZero_ : gen <= evictedThrough_) truncated = true;
  }
  if (truncated) {
    out.Clean = false;
    // A fixed marker among what are otherwise receipt ids.
    out.Blocking.push_back("receipt-history-truncated");
    out.Notes.push_back("receipt history was evicted; clean rollback cannot be proven");
  }
  for (const auto& r : list) {
    if (r.Class == EffectClass::kCompensatable && !passesCompensation(r.CompensationStatus)) {
      out.Clean = false;
      out.Blocking.push_back(r.ID);
      out.Notes.push_back("compensatable effect " + r.ID + " not fully compensated");
    } else if (r.Class == EffectClass::kIrreversible) {
      // Adds a note but no blocking entry, so an empty Blocking does not mean clean.
      out.Clean = false;
      out.HasIrreversible = true;
      out.Notes.push_back("irreversible effect " + r.ID + " cannot be rolled back");
    }
  }
  return out;
}

void ReceiptStore::IngestScope(const EffectScope* scope) {
  // Records one by one, taking the lock for each, so other recordings may fall in between.
  if (!scope) return;
  for (auto& r : scope->Receipts()) Record(std::move(r));
}

ResumeDecision DecideResume(const ReceiptStore* store, uint64_t gen) {
  ResumeDecision d;
  d.AllowResume = true;
  if (!store) {
    d.CleanRollback = true;
    return d;
  }
  Recoverability rec = store->AssessRecoverability(gen);
  d.CleanRollback = rec.Clean;
  d.HasIrreversible = rec.HasIrreversible;
  d.Notes = std::move(rec.Notes);
  d.Blocking = std::move(rec.Blocking);
  return d;
}

}  // namespace qm::extension
