// The branch metadata sidecar "X.jsonl.meta": identity and lineage, times,
// the listing projection, titles, settings, recovery lineage, the content
// revision record and the marker of a turn in progress. Every write happens
// under the session's cross-process metadata lock through saveBranchMeta
// (synced, mode 0600); readers take no lock. A sidecar that no longer decodes
// is moved aside under the lock and restarted from the highest revision the
// event log and the indexes hold, so the revision never goes down.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "filelock/filelock.h"
#include "store/identity.h"
#include "text/rfc3339.h"

namespace qm::store {

struct InFlightTurnMeta {
  std::string ID;
  int64_t StartMessageIndex = 0;
  bool PreserveUser = false;
  Time StartedAt = text::kZeroTime;
  int64_t StartRevision = 0;
  std::string StartDigest;
  std::string CommitDigest;
  // The user's words of a turn admitted before its message was added: what
  // a recovery puts back when the turn never got as far as the transcript.
  std::string Input;

  bool operator==(const InFlightTurnMeta&) const = default;
};
bool sameInFlightTurn(const InFlightTurnMeta& a, const InFlightTurnMeta& b);

struct BranchMeta {
  std::string ID;
  std::string Name;
  std::string ParentID;
  Time CreatedAt = text::kZeroTime;
  Time UpdatedAt = text::kZeroTime;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;
  std::string CustomTitle;
  std::string Model;
  std::string TokenMode;
  std::string AgentPreset;
  std::string Mode;
  std::string ToolApprovalMode;
  std::string Goal;
  bool Recovered = false;
  std::string RecoveryReason;
  std::string RecoveryDigest;
  int64_t RecoveryDepth = 0;
  std::string RecoveryRootID;
  int64_t Revision = 0;
  std::string ContentDigest;
  std::string WriterID;
  int64_t SchemaVersion = 0;
  int64_t Turns = 0;
  std::string Preview;
  std::optional<InFlightTurnMeta> InFlightTurn;

  // "project" when Scope is exactly that, else "global".
  std::string DefaultScope() const;
  bool operator==(const BranchMeta&) const = default;
};

Result<std::string> encodeBranchMeta(const BranchMeta& m);
Result<BranchMeta> decodeBranchMeta(std::string_view text);

struct LoadedBranchMeta {
  BranchMeta meta;
  bool found = false;
};
Result<LoadedBranchMeta> LoadBranchMeta(std::string_view session_path);
// LoadBranchMeta retried after 20, 50 and 100 ms.
Result<LoadedBranchMeta> loadBranchMetaRetry(std::string_view session_path);
// Whether err is a sidecar that read but did not decode.
bool isBranchMetaDecodeError(const Error& err);

std::string sessionMetaLockPath(std::string_view session_path);
// Taken with a 5 s deadline; release by destroying or releasing the lock.
Result<filelock::Lock> LockSessionMetaPath(std::string_view session_path);

// The caller holds the meta lock.
Result<> saveBranchMeta(std::string_view session_path, bool touch_updated, BranchMeta meta);
// The stored record, or a fresh one for the caller to save (not written here,
// so a new session's first change costs one synced write, not two).
Result<BranchMeta> storedOrFreshBranchMetaUnlocked(std::string_view session_path);
void preserveBranchMetaPersistence(BranchMeta* next, const BranchMeta& stored);

using BranchMetaMutation = std::function<Result<>(BranchMeta&)>;
Result<> UpdateBranchMeta(std::string_view session_path, bool touch_updated, const BranchMetaMutation& mutate);
Result<> SaveBranchMeta(std::string_view session_path, const BranchMeta& meta);
Result<> SaveBranchMetaPreserveUpdated(std::string_view session_path, const BranchMeta& meta);
Result<> saveBranchMetaKeepInFlightTurn(std::string_view session_path, const BranchMeta& meta);
Result<> UpdateSessionMeta(std::string_view session_path, std::string_view model, std::string_view preview,
                           int64_t turns, bool touch_updated);
Result<> RenameSession(std::string_view session_path, std::string_view title);

struct ContentRevision {
  int64_t revision = 0;
  std::string digest;
};
Result<ContentRevision> sessionContentRevision(std::string_view session_path);
Result<int64_t> recordSessionContentRevision(std::string_view session_path, int64_t base_revision,
                                             const Digest& digest);
// The identity of the last saved content; found is false when no digest is recorded.
Result<std::pair<PersistedState, bool>> SessionContentIdentity(std::string_view session_path);

// The in-flight turn marker.
// input: the user's words when the turn's message is not in the session yet.
Result<InFlightTurnMeta> BeginSessionInFlightTurn(std::string_view session_path, int64_t start_message_index,
                                                  bool preserve_user, std::string_view input = "");
Result<> SetSessionInFlightTurn(std::string_view session_path, InFlightTurnMeta marker);
struct PreparedCommit {
  InFlightTurnMeta marker;
  bool prepared = false;
};
Result<PreparedCommit> PrepareSessionInFlightTurnCommit(std::string_view session_path, std::string_view commit_digest,
                                                        const InFlightTurnMeta& marker);
Result<bool> ClearSessionInFlightTurnIfMatch(std::string_view session_path, const InFlightTurnMeta& expected);

}  // namespace qm::store
