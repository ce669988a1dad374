// The observer through which agents report file changes: who changed a file
// (a writer id), which turn owns the change and whether the writer runs in
// the background; one sequence counts the after-captures of the whole
// session. Background writers hold a writer slot of the barrier while they
// are registered.
#include <algorithm>

#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "text/printf.h"

namespace qm::checkpoint {

// The root observer starts a new registry and a new sequence, which its clones then share. A
// second root over the same store would number captures from 1 again and not list the first one's
// writers.
StoreObserver::StoreObserver(TurnStorePtr store)
    : StoreObserver(std::move(store), std::make_shared<writerRegistry>(), std::make_shared<std::atomic<int64_t>>(0),
                    "root", 0, false) {}

StoreObserver::StoreObserver(TurnStorePtr store, std::shared_ptr<writerRegistry> reg,
                             std::shared_ptr<std::atomic<int64_t>> seq, std::string writer_id, int64_t turn,
                             bool background)
    : store_(std::move(store)),
      reg_(std::move(reg)),
      seq_(std::move(seq)),
      writerID_(std::move(writer_id)),
      background_(background),
      ownershipTurn_(turn) {}

// The turn is copied, so a later SetOwnershipTurn on the parent leaves the clone's captures with
// the turn it was given here.
std::shared_ptr<MutationObserver> StoreObserver::CloneForSubagent(std::string writer_id, int64_t ownership_turn,
                                                                  bool background) {
  return std::shared_ptr<StoreObserver>(
      new StoreObserver(store_, reg_, seq_, std::move(writer_id), ownership_turn, background));
}

void StoreObserver::SetOwnershipTurn(int64_t turn) {
  std::lock_guard lock(mu_);
  ownershipTurn_ = turn;
}

int64_t StoreObserver::OwnershipTurn() const {
  std::lock_guard lock(mu_);
  return ownershipTurn_;
}

void StoreObserver::BeforeMutation(std::string_view path, std::string_view tool, std::string_view source) {
  if (!store_ || path.empty()) return;
  store_->CaptureBefore(path, {std::string(tool), source.empty() ? "before_mutation" : std::string(source), writerID_,
                               OwnershipTurn(), background_});
}

void StoreObserver::BeforeMutationFromChange(std::string_view tool, const diff::Change& change) {
  if (!store_ || change.Path.empty()) return;
  store_->CaptureBeforeFromChange({std::string(tool), "previewer", writerID_, OwnershipTurn(), background_}, change);
}

void StoreObserver::AfterMutation(std::string_view path, std::string_view tool) {
  if (!store_ || path.empty()) return;
  // fetch_add returns the old value, so the first capture is number 1. Skipped calls return before
  // this line and leave no hole in the sequence.
  const int64_t seq = seq_->fetch_add(1) + 1;
  store_->CaptureAfter(path, {seq, std::string(tool), "after_mutation", writerID_, OwnershipTurn(), background_});
}

void StoreObserver::RecordGap(std::string_view reason, std::string_view detail, std::string_view tool,
                              std::string_view path) {
  if (store_) store_->RecordGap(reason, detail, tool, path);
}

std::vector<ActiveWriter> StoreObserver::snapshotLocked() const {
  std::vector<ActiveWriter> out;
  for (const auto& [id, w] : reg_->writers) out.push_back(w);
  return out;  // the map keeps ids in byte order
}

std::vector<ActiveWriter> StoreObserver::ActiveWriters() const {
  std::lock_guard lock(reg_->mu);
  return snapshotLocked();
}

// Lists the writer first and takes its barrier slot second, all under the registry lock. That lock
// stays held while EnterWrite waits, so an exclusive holder must not list, register or unregister
// writers through these observers before it leaves.
Result<> StoreObserver::RegisterWriter(std::string_view id_in, std::string_view kind, int64_t turn) {
  if (id_in.empty()) return Ok();
  const std::string id(id_in);
  std::lock_guard lock(reg_->mu);
  // Indexing adds a false entry for a new id; the end of the function sets it to true and the
  // failure path erases it. A repeated id returns here, so one UnregisterWriter gives back its
  // single slot.
  if (reg_->barrierHeld[id]) return Ok();
  reg_->writers[id] = ActiveWriter{id, turn, store_ ? store_->now() : internal::Now(), std::string(kind)};
  if (store_) {
    store_->SetActiveWriters(snapshotLocked());
    if (auto r = store_->Barrier().EnterWrite(); !r) {
      // A refused writer is taken off the list again, and the store gets the corrected list before
      // the error is returned.
      reg_->writers.erase(id);
      reg_->barrierHeld.erase(id);
      store_->SetActiveWriters(snapshotLocked());
      return Fail(text::GoErrorf("register background writer: %w", r.error()));
    }
  }
  reg_->barrierHeld[id] = true;
  return Ok();
}

void StoreObserver::UnregisterWriter(std::string_view id_in) {
  if (id_in.empty()) return;
  const std::string id(id_in);
  std::lock_guard lock(reg_->mu);
  reg_->writers.erase(id);
  if (store_) {
    store_->SetActiveWriters(snapshotLocked());
    // ExitWrite names no writer, so the flag must decide whether this id holds a slot; an unknown
    // id could otherwise give up another writer's.
    if (auto it = reg_->barrierHeld.find(id); it != reg_->barrierHeld.end() && it->second) store_->Barrier().ExitWrite();
  }
  reg_->barrierHeld.erase(id);
}

void StoreObserver::NoteCrossTurnBackgroundWriter(int64_t turn) {
  if (!store_) return;
  // Works on a copy, so the registry lock is free again while gaps are recorded. At turn 5 a
  // writer from turn 3 is reported and one from turn 5 is not.
  for (const auto& w : ActiveWriters()) {
    if (w.Turn < turn) {
      store_->RecordGap("background_writer_cross_turn", "background writer from earlier turn still active", w.Kind, "");
    }
  }
}

}  // namespace qm::checkpoint
