// The in-flight turn marker under "in_flight_turn" of the branch metadata.
#include <atomic>

#include <fmt/format.h>

#include "store/identity.h"
#include "store/meta.h"
#include "store/store_internal.h"
#include "text/strings.h"

namespace qm::store {
namespace {

// Shared by the threads of the process, so two ids made within the same clock reading still
// differ.
std::atomic<int64_t> in_flight_seq{0};

std::string newInFlightTurnID() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(NowUTC().time_since_epoch()).count();
  return fmt::format("{}-{}-{}", SessionWriterID(), ns, ++in_flight_seq);
}

}  // namespace

// Replaces a marker that is already there. The lock lives until the function returns, so loading,
// changing and saving the metadata happen under one hold.
Result<InFlightTurnMeta> BeginSessionInFlightTurn(std::string_view session_path, int64_t start_message_index,
                                                  bool preserve_user, std::string_view input) {
  if (session_path.empty()) return Fail(Error::New("empty session path"));
  QM_ASSIGN_OR_RETURN(filelock::Lock lock, LockSessionMetaPath(session_path));
  QM_ASSIGN_OR_RETURN(BranchMeta m, storedOrFreshBranchMetaUnlocked(session_path));
  InFlightTurnMeta marker;
  marker.ID = newInFlightTurnID();
  // A negative index is stored as 0.
  marker.StartMessageIndex = std::max<int64_t>(start_message_index, 0);
  marker.PreserveUser = preserve_user;
  marker.StartedAt = NowUTC();
  // Revision and digest come from the metadata just loaded under the lock, so they describe the
  // same state of the session.
  marker.StartRevision = m.Revision;
  marker.StartDigest = std::string(text::TrimSpace(m.ContentDigest));
  marker.Input = std::string(input);
  // Copied, not moved, because the marker is also the return value.
  m.InFlightTurn = marker;
  QM_TRY(saveBranchMeta(session_path, false, std::move(m)));
  return marker;
}

// Stores the caller's marker with its own ID; only a negative start index and a zero start time
// are replaced.
Result<> SetSessionInFlightTurn(std::string_view session_path, InFlightTurnMeta marker) {
  if (session_path.empty()) return Fail(Error::New("empty session path"));
  QM_ASSIGN_OR_RETURN(filelock::Lock lock, LockSessionMetaPath(session_path));
  QM_ASSIGN_OR_RETURN(BranchMeta m, storedOrFreshBranchMetaUnlocked(session_path));
  marker.StartMessageIndex = std::max<int64_t>(marker.StartMessageIndex, 0);
  if (text::IsZeroTime(marker.StartedAt)) marker.StartedAt = NowUTC();
  m.InFlightTurn = std::move(marker);
  return saveBranchMeta(session_path, false, std::move(m));
}

// Having nothing to prepare is not an error: a blank digest, an empty ID, absent metadata or a
// marker with another ID gives an empty PreparedCommit and writes nothing.
Result<PreparedCommit> PrepareSessionInFlightTurnCommit(std::string_view session_path, std::string_view commit_digest,
                                                        const InFlightTurnMeta& marker) {
  const std::string digest(text::TrimSpace(commit_digest));
  if (session_path.empty() || marker.ID.empty() || digest.empty()) return PreparedCommit{};
  QM_ASSIGN_OR_RETURN(filelock::Lock lock, LockSessionMetaPath(session_path));
  QM_ASSIGN_OR_RETURN(LoadedBranchMeta loaded, LoadBranchMeta(session_path));
  if (!loaded.found || !loaded.meta.InFlightTurn || loaded.meta.InFlightTurn->ID != marker.ID) {
    return PreparedCommit{};
  }
  // Starts from the stored marker, not the caller's copy, so its other fields stay as they are on
  // disk.
  InFlightTurnMeta updated = *loaded.meta.InFlightTurn;
  updated.CommitDigest = digest;
  loaded.meta.InFlightTurn = updated;
  QM_TRY(saveBranchMeta(session_path, false, std::move(loaded.meta)));
  return PreparedCommit{std::move(updated), true};
}

// Returns true only once the metadata without the marker has been saved, and false when there was
// no marker or it did not match.
Result<bool> ClearSessionInFlightTurnIfMatch(std::string_view session_path, const InFlightTurnMeta& expected) {
  QM_ASSIGN_OR_RETURN(filelock::Lock lock, LockSessionMetaPath(session_path));
  QM_ASSIGN_OR_RETURN(LoadedBranchMeta loaded, LoadBranchMeta(session_path));
  if (!loaded.found || !loaded.meta.InFlightTurn) return false;
  const InFlightTurnMeta& stored = *loaded.meta.InFlightTurn;
  // An ID, when given, decides alone. Without one, a set value in the fields tested below calls
  // for a full comparison; with those at their defaults, whichever marker is stored gets cleared.
  if (!expected.ID.empty()) {
    if (stored.ID != expected.ID) return false;
  } else if (expected.StartMessageIndex != 0 || expected.PreserveUser || !text::IsZeroTime(expected.StartedAt) ||
             expected.StartRevision != 0 || !expected.StartDigest.empty()) {
    if (!sameInFlightTurn(stored, expected)) return false;
  }
  // This ends the life of what stored refers to, so stored must not be used from here on.
  loaded.meta.InFlightTurn.reset();
  QM_TRY(saveBranchMeta(session_path, false, std::move(loaded.meta)));
  return true;
}

}  // namespace qm::store
