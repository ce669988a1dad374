// The agent's side of the projection state: binding a transcript path,
// loading and invalidating the state file, the cache state, and the
// model-visible messages every request, estimate and report starts from.
#include "agent/context_manager.h"
#include "log/log.h"
#include "store/paths.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

// A state without a receipt matches no status, so the caller need not test LastReceipt first.
bool receiptStatusIn(const CompactionState& s, std::initializer_list<std::string_view> statuses) {
  if (!s.LastReceipt) return false;
  for (std::string_view st : statuses) {
    if (s.LastReceipt->Status == st) return true;
  }
  return false;
}

}  // namespace

// Reads sessionPath_, hence the lock. Workspace "ws", transcript a.jsonl and model "p/m" give
// "ws|a|p/m", so a change of path or model changes the key.
std::string ContextManager::currentPromptCacheKeyLocked() const {
  return promptCacheKey(workspaceID_, store::BranchID(sessionPath_), modelRef_);
}

// compactionMu_ is not recursive: code that already holds it must call the Locked form, or it
// deadlocks.
std::string ContextManager::currentPromptCacheKey() const {
  std::lock_guard lock(compactionMu_);
  return currentPromptCacheKeyLocked();
}

// Leaves the bound path and cacheState_ as they are; a caller that wants those reset does it
// itself.
void ContextManager::resetCompactionStateLocked() {
  compactionState_ = CompactionState{};
  checkpointState_ = "none";
}

// With no path bound there is nowhere to write, and that counts as success.
Result<> ContextManager::persistCompactionStateLocked() const {
  if (sessionPath_.empty()) return Ok();
  return SaveCompactionState(sessionPath_, compactionState_);
}

// Touches atomics, so it runs without compactionMu_. The memo has to go because its key, rewrite
// version and count, can be the same for two different transcripts.
void ContextManager::resetCompactionProgress() {
  compaction_.stuck.store(false);
  compaction_.lastTurn.store(0);
  coveredHash_.store(nullptr);
}

// The returned function captures this and must not outlive the manager. On a memo hit it answers
// without reading the messages, so rewrite_version has to belong to the list it is later given.
PrefixHasher ContextManager::prefixHasher(int64_t rewrite_version) const {
  return [this, rewrite_version](const std::vector<provider::Message>& messages, int64_t n) {
    auto memo = coveredHash_.load();
    if (memo && memo->n == n && memo->rewriteVersion == rewrite_version) return memo->hash;
    std::string h = coveredPrefixHash(messages, n);
    // One entry is kept. Two threads that miss together both compute the hash, and the later store
    // wins.
    coveredHash_.store(std::make_shared<const coveredHashMemo>(coveredHashMemo{rewrite_version, n, h}));
    return h;
  };
}

ContextManager::projectionSnapshot ContextManager::snapshotForProjection() const {
  projectionSnapshot out;
  SessionPtr s = host_.Session();
  if (!s) {
    out.hasher = prefixHasher(0);
    return out;
  }
  auto v = s->snapshotWithVersion();
  out.messages = std::move(v.messages);
  out.version = static_cast<uint64_t>(v.version);
  // The rewrite version comes from the same snapshot as the messages, so a memoised hash describes
  // this very list.
  out.hasher = prefixHasher(v.rewrite_version);
  return out;
}

