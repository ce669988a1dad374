// The agent's side of the projection state: binding a transcript path,
// loading and invalidating the state file, the cache state, and the
// model-visible messages every request, estimate and report starts from.
#include "agent/context/projection_state.h"
#include "log/log.h"
#include "store/paths.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

// Holds the current fold and decides, for each view, whether it still stands for the start of the
// transcript. State enters by loading a file or by commitFold, and a view is the fold's messages
// followed by the transcript after them, or the plain transcript when validation fails. mu_ guards
// the state, path and labels, and methods ending in Locked expect it to be held; the hash memo is
// atomic and read without it. That memo lets a view skip hashing the covered prefix, so it must be
// cleared whenever the transcript is exchanged.
bool receiptStatusIn(const CompactionState& s, std::initializer_list<std::string_view> statuses) {
  if (!s.LastReceipt) return false;
  for (std::string_view st : statuses) {
    if (s.LastReceipt->Status == st) return true;
  }
  return false;
}

}  // namespace

ProjectionState::ProjectionState(ContextHost& host, std::string workspace_id, std::string model_ref,
                                 std::string session_path)
    : host_(host),
      workspaceID_(std::move(workspace_id)),
      modelRef_(std::move(model_ref)),
      sessionPath_(std::move(session_path)) {}

// The key depends on sessionPath_, so binding another path can make a saved state's key
// incompatible.
std::string ProjectionState::currentPromptCacheKeyLocked() const {
  return promptCacheKey(workspaceID_, store::BranchID(sessionPath_), modelRef_);
}

std::string ProjectionState::currentPromptCacheKey() const {
  std::lock_guard lock(mu_);
  return currentPromptCacheKeyLocked();
}

void ProjectionState::resetCompactionStateLocked() {
  state_ = CompactionState{};
  checkpointState_ = "none";
}

Result<> ProjectionState::persistCompactionStateLocked() const {
  // Without a path the state lives in memory only, and that counts as success.
  if (sessionPath_.empty()) return Ok();
  return SaveCompactionState(sessionPath_, state_);
}

void ProjectionState::resetCompactionProgress() {
  progress_.stuck.store(false);
  progress_.lastTurn.store(0);
  // The memo knows only a count and a rewrite version, which another transcript could share; left
  // in place, it would vouch for the wrong messages.
  coveredHash_.store(nullptr);
}

// The returned function captures this object and must not outlive it. It remembers one prefix, and
// asking for another replaces it.
PrefixHasher ProjectionState::prefixHasher(int64_t rewrite_version) const {
  return [this, rewrite_version](const std::vector<provider::Message>& messages, int64_t n) {
    auto memo = coveredHash_.load();
    // Appending leaves the first n messages alone, so a hash of 40 messages at rewrite version 3
    // still serves when there are 46. A new rewrite version forces a fresh hash.
    if (memo && memo->n == n && memo->rewriteVersion == rewrite_version) return memo->hash;
    std::string h = coveredPrefixHash(messages, n);
    coveredHash_.store(std::make_shared<const coveredHashMemo>(coveredHashMemo{rewrite_version, n, h}));
    return h;
  };
}

ProjectionState::projectionSnapshot ProjectionState::snapshotForProjection() const {
  projectionSnapshot out;
  SessionPtr s = host_.Session();
  if (!s) {
    // Gives callers a usable hasher even when there is no session.
    out.hasher = prefixHasher(0);
    return out;
  }
  // Messages and both versions come from one snapshot, so they describe the same moment.
  auto v = s->snapshotWithVersion();
  out.messages = std::move(v.messages);
  out.version = static_cast<uint64_t>(v.version);
  out.hasher = prefixHasher(v.rewrite_version);
  return out;
}

