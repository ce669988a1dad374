// The inbox folder's files: ids, previews, validation, blobs, the manifest's
// commit, receipts, quarantine, the orphan sweep and salvage.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "platform/host.h"
#include "platform/oserror.h"
#include "platform/random.h"
#include "sessioninbox/http_forms.h"
#include "sessioninbox/inbox_internal.h"
#include "sessioninbox/osdir.h"
#include "store/paths.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::sessioninbox {
namespace {

// Guards steps_seam, which writeStep reads and ScopedWriteSteps replaces, possibly from different
// threads.
std::mutex steps_mu;
WriteStepFunc steps_seam;

// Held as a plain nanosecond count so that it can be atomic: ScopedLockDeadline may change it
// while another thread reads it through lockDeadline. It starts at five seconds.
std::atomic<int64_t> lock_deadline_ns{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

// Sixteen bytes give 32 hex digits, which are cut into groups of 8, 4, 4, 4 and 12.
std::string FormatUUID(const std::array<uint8_t, 16>& b) {
  const std::string hex = hash::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool IsReservedWindowsName(std::string_view name) {
  // The device names count with any extension and trailing blanks ("CON.txt", "nul ").
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Windows ignores case in device names, so "con" has to match like "CON".
  const std::string up = text::ToUpper(base);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
  // The digit must be 1 to 9 and the length exactly four: "LPT9" is reserved, while "COM0" and
  // "COM10" are ordinary names.
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9') return true;
  return false;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Used as a suffix for quarantined files, so that a second file of the same name does not land on
// the first.
std::string NanosNow() { return fmt::format("{}", inboxNow().time_since_epoch().count()); }

}  // namespace

const Error ErrInboxItemLimit = Error::Sentinel("session inbox item limit reached");
const Error ErrInboxByteLimit = Error::Sentinel("session inbox byte limit reached");
const Error ErrInboxItemTooLarge = Error::Sentinel("inbox item exceeds single-item size limit");
const Error ErrInboxItemNotFound = Error::Sentinel("inbox item not found");
const Error ErrInboxItemState = Error::Sentinel("inbox item state does not allow this operation");
const Error ErrInboxReadOnly = Error::Sentinel("inbox schema is newer and is read-only");
const Error ErrInboxClosed = Error::Sentinel("inbox is closed");
const Error ErrInboxEmptyBody = Error::Sentinel("inbox item body is empty");
const Error ErrInboxPaused = Error::Sentinel("inbox is paused");
const Error ErrInboxIdempotencyConflict = Error::Sentinel("idempotency key was already used for different input");
const Error ErrSteerAlreadyApplied = Error::Sentinel("that guidance has already reached the model");

Time inboxNow() { return DefaultClock().Now(); }

std::string newRandomID() {
  std::array<uint8_t, 16> b{};
  if (platform::CryptoRandom(b)) {
    // These two lines set the version and variant bits of a version 4 UUID. The high half of byte
    // 6 becomes 4, so 0xFF turns into 0x4F, and the top two bits of byte 8 become 10, so 0xFF
    // turns into 0xBF. The remaining 122 bits stay random.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    return FormatUUID(b);
  }
  // Without the random source the id must still never repeat: two equal ids
  // would let one item's blob overwrite another's.
  static std::atomic<uint64_t> counter{0};
  // The counter separates calls within one process even when the clock has not moved, and the time
  // and process id separate processes. The result is 32 hex digits without dashes, which
  // validBlobStem accepts as well.
  const std::string seed = fmt::format("fallback-{}-{}-{}", std::chrono::system_clock::now().time_since_epoch().count(),
                                       platform::ProcessID(), counter.fetch_add(1));
  return hash::Sha256Hex(seed).substr(0, 32);
}

std::string sha256Hex(std::string_view data) { return hash::Sha256Hex(data); }

// Shortens text to one line of at most limit code points, plus an ellipsis if it was cut. Runs of
// tabs, line breaks and spaces become one space, and bytes that are not valid UTF-8 are dropped
// without being counted.
std::string PreviewText(std::string_view in, int limit) {
  const std::string_view t = text::TrimSpace(in);
  if (t.empty()) return "";
  if (limit <= 0) limit = kItemPreviewLimit;
  std::string out;
  int count = 0;
  bool last_was_space = false;
  size_t i = 0;
  while (i < t.size()) {
    const text::DecodedRune r = text::DecodeRune(t.substr(i));
    const size_t at = i;
    i += r.size;
    // A size of 1 marks a broken byte. A real U+FFFD in the text decodes to the same rune but
    // takes three bytes, so it is kept.
    if (r.rune == text::kRuneError && r.size == 1) continue;
    if (r.rune == '\t' || r.rune == '\n' || r.rune == '\r' || r.rune == ' ') {
      // The output can still be empty here although the input was trimmed: in "\xff b" the broken
      // byte is dropped and the space comes first.
      if (out.empty() || last_was_space) continue;
      out += ' ';
      last_was_space = true;
      // A space counts towards the limit too. If it is the last one allowed, the loop ends without
      // an ellipsis and the final trim removes it, so "abc def" with limit 4 gives "abc".
      if (++count >= limit) break;
      continue;
    }
    out.append(t.substr(at, r.size));
    last_was_space = false;
    if (++count >= limit) {
      // The mark is added when input is left over: with limit 3, "abcdef" becomes "abc" plus the
      // ellipsis, and "abc" stays as it is.
      if (i < t.size()) out += "\u2026";
      break;
    }
  }
  return std::string(text::TrimSpace(out));
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    const std::string_view trimmed = text::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// The Windows rules apply everywhere: a stem must make a valid file name on
// every system that may open the same inbox.
bool validBlobStem(std::string_view s) {
  // The limit counts bytes, not characters. With ".json" and a numeric quarantine suffix added,
  // the name still fits the 255 bytes that common file systems allow. Comparing with the trimmed
  // text refuses blanks at either end.
  if (s.empty() || s.size() > 200 || text::TrimSpace(s) != s) return false;
  if (s == "." || s == "..") return false;
  for (char c : s) {
    // Separators would let the name leave the blobs folder, a zero byte would cut the path short
    // in system calls, and a colon has a special meaning in Windows paths.
    if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
  }
  return !IsReservedWindowsName(s);
}

bool validIdempotencyKey(std::string_view s) {
  return !s.empty() && s.size() <= 1024 && text::TrimSpace(s) == s && s.find('\0') == std::string_view::npos;
}

// Upper-case digits are refused because checksums are compared as text with the lower-case output
// of sha256Hex.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The file name of an item's blob, without ".json". Items without a blob name use their id, so
// code that looks for a blob must go through here and not read BlobName directly.
std::string itemStem(const InboxItemMeta& item) {
  const std::string_view b = text::TrimSpace(item.BlobName);
  return b.empty() ? item.ID : std::string(b);
}

// Running items and steer items that were accepted or consumed are not pending.
bool isPendingState(std::string_view s) { return s == StateQueued || s == StateBlocked || s == StateUncertain; }

Result<> validatePrivateDir(const std::string& path) {
  // Lstat looks at the path itself, so a symlink is refused even when it leads to a proper folder.
  QM_ASSIGN_OR_RETURN(osdir::Kind kind, osdir::Lstat(path));
  if (kind != osdir::Kind::Dir) return Failf("refusing non-directory or symlink");
  return Ok();
}

Result<> ensurePrivateDir(const std::string& path) {
  // The check follows the creation, so whatever stands at the path by then has to be a real
  // folder.
  QM_TRY(osdir::MkdirAllDurable(path));
  return validatePrivateDir(path);
}

Result<std::string> readRegularFile(const std::string& path, int64_t max_bytes) {
  return osdir::ReadRegularFile(path, max_bytes);
}

// Receipts.

void manifest::rememberReceipt(const std::vector<std::string>& keys, std::string_view item_id,
                               std::string_view disposition, Time completed_at) {
  // Leaves one receipt per non-blank key, replacing an earlier receipt for the same key.
  for (const std::string& key : keys) {
    if (text::TrimSpace(key).empty()) continue;
    std::string hash;
    // The hash is copied from IdempotencyHashes, so this must run before a caller drops the key
    // from that map. A receipt without a hash is refused by validateManifest, and the commit would
    // fail.
    if (auto it = IdempotencyHashes.find(key); it != IdempotencyHashes.end()) hash = it->second;
    Receipts[key] = idempotencyReceipt{std::string(item_id), hash, std::string(disposition), completed_at};
  }
  // The completion time serves as the current time, so the receipts just added have age zero and
  // do not expire in this pass.
  pruneReceipts(completed_at);
}

// Expiry by age comes first, so that stale receipts do not use up places under the count limit.
void manifest::pruneReceipts(Time now) {
  for (auto it = Receipts.begin(); it != Receipts.end();) {
    const Time t = it->second.CompletedAt;
    // A receipt exactly kReceiptTTL old stays and one a nanosecond older goes. A zero time has no
    // usable age and counts as expired.
    if (text::IsZeroTime(t) || now - t > kReceiptTTL) {
      it = Receipts.erase(it);
    } else {
      ++it;
    }
  }
  while (Receipts.size() > kMaxReceipts) {
    auto oldest = Receipts.begin();
    for (auto it = Receipts.begin(); it != Receipts.end(); ++it) {
      // The strict comparison keeps the first of several equally old receipts as the one to
      // remove.
      if (it->second.CompletedAt < oldest->second.CompletedAt) oldest = it;
    }
    Receipts.erase(oldest);
  }
}

manifest emptyManifest(std::string run_id) {
  manifest m;
  m.RunID = std::move(run_id);
  m.UpdatedAt = nowUTC();
  return m;
}

Time nowUTC() { return inboxNow(); }

// Returns the first broken rule, or an empty Error if the manifest is valid. With allow_newer the
// item paths, ids, sizes and checksums are still checked, but intents, states, keys and receipts
// are not, since a newer schema may use values unknown here.
Error validateManifest(const manifest* m, bool allow_newer) {
  if (m == nullptr) return Error::New("nil manifest");
  if (m->SchemaVersion < 0 || m->Revision < 0) return Error::New("invalid manifest version or revision");
  std::set<std::string> ids;
  for (const InboxItemMeta& item : m->Items) {
    // Both names can end up in a file path, so the id is checked even when a blob name replaces
    // it.
    if (!validBlobStem(item.ID) || !validBlobStem(itemStem(item))) return Error::New("invalid inbox item path");
    // The set catches duplicates here and later tells whether an idempotency key points to an
    // existing item.
    if (!ids.insert(item.ID).second) return Error::New("duplicate inbox item id");
    if (item.ByteSize < 0) return Error::New("negative inbox item size");
    if (!allow_newer) {
      const bool intent_ok = item.Intent == IntentFollowup || item.Intent == IntentSteer;
      const bool state_ok = isPendingState(item.State) || item.State == StateRunning ||
                            item.State == StateSteerAccepted || item.State == StateSteerConsumed;
      if (!intent_ok || !state_ok) return Error::New("invalid inbox item intent or state");
    }
    if (!item.Checksum.empty() && !isLowerHex64(item.Checksum)) return Error::New("invalid inbox item checksum");
  }
  if (allow_newer) return Error();
  for (const auto& [key, target] : m->Idempotency) {
    if (!validIdempotencyKey(key)) return Error::New("invalid idempotency key");
    if (!ids.contains(target)) return Error::New("idempotency key references missing item");
    auto h = m->IdempotencyHashes.find(key);
    // An absent hash and an empty one are treated alike: accepted up to schema version 1, an error
    // from version 2 on.
    const std::string hash = h == m->IdempotencyHashes.end() ? "" : h->second;
    if (!hash.empty() && !isLowerHex64(hash)) return Error::New("invalid idempotency request hash");
    if (hash.empty() && m->SchemaVersion > 1) return Error::New("missing idempotency request hash");
  }
  for (const auto& [key, r] : m->Receipts) {
    // Unlike a key in Idempotency, a receipt may name an item that is no longer listed, because it
    // outlives the item.
    if (!validIdempotencyKey(key) || !validBlobStem(r.ItemID) || !isLowerHex64(r.RequestHash))
      return Error::New("invalid idempotency receipt");
  }
  return Error();
}

// Blobs and the manifest.

Result<std::string> Store::State::blobPath(std::string_view stem) const {
  if (!validBlobStem(stem)) return Failf("sessioninbox: invalid blob name");
  // A valid stem has no separator, so the path stays one element below blobs.
  return blobsDir() + "/" + std::string(stem) + ".json";
}

Result<> Store::State::writeBlobLocked(std::string_view stem, std::string_view bytes) {
  QM_TRY(ensurePrivateDir(dir));
  if (auto r = ensurePrivateDir(blobsDir()); !r) return Fail(Wrap(r.error(), "sessioninbox: blobs dir"));
  QM_ASSIGN_OR_RETURN(std::string path, blobPath(stem));
  // A new blob is published under its name only if the name is free, so a
  // repeated id can never replace another item's body.
  auto write = [&]() -> Result<> {
    namespace osfile = fileutil::osfile;
    // The temporary file sits in the blobs folder because a hard link cannot cross file systems.
    // Its name does not end in ".json", so a leftover is never salvaged as an item, and the orphan
    // sweep moves it to quarantine.
    QM_ASSIGN_OR_RETURN(osfile::File f, osfile::CreateTemp(blobsDir(), ".atomic-", ".tmp"));
    const std::string tmp = f.Path();
    auto fail = [&](Error e) -> Result<> {
      (void)f.Close();
      (void)osfile::Remove(tmp);
      return Fail(std::move(e));
    };
    if (auto r = f.WriteAll(bytes); !r) return fail(r.error());
    if (auto r = f.Chmod(0600); !r) return fail(r.error());
    // The bytes must reach the disk before the final name appears; otherwise a crash could leave a
    // blob with a missing or partial body.
    if (auto r = f.Sync(); !r) return fail(r.error());
    if (auto r = f.Close(); !r) return fail(r.error());
    writeStep("blob-temp-synced");
    // Linking fails when the name is taken, whereas a rename would replace the existing file. Once
    // linked, the temporary name can go and the data stays under the final one.
    auto linked = osfile::Link(tmp, path);
    (void)osfile::Remove(tmp);
    if (!linked) return Fail(Wrap(linked.error(), "publish new file {}", path));
    writeStep("blob-linked");
    (void)osfile::SyncDir(blobsDir());
    writeStep("blobs-dir-synced");
    return Ok();
  };
  if (auto r = write(); !r) return Fail(Wrap(r.error(), "sessioninbox: write blob"));
  return Ok();
}

Result<PromptEnvelope> Store::State::readBlobLocked(std::string_view stem, std::string_view checksum) const {
  if (auto r = validatePrivateDir(blobsDir()); !r) return Fail(Wrap(r.error(), "sessioninbox: blobs dir"));
  QM_ASSIGN_OR_RETURN(std::string path, blobPath(stem));
  // A file larger than MaxItemBytes is refused, so lowering that limit also makes larger stored
  // bodies unreadable.
  auto bytes = readRegularFile(path, limits.MaxItemBytes);
  if (!bytes) return Fail(Wrap(bytes.error(), "sessioninbox: read blob"));
  // The checksum covers the stored bytes and is compared before decoding. An item without a
  // checksum skips this step.
  if (!checksum.empty() && sha256Hex(*bytes) != checksum) return Failf("sessioninbox: blob checksum mismatch");
  auto env = decodeEnvelope(*bytes);
  if (!env) return Fail(Wrap(env.error(), "sessioninbox: decode blob"));
  return env;
}

// Removal is best effort and reports nothing. A blob that stays behind is picked up by
// gcOrphansLocked once no item refers to it.
void Store::State::removeBlobLocked(std::string_view stem) {
  if (!validatePrivateDir(blobsDir())) return;
  auto path = blobPath(stem);
  if (!path) return;
  (void)fileutil::osfile::Remove(*path);
  writeStep("blob-removed");
}

Result<> Store::State::commitManifestLocked(manifest m) {
  // Checked before anything is written, so an invalid manifest never replaces the file on disk.
  if (Error e = validateManifest(&m, false)) return Fail(Wrap(e, "sessioninbox: invalid manifest"));
  if (auto r = ensurePrivateDir(dir); !r) return Fail(Wrap(r.error(), "sessioninbox: mkdir"));
  m.SchemaVersion = kSchemaVersion;
  m.RunID = runID;
  // The revision counts up from the one passed in, so callers must start from a copy of the
  // current manifest: revision 4 is stored as 5.
  m.Revision += 1;
  m.UpdatedAt = nowUTC();
  QM_ASSIGN_OR_RETURN(std::string bytes, encodeManifest(m));
  writeStep("manifest-encoded");
  if (auto r = fileutil::AtomicWriteFileStrict(dir + "/manifest.json", bytes, 0600); !r)
    return Fail(Wrap(r.error(), "sessioninbox: write manifest"));
  (void)fileutil::osfile::SyncDir(dir);
  writeStep("manifest-committed");
  // The state in memory changes last. If an earlier step fails, man still holds the previous
  // manifest.
  man = std::move(m);
  return Ok();
}

// Quarantine, the orphan sweep and salvage.

Result<> Store::State::quarantineFileLocked(const std::string& path, std::string_view reason) {
  QM_TRY(ensurePrivateDir(quarantineDir()));
  // The file is moved, not deleted, so its content can still be inspected. A broken manifest ends
  // up as "manifest.json.manifest-corrupt." followed by the time.
  return osdir::Rename(path, quarantineDir() + "/" + BaseName(path) + "." + std::string(reason) + "." + NanosNow());
}

Result<> Store::State::quarantineUnknownLocked(const std::string& path) {
  QM_TRY(ensurePrivateDir(quarantineDir()));
  return osdir::Rename(path, quarantineDir() + "/" + BaseName(path) + "." + NanosNow());
}

// Moves blobs that no item refers to into quarantine, judging by name without reading them. It
// relies on man being the loaded manifest: with an empty one, every ".json" file here would count
// as an orphan.
void Store::State::gcOrphansLocked() {
  if (!validatePrivateDir(blobsDir())) return;
  auto entries = osdir::ReadDir(blobsDir());
  if (!entries) return;
  std::set<std::string> referenced;
  for (const InboxItemMeta& item : man.Items) referenced.insert(itemStem(item));
  for (const osdir::Entry& e : *entries) {
    // Folders stay where they are. Symlinks are not skipped, and the rename moves the link itself,
    // not its target.
    if (e.kind == osdir::Kind::Dir) continue;
    const std::string path = blobsDir() + "/" + e.name;
    if (e.name.ends_with(".json")) {
      if (referenced.contains(e.name.substr(0, e.name.size() - 5))) continue;
      (void)ensurePrivateDir(quarantineDir());
      (void)osdir::Rename(path, quarantineDir() + "/" + e.name + "." + NanosNow());
    } else {
      (void)quarantineUnknownLocked(path);
    }
  }
}

// Rebuilds item records from the blobs alone when the manifest cannot be used. It changes nothing
// on disk; the caller has to commit the returned items.
std::vector<InboxItemMeta> Store::State::salvageOrphanBlobsLocked() {
  std::vector<InboxItemMeta> out;
  if (!validatePrivateDir(blobsDir())) return out;
  auto entries = osdir::ReadDir(blobsDir());
  if (!entries) return out;
  const Time now = nowUTC();
  for (const osdir::Entry& e : *entries) {
    if (e.kind == osdir::Kind::Dir || e.kind == osdir::Kind::Symlink || !e.name.ends_with(".json")) continue;
    const std::string stem = e.name.substr(0, e.name.size() - 5);
    // The stem becomes the item id, and one invalid id would make validateManifest refuse the
    // whole recovered manifest.
    if (!validBlobStem(stem)) continue;
    auto bytes = readRegularFile(blobsDir() + "/" + e.name, limits.MaxItemBytes);
    // A blob that cannot be read or decoded is passed over and stays in the folder, so one bad
    // file does not stop the recovery of the others.
    if (!bytes) continue;
    auto env = decodeEnvelope(*bytes);
    if (!env) continue;
    InboxItemMeta item;
    item.ID = stem;
    item.BlobName = stem;
    item.Intent = IntentFollowup;
    // The lost manifest held the record of whether the item had already run, so it returns as
    // uncertain, not as queued.
    item.State = StateUncertain;
    item.CreatedAt = now;
    item.UpdatedAt = now;
    item.Preview = PreviewText(firstNonEmpty({env->DisplayText, env->SubmitText, env->RawText}), kItemPreviewLimit);
    if (item.Preview.empty()) item.Preview = "(salvaged body)";
    item.ByteSize = static_cast<int64_t>(bytes->size());
    // Computed from the bytes just read, so it detects changes from now on but says nothing about
    // earlier damage.
    item.Checksum = sha256Hex(*bytes);
    item.BlockReason = "salvaged after corrupt manifest";
    item.RunID = runID;
    out.push_back(std::move(item));
  }
  return out;
}

Result<> RemoveDir(std::string_view session_path) {
  const std::string dir = store::SessionInboxDir(session_path);
  // A session path that yields no folder leaves nothing to remove and counts as success.
  if (dir.empty()) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(platform::NewOSError("unlinkat", dir, ec.value()));
  return Ok();
}

// Seams.

void writeStep(std::string_view step) {
  WriteStepFunc f;
  {
    std::lock_guard lock(steps_mu);
    // The hook is copied under the lock and called after its release. A hook that installs another
    // ScopedWriteSteps would otherwise block on the same mutex.
    f = steps_seam;
  }
  if (f) f(step);
}

ScopedWriteSteps::ScopedWriteSteps(WriteStepFunc f) {
  std::lock_guard lock(steps_mu);
  // The earlier hook is kept and put back by the destructor, so scopes can nest as long as they
  // end in reverse order.
  prev_ = std::exchange(steps_seam, std::move(f));
}

ScopedWriteSteps::~ScopedWriteSteps() {
  std::lock_guard lock(steps_mu);
  steps_seam = std::move(prev_);
}

Duration lockDeadline() { return Duration(lock_deadline_ns.load()); }

// prev_ is initialised before the body runs, so it holds the old deadline and not the new one.
ScopedLockDeadline::ScopedLockDeadline(Duration d) : prev_(lockDeadline()) { lock_deadline_ns.store(d.count()); }
ScopedLockDeadline::~ScopedLockDeadline() { lock_deadline_ns.store(prev_.count()); }

}  // namespace qm::sessioninbox