// Binds the path and empties the state first, then reads the file, so every early return leaves
// the agent bound with no projection. A stored state is adopted in two steps: its lineage must
// fit, then its projection must still match the transcript.
void ContextManager::LoadProjectionSidecar(std::string_view path_in) {
  const std::string path(text::TrimSpace(path_in));
  {
    std::lock_guard lock(compactionMu_);
    sessionPath_ = path;
    resetCompactionStateLocked();
  }
  resetCompactionProgress();
  if (path.empty()) return;
  auto loaded = LoadCompactionState(path);
  if (!loaded) {
    log::Warn("agent: load context projection", {{"err", loaded.error()}});
    // Moved aside, not deleted: a newer build's file survives a downgrade.
    if (auto moved = QuarantineCompactionState(path); !moved) {
      log::Warn("agent: move context projection aside", {{"err", moved.error()}});
    }
    return;
  }
  if (!loaded->found) return;
  CompactionState state = std::move(loaded->state);

  std::lock_guard lock(compactionMu_);
  const std::string key = currentPromptCacheKeyLocked();
  auto [normalized_key, compatible] = lineageKeyCompatible(state.PromptCacheKey, key);
  // A state is worth keeping for a covered prefix, a blocked input or a receipt with one of these
  // outcomes; otherwise it is treated like no state.
  const bool worth = !state.Projection.CoveredPrefixHash.empty() || !state.BlockedInputHash.empty() ||
                     receiptStatusIn(state, {"blocked", "failed", "applied"});
  SessionPtr s = host_.Session();
  // A different key, for instance after a model change from p/old to p/new, is forgiven when the
  // covered prefix still matches the session's messages.
  if (!key.empty() && !compatible && s) {
    auto v = s->snapshotWithVersion();
    if (projectionContentValid(v.messages, static_cast<uint64_t>(v.version), prefixHasher(v.rewrite_version), state)) {
      compatible = true;
      normalized_key = key;
    }
  }
  // An empty current key skips the lineage test. The reset is in memory; the file stays on disk.
  if ((!key.empty() && !compatible) || !worth) {
    resetCompactionStateLocked();
    return;
  }
  bool normalized = false;
  if (!key.empty() && normalized_key != state.PromptCacheKey) {
    state.PromptCacheKey = normalized_key;
    normalized = true;
  }
  bool valid = false;
  if (s && !state.Projection.Messages.empty()) {
    auto v = s->snapshotWithVersion();
    // Runs after the key was replaced above, since it compares the stored key with the current
    // one.
    valid = projectionValid(v.messages, static_cast<uint64_t>(v.version), key, prefixHasher(v.rewrite_version), state);
  }
  // Drops the projection alone: the receipt and blocked input hash stay useful without it.
  if (!valid) state.Projection = ContextProjection{};
  compactionState_ = std::move(state);
  if (valid) {
    checkpointState_ = "restored";
    // Written back when the key changed, so the next load finds it under the current key. A failed
    // write is logged and the restored state stays in use.
    if (normalized) {
      if (auto r = persistCompactionStateLocked(); !r) {
        log::Warn("agent: persist normalized projection lineage", {{"err", r.error()}});
      }
    }
  } else {
    checkpointState_ = "none";
  }
}

// Without load the file on disk is neither read nor removed; the agent just starts from an empty
// state with an unknown cache.
void ContextManager::BindSessionPath(std::string_view path, bool load) {
  if (load) {
    LoadProjectionSidecar(path);
    return;
  }
  {
    std::lock_guard lock(compactionMu_);
    sessionPath_ = std::string(text::TrimSpace(path));
    resetCompactionStateLocked();
    cacheState_ = "unknown";
  }
  resetCompactionProgress();
}

// Moves the path and keeps projection and memo. The prompt cache key is derived from the path, so
// it follows at once.
void ContextManager::SetSessionPath(std::string_view path) {
  std::lock_guard lock(compactionMu_);
  sessionPath_ = std::string(text::TrimSpace(path));
}

std::string ContextManager::SessionPath() const {
  std::lock_guard lock(compactionMu_);
  return sessionPath_;
}

void ContextManager::InvalidateProjection() {
  std::string path;
  {
    std::lock_guard lock(compactionMu_);
    // Copied under the lock so that the file can be removed after the lock is released. The path
    // itself stays bound.
    path = sessionPath_;
    compactionState_ = CompactionState{};
  }
  resetCompactionProgress();
  if (path.empty()) return;
  if (auto r = RemoveCompactionState(path); !r) log::Warn("agent: remove context projection", {{"err", r.error()}});
}