void ProjectionState::LoadProjectionSidecar(std::string_view path_in) {
  const std::string path(text::TrimSpace(path_in));
  {
    // The old state goes before the file is read, so an early return below cannot leave the
    // previous session's fold in place.
    std::lock_guard lock(mu_);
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

  std::lock_guard lock(mu_);
  const std::string key = currentPromptCacheKeyLocked();
  auto [normalized_key, compatible] = lineageKeyCompatible(state.PromptCacheKey, key);
  // A file is worth keeping for a fold, for the hash of a blocked input, or for a receipt with one
  // of these outcomes. With none of them the state is reset.
  const bool worth = !state.Projection.CoveredPrefixHash.empty() || !state.BlockedInputHash.empty() ||
                     receiptStatusIn(state, {"blocked", "failed", "applied"});
  SessionPtr s = host_.Session();
  // A foreign key is not final: if the fold's content still matches this transcript, the state is
  // adopted under the present key.
  if (!key.empty() && !compatible && s) {
    auto v = s->snapshotWithVersion();
    if (projectionContentValid(v.messages, static_cast<uint64_t>(v.version), prefixHasher(v.rewrite_version), state)) {
      compatible = true;
      normalized_key = key;
    }
  }
  // With an empty present key lineage is not checked, and only the worth of the state decides.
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
    valid = projectionValid(v.messages, static_cast<uint64_t>(v.version), key, prefixHasher(v.rewrite_version), state);
  }
  // Only the fold is dropped here; the receipt and the blocked input hash survive, so what is
  // known of past attempts is not lost.
  if (!valid) state.Projection = ContextProjection{};
  state_ = std::move(state);
  if (valid) {
    checkpointState_ = "restored";
    if (normalized) {
      // Saves the adopted key. If that fails the fold still serves from memory.
      if (auto r = persistCompactionStateLocked(); !r) {
        log::Warn("agent: persist normalized projection lineage", {{"err", r.error()}});
      }
    }
  } else {
    checkpointState_ = "none";
  }
}

void ProjectionState::BindSessionPath(std::string_view path, bool load) {
  // Loading does its own reset. Without it, the new path starts from an empty state, and a file
  // already there is neither read nor removed.
  if (load) {
    LoadProjectionSidecar(path);
    return;
  }
  {
    std::lock_guard lock(mu_);
    sessionPath_ = std::string(text::TrimSpace(path));
    resetCompactionStateLocked();
    cacheState_ = "unknown";
  }
  resetCompactionProgress();
}

// Changes the path alone: the fold and its memo stay, and the next save goes to the new place.
void ProjectionState::SetSessionPath(std::string_view path) {
  std::lock_guard lock(mu_);
  sessionPath_ = std::string(text::TrimSpace(path));
}

std::string ProjectionState::SessionPath() const {
  std::lock_guard lock(mu_);
  return sessionPath_;
}

void ProjectionState::InvalidateProjection() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock so that the file can be removed after the lock is released.
    path = sessionPath_;
    state_ = CompactionState{};
  }
  resetCompactionProgress();
  if (path.empty()) return;
  if (auto r = RemoveCompactionState(path); !r) log::Warn("agent: remove context projection", {{"err", r.error()}});
}

void ProjectionState::SetCacheState(std::string_view state) {
  std::string v(state);
  // Any other word is stored as "unknown".
  if (v != "cold" && v != "warm" && v != "unknown") v = "unknown";
  std::lock_guard lock(mu_);
  cacheState_ = v;
  if (state_.SchemaVersion == 0 && state_.Projection.Messages.empty()) {
    state_.SchemaVersion = kContextSchemaVersion;
  }
  // Changes memory only; the value reaches the file when the state is next saved.
  state_.LastCacheState = v;
  state_.UpdatedAt = DefaultClock().Now();
}

std::string ProjectionState::CacheState() const {
  std::lock_guard lock(mu_);
  return cacheState_.empty() ? "unknown" : cacheState_;
}

uint64_t ProjectionState::currentProjectionVersion() const {
  std::lock_guard lock(mu_);
  return state_.Projection.ProjectionVersion;
}

CompactionState ProjectionState::compactionStateCopy() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string ProjectionState::checkpointStateCopy() const {
  std::lock_guard lock(mu_);
  return checkpointState_;
}

