// The session inbox: a durable per-session queue of the follow-up and
// steering messages a user sends while a turn runs. Each item's metadata
// lives in the inbox folder's manifest.json and its body in a blob of its
// own; every operation is one disk transaction under transaction.lock, so
// two processes sharing an inbox see each other's changes, and a crash
// leaves at worst an unreferenced blob that the next load moves aside.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "text/rfc3339.h"

namespace qm::sessioninbox {

// Intents, states and dispositions are plain texts; these are the values.
using InboxIntent = std::string;
using InboxState = std::string;
using Disposition = std::string;

inline constexpr std::string_view IntentFollowup = "followup";
inline constexpr std::string_view IntentSteer = "steer";

inline constexpr std::string_view StateQueued = "queued";
inline constexpr std::string_view StateBlocked = "blocked";
inline constexpr std::string_view StateUncertain = "uncertain";
inline constexpr std::string_view StateRunning = "running";
inline constexpr std::string_view StateSteerAccepted = "steer_accepted";
inline constexpr std::string_view StateSteerConsumed = "steer_consumed";

inline constexpr std::string_view DispositionQueuedFollowup = "queued_followup";
inline constexpr std::string_view DispositionIdempotentHit = "idempotent_hit";
inline constexpr std::string_view DispositionDeleted = "deleted";
inline constexpr std::string_view DispositionCancelled = "cancelled";
inline constexpr std::string_view DispositionDiscarded = "discarded";
inline constexpr std::string_view DispositionAcknowledged = "acknowledged";

// Queued, blocked and uncertain.
bool isPendingState(std::string_view state);

extern const Error ErrInboxItemLimit;
extern const Error ErrInboxByteLimit;
extern const Error ErrInboxItemTooLarge;
extern const Error ErrInboxItemNotFound;
extern const Error ErrInboxItemState;
extern const Error ErrInboxReadOnly;
extern const Error ErrInboxClosed;
extern const Error ErrInboxEmptyBody;
extern const Error ErrInboxPaused;
extern const Error ErrInboxIdempotencyConflict;

struct StructuredInvocation {
  std::string Name;
  std::string Kind;
  int64_t Offset = 0;  // position in the text; orders invocations for the request hash
  std::map<std::string, std::string> Args;
  std::string Display;
};

// One reference frozen into a body at enqueue time.
struct RefSnapshot {
  std::string Kind;
  std::string Path;
  std::string DisplayPath;
  std::string RepoIdentity;
  std::string Commit;
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;
  std::string Content;  // bytes; Base64 in JSON
  std::string ContentSHA;
  bool Truncated = false;
  std::string Server;
  std::string URI;
};

// The body of an item, stored as one blob.
struct PromptEnvelope {
  std::string DisplayText;
  std::string RawText;
  std::string SubmitText;
  std::optional<StructuredInvocation> Invocation;
  std::vector<StructuredInvocation> Invocations;
  std::string Format;
  std::vector<std::string> Attachments;
  std::vector<RefSnapshot> Refs;
  std::string FrozenRefBlock;
  std::vector<std::string> FrozenImages;
  std::vector<std::string> ReferenceErrors;
  std::vector<std::string> ExplicitRefs;
  std::string IdempotencyKey;
  std::string Source;
  std::map<std::string, std::string> Extra;
};

struct RefSummary {
  std::string Kind;
  std::string Path;
  std::string Commit;
  int64_t Bytes = 0;
  std::string Preview;
};

struct InboxItemMeta {
  std::string ID;
  std::string SessionID;
  InboxIntent Intent;
  InboxState State;
  int64_t Revision = 0;
  std::string BlobName;
  std::string Source;
  Time CreatedAt = text::kZeroTime;
  Time UpdatedAt = text::kZeroTime;
  std::string Preview;
  int64_t ByteSize = 0;
  std::string Checksum;
  std::string Idempotency;
  std::vector<RefSummary> Refs;
  std::string BlockReason;
  std::string RunID;
};

struct Capacity {
  int Items = 0;
  int MaxItems = 0;
  int64_t Bytes = 0;
  int64_t MaxBytes = 0;
  int64_t MaxItemBytes = 0;
};

struct InboxSnapshot {
  int SchemaVersion = 0;
  int64_t Revision = 0;
  bool Paused = false;
  bool Recovered = false;
  int RecoveredN = 0;
  bool Readonly = false;
  std::string RunID;
  std::vector<InboxItemMeta> Items;
  sessioninbox::Capacity Capacity;
};

struct InboxReceipt {
  std::string ItemID;
  sessioninbox::Disposition Disposition;
  int Position = 0;  // 1-based; 0 when the item has left the queue
  bool Paused = false;
  sessioninbox::Capacity Capacity;
  bool Idempotent = false;
};

struct Limits {
  int MaxItems = 0;           // default 64
  int64_t MaxItemBytes = 0;   // default 4 MiB
  int64_t MaxTotalBytes = 0;  // default 64 MiB
};

struct EnqueueRequest {
  InboxIntent Intent;
  PromptEnvelope Envelope;
  std::string Source;
  std::string Idempotency;
  std::string SessionID;
};

// JSON forms for the front end.
Result<std::string> SnapshotJSON(const InboxSnapshot& s);
Result<std::string> ReceiptJSON(const InboxReceipt& r);
Result<std::string> ItemJSON(const InboxItemMeta& m);

using ChangeListener = std::function<void(const InboxSnapshot&)>;

// The open inbox of one session. A Store is a shared handle: copies name the
// same inbox, and a default-constructed one is the missing store that every
// operation answers with ErrInboxClosed.
class Store {
 public:
  Store() = default;
  explicit operator bool() const { return s_ != nullptr; }