void ContextManager::SetCacheState(std::string_view state) {
  std::string v(state);
  if (v != "cold" && v != "warm" && v != "unknown") v = "unknown";
  std::lock_guard lock(compactionMu_);
  cacheState_ = v;
  // A blank state gets the current schema version before it starts to carry cache data.
  if (compactionState_.SchemaVersion == 0 && compactionState_.Projection.Messages.empty()) {
    compactionState_.SchemaVersion = kContextSchemaVersion;
  }
  compactionState_.LastCacheState = v;
  compactionState_.UpdatedAt = DefaultClock().Now();
}

std::string ContextManager::CacheState() const {
  std::lock_guard lock(compactionMu_);
  return cacheState_.empty() ? "unknown" : cacheState_;
}

uint64_t ContextManager::currentProjectionVersion() const {
  std::lock_guard lock(compactionMu_);
  return compactionState_.Projection.ProjectionVersion;
}

CompactionState ContextManager::compactionStateCopy() const {
  std::lock_guard lock(compactionMu_);
  return compactionState_;
}

std::string ContextManager::checkpointStateCopy() const {
  std::lock_guard lock(compactionMu_);
  return checkpointState_;
}

// The cheap route: it takes just the messages behind the covered prefix and lets the memoised hash
// stand for that prefix. Whenever something does not line up it returns none and the full scan
// decides.
std::optional<std::vector<provider::Message>> ContextManager::visibleBehindMemoisedFold() const {
  SessionPtr s = host_.Session();
  if (!s) return std::nullopt;
  CompactionState state;
  std::string key;
  {
    std::lock_guard lock(compactionMu_);
    if (compactionState_.Projection.Messages.empty() || compactionState_.Projection.CoveredCount <= 0) {
      return std::nullopt;
    }
    state = compactionState_;
    key = currentPromptCacheKeyLocked();
  }
  if (!key.empty() && !lineageKeyCompatible(state.PromptCacheKey, key).second) return std::nullopt;
  auto memo = coveredHash_.load();
  if (!memo || memo->n != state.Projection.CoveredCount) return std::nullopt;
  Session::Tail tail = s->snapshotTail(state.Projection.CoveredCount);
  // Compared with the tail's own rewrite version, so a rewrite made since the hash was taken is
  // noticed.
  if (memo->rewriteVersion != tail.rewrite_version) return std::nullopt;
  if (!projectionCoversTranscript(state, static_cast<int64_t>(tail.count), static_cast<uint64_t>(tail.version),
                                  memo->hash)) {
    return std::nullopt;
  }
  // state is a local copy, so its messages can be moved out. One summary covering 4 of 6 messages
  // gives 1 + 2 = 3.
  std::vector<provider::Message> out = std::move(state.Projection.Messages);
  out.reserve(out.size() + tail.messages.size());
  std::move(tail.messages.begin(), tail.messages.end(), std::back_inserter(out));
  return out;
}

// Checks the projection against the whole transcript. If the check calls snap.hasher, the memo is
// refilled and later calls can take the fast path.
provider::SharedMessages ContextManager::visibleByFullScan() const {
  projectionSnapshot snap = snapshotForProjection();
  CompactionState state;
  std::string key;
  {
    std::lock_guard lock(compactionMu_);
    state = compactionState_;
    key = currentPromptCacheKeyLocked();
  }
  if (projectionValid(snap.messages, snap.version, key, snap.hasher, state)) {
    auto v = modelVisibleFromProjection(state.Projection, snap.messages);
    // An empty result falls through to the plain transcript.
    if (!v.empty()) return provider::SharedMessages(std::move(v));
  }
  return std::move(snap.messages);
}

provider::SharedMessages ContextManager::modelVisibleMessages() const {
  if (!host_.Session()) return {};
  if (auto fast = visibleBehindMemoisedFold()) return provider::SharedMessages(std::move(*fast));
  return visibleByFullScan();
}

}  // namespace qm::agent
