// The inbox's files, manifest and envelope routines, shared by the store's
// operations and the package's tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "filelock/filelock.h"
#include "sessioninbox/sessioninbox.h"

namespace qm::sessioninbox {

inline constexpr int kSchemaVersion = 2;
inline constexpr int kDefaultMaxItems = 64;
inline constexpr int64_t kDefaultMaxItemBytes = 4 << 20;
inline constexpr int64_t kDefaultMaxTotalBytes = 64 << 20;
inline constexpr int64_t kManifestReadCap = 8 << 20;
inline constexpr Duration kReceiptTTL = std::chrono::hours(24 * 7);
inline constexpr size_t kMaxReceipts = 512;
inline constexpr int kItemPreviewLimit = 120;
inline constexpr int kRefPreviewLimit = 40;

struct idempotencyReceipt {
  std::string ItemID;
  std::string RequestHash;
  std::string Disposition;
  Time CompletedAt = text::kZeroTime;
};

struct manifest {
  int SchemaVersion = kSchemaVersion;
  int64_t Revision = 0;
  std::string RunID;
  bool Paused = false;
  bool Recovered = false;
  int RecoveredN = 0;
  std::vector<InboxItemMeta> Items;
  // Go's nil list: written as null. Only a salvage that found nothing leaves it.
  bool ItemsNull = false;
  std::map<std::string, std::string> Idempotency;
  std::map<std::string, std::string> IdempotencyHashes;
  std::map<std::string, idempotencyReceipt> Receipts;
  Time UpdatedAt = text::kZeroTime;

  manifest clone() const { return *this; }
  void rememberReceipt(const std::vector<std::string>& keys, std::string_view item_id, std::string_view disposition,
                       Time completed_at);
  void pruneReceipts(Time now);
};

// Identifiers, texts and validation.
std::string newRandomID();
std::string sha256Hex(std::string_view data);
std::string PreviewText(std::string_view text, int limit);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
bool validBlobStem(std::string_view text);
bool validIdempotencyKey(std::string_view text);
bool isLowerHex64(std::string_view text);
// The blob stem of an item: its trimmed BlobName, else its id.
std::string itemStem(const InboxItemMeta& item);
Time nowUTC();
// The package clock: the process default.
Time inboxNow();

// Files and folders.
Result<> ensurePrivateDir(const std::string& path);
Result<> validatePrivateDir(const std::string& path);
Result<std::string> readRegularFile(const std::string& path, int64_t max_bytes);

// The manifest's forms.
manifest emptyManifest(std::string run_id);
Result<manifest> decodeManifest(std::string_view bytes);
Error validateManifest(const manifest* m, bool allow_newer);
Result<std::string> encodeManifest(const manifest& m);

// Envelope preparation.
PromptEnvelope normalizeEnvelope(PromptEnvelope e);
PromptEnvelope completeEnqueueEnvelope(PromptEnvelope e);
struct EncodedEnvelope {
  std::string bytes;
  std::string checksum;
  int64_t size = 0;
};
Result<EncodedEnvelope> encodeEnvelope(const PromptEnvelope& e);
Result<PromptEnvelope> decodeEnvelope(std::string_view bytes);
Result<std::string> idempotencyRequestHash(const PromptEnvelope& e);
std::vector<RefSummary> refSummaries(const std::vector<RefSnapshot>& refs);
std::string agentBranchID(std::string_view session_path);

// The run id of this process, made on first use.
std::string processRunID();

struct Store::State {
  std::mutex mu;
  std::string dir;
  std::string session;
  std::string runID;
  Limits limits;
  manifest man;
  bool readonly = false;
  bool closed = false;
  std::vector<ChangeListener> listeners;

  // Methods that need mu held.
  Result<filelock::Lock> beginDiskTransactionLocked();
  Result<> loadOrInitLocked();
  InboxSnapshot snapshotLocked() const;
  void notifyLocked(InboxSnapshot snapshot);
  struct ReceiptAnswer {
    InboxReceipt receipt;
    bool applies = false;
  };
  Result<ReceiptAnswer> idempotentReceiptLocked(std::string_view key, std::string_view request_hash) const;
  Result<bool> idempotentAliasReplayLocked(std::string_view key, std::string_view request_hash,
                                           std::string_view item_id) const;
  Capacity capacityLocked() const { return capacityOf(man); }
  Capacity capacityOf(const manifest& m) const;

  // One changing operation in the frame every change shares: lock, disk
  // transaction, closed and read-only refusals, op on the loaded state,
  // commit, removal of dropped blobs, notification.
  struct Change {
    bool commit = false;
    manifest next;
    std::string new_blob;                 // written by op; removed again when the commit fails
    std::vector<std::string> drop_blobs;  // removed after a successful commit
  };
  using ChangeOp = std::function<Result<Change>(State&)>;
  Result<> runChange(const ChangeOp& op);

  std::string blobsDir() const { return dir + "/blobs"; }
  std::string quarantineDir() const { return dir + "/quarantine"; }
  Result<std::string> blobPath(std::string_view stem) const;
  Result<> writeBlobLocked(std::string_view stem, std::string_view bytes);
  Result<PromptEnvelope> readBlobLocked(std::string_view stem, std::string_view checksum) const;
  void removeBlobLocked(std::string_view stem);
  Result<> commitManifestLocked(manifest m);
  Result<> quarantineFileLocked(const std::string& path, std::string_view reason);
  Result<> quarantineUnknownLocked(const std::string& path);
  void gcOrphansLocked();
  std::vector<InboxItemMeta> salvageOrphanBlobsLocked();

  // Listener calls run here, off the caller's lock; last, so they end first.
  TaskGroup notifiers;
};

// Reaches a Store's state from the package's own code and tests.
struct StoreAccess {
  static Store::State* Of(const Store& s) { return s.s_.get(); }
};

// Test seams.
// The write steps of blobs and the manifest, named as they happen
// ("blob-temp-synced", "blob-linked", "blobs-dir-synced", "manifest-renamed",
// ...): a crash test stops the process at one of them.
using WriteStepFunc = std::function<void(std::string_view step)>;
class ScopedWriteSteps {
 public:
  explicit ScopedWriteSteps(WriteStepFunc f);
  ~ScopedWriteSteps();
  ScopedWriteSteps(const ScopedWriteSteps&) = delete;
  ScopedWriteSteps& operator=(const ScopedWriteSteps&) = delete;

 private:
  WriteStepFunc prev_;
};
void writeStep(std::string_view step);

// The wait for transaction.lock (5 s).
class ScopedLockDeadline {
 public:
  explicit ScopedLockDeadline(Duration d);
  ~ScopedLockDeadline();
  ScopedLockDeadline(const ScopedLockDeadline&) = delete;
  ScopedLockDeadline& operator=(const ScopedLockDeadline&) = delete;

 private:
  Duration prev_;
};
Duration lockDeadline();

}  // namespace qm::sessioninbox