// The cheap way to a view: it copies only the messages after the fold and relies on the memo for
// the covered part. No value means that it cannot tell, not that the fold is invalid, and the full
// scan then decides.
std::optional<std::vector<provider::Message>> ProjectionState::visibleBehindMemoisedFold() const {
  SessionPtr s = host_.Session();
  if (!s) return std::nullopt;
  CompactionState state;
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (state_.Projection.Messages.empty() || state_.Projection.CoveredCount <= 0) {
      return std::nullopt;
    }
    // Copied so that the session can be read without holding mu_.
    state = state_;
    key = currentPromptCacheKeyLocked();
  }
  if (!key.empty() && !lineageKeyCompatible(state.PromptCacheKey, key).second) return std::nullopt;
  auto memo = coveredHash_.load();
  if (!memo || memo->n != state.Projection.CoveredCount) return std::nullopt;
  Session::Tail tail = s->snapshotTail(state.Projection.CoveredCount);
  // The version comes with the tail itself, so a rewrite that happened after the memo was loaded
  // is noticed.
  if (memo->rewriteVersion != tail.rewrite_version) return std::nullopt;
  if (!projectionCoversTranscript(state, static_cast<int64_t>(tail.count), static_cast<uint64_t>(tail.version),
                                  memo->hash)) {
    return std::nullopt;
  }
  std::vector<provider::Message> out = std::move(state.Projection.Messages);
  // With a fold of 3 messages covering 40 of 46, the view is those 3 and the last 6.
  out.reserve(out.size() + tail.messages.size());
  std::move(tail.messages.begin(), tail.messages.end(), std::back_inserter(out));
  return out;
}

provider::SharedMessages ProjectionState::visibleByFullScan() const {
  projectionSnapshot snap = snapshotForProjection();
  CompactionState state;
  std::string key;
  {
    std::lock_guard lock(mu_);
    state = state_;
    key = currentPromptCacheKeyLocked();
  }
  // If this hashes the prefix, the hasher leaves a memo behind, and later views can take the quick
  // way.
  if (projectionValid(snap.messages, snap.version, key, snap.hasher, state)) {
    auto v = modelVisibleFromProjection(state.Projection, snap.messages);
    if (!v.empty()) return provider::SharedMessages(std::move(v));
  }
  // A fold that is stale, or that yields no messages, gives way to the whole transcript.
  return std::move(snap.messages);
}

provider::SharedMessages ProjectionState::modelVisibleMessages() const {
  if (!host_.Session()) return {};
  if (auto fast = visibleBehindMemoisedFold()) return provider::SharedMessages(std::move(*fast));
  return visibleByFullScan();
}

ProjectionState::stateView ProjectionState::viewState() const {
  // One lock for all three values, so the state, its label and the key belong together.
  std::lock_guard lock(mu_);
  return {state_, checkpointState_, currentPromptCacheKeyLocked()};
}

userTurnRetention ProjectionState::lastUserTurns() const {
  std::lock_guard lock(mu_);
  return progress_.lastUserTurns;
}

void ProjectionState::noteUserTurns(const userTurnRetention& r) {
  std::lock_guard lock(mu_);
  progress_.lastUserTurns = r;
}

// Installs a fold only if nothing moved while its summary was being made. It returns
// kConversationChanged otherwise, and the current state is left untouched.
Error ProjectionState::commitFold(const summaryCommit& c, CompactionState next) {
  SessionPtr s = host_.Session();
  std::lock_guard lock(mu_);
  // Starts as true, so a fold without a session is refused.
  bool changed = true;
  if (s) {
    auto now = s->snapshotWithVersion();
    // The last comparison hashes the whole present transcript, so the new fold has to cover all of
    // it; a message added since the snapshot is enough to refuse it.
    changed =
        now.version != c.transcriptVersion || now.messages.size() != c.snapshot.size() ||
        coveredPrefixHash(now.messages, static_cast<int64_t>(now.messages.size())) != next.Projection.CoveredPrefixHash;
  }
  // Catches another fold or a state change made in the meantime, even when the transcript stayed
  // the same.
  if (state_.Projection.ProjectionVersion != c.projectionVersion || state_.Generation != c.generation) {
    changed = true;
  }
  if (changed) return kConversationChanged;
  CompactionState previous = std::move(state_);
  state_ = std::move(next);
  if (auto saved = persistCompactionStateLocked(); !saved) {
    // Puts the former state back, so memory does not hold a fold that failed to reach the file.
    state_ = std::move(previous);
    return Wrap(saved.error(), "persist projection");
  }
  // The next view reads the fold's prefix hash from the memo instead of hashing the transcript again.
  coveredHash_.store(std::make_shared<const coveredHashMemo>(
      coveredHashMemo{c.rewriteVersion, state_.Projection.CoveredCount, state_.Projection.CoveredPrefixHash}));
  checkpointState_ = "applied";
  // Manual folds, and folds outside a turn, do not count as the fold of the running turn.
  if (c.activeTurn != 0 && c.trigger != "manual") progress_.lastTurn.store(c.activeTurn);
  return Error();
}

}  // namespace qm::agent