  std::string Dir() const;
  std::string SessionPath() const;
  // Points the store at another session's inbox.
  Result<> Rebind(std::string_view session_path);
  void Close();
  // Listeners run on a task of their own per change, outside the store's
  // lock, so they may call back into the store.
  void OnChange(ChangeListener listener);
  // Never fails: answers from memory when the disk cannot be read or locked.
  InboxSnapshot Snapshot();

  // Queue operations.
  std::pair<InboxItemMeta, bool> NextQueued();
  Result<> ClaimItem(std::string_view id);
  Result<> AckDequeue(std::string_view id);
  Result<> RetryItem(std::string_view id);
  Result<> SetState(std::string_view id, std::string_view state, std::string_view block_reason);
  Result<> ConvertIntent(std::string_view id, std::string_view intent);
  Result<> MoveItem(std::string_view id, int64_t position);
  Result<> SetPaused(bool paused);
  Result<> ForcePause(bool recovered, int64_t count);
  Result<> DeleteItem(std::string_view id);
  Result<> CancelAcceptedSteer(std::string_view id);
  Result<> removeItemInState(std::string_view id, const std::function<bool(std::string_view)>& accept,
                             std::string_view disposition);
  Result<> DiscardPendingItems(const std::vector<std::string>& ids);
  Result<> DiscardPendingItemsOwned(const std::vector<std::string>& ids, std::string_view owner);

  // In-flight recovery: items in flight that the test does not own become
  // uncertain and the inbox pauses. Answers the number changed.
  Result<int> RecoverOrphanedInFlightOwnedBy(const std::function<bool(std::string_view)>& owned);
  Result<int> RecoverOrphanedInFlight(const std::vector<std::string>& owned_ids);

  // Bodies.
  Result<InboxReceipt> Enqueue(const EnqueueRequest& req);
  // On a blob error the item's metadata comes back with the error.
  std::pair<InboxItemMeta, Result<PromptEnvelope>> ReadItem(std::string_view id);
  Result<InboxItemMeta> UpdateItem(std::string_view id, const PromptEnvelope& envelope);
  Result<InboxItemMeta> UpdateItemWithIdempotency(std::string_view id, std::string_view key,
                                                  const PromptEnvelope& envelope, const PromptEnvelope& request);

  struct State;

 private:
  friend Result<Store> Open(std::string_view session_path, Limits limits);
  friend struct StoreAccess;
  explicit Store(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Opens (creating the folder and transaction.lock) the inbox of a session
// transcript; limits below 1 take their defaults.
Result<Store> Open(std::string_view session_path, Limits limits = {});

// Deletes a session's inbox folder; a missing folder is no error.
Result<> RemoveDir(std::string_view session_path);

// Frozen references back into prompt text.
std::pair<std::string, std::map<std::string, std::string>> MaterializeRefs(const std::vector<RefSnapshot>& refs);
std::string ApplyFrozenRefs(std::string_view prompt, const std::map<std::string, std::string>& refs);

}  // namespace qm::sessioninbox
