// The credentials file: .env in the home root, the one place where provider
// keys, bot secrets, SSH passphrases and tokens are kept. Edits keep every
// other line (comments, blank lines, malformed lines) as it was, leave a
// tombstone for a removed key, and run under the credential edit lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/edit_lock.h"

namespace qm::config {

// Letters or "_" first, then letters, digits and "_" (ASCII), after trimming.
bool IsValidCredentialKey(std::string_view key);

// Writes key=value; the key is trimmed, the value is not.
Result<std::string> SetCredential(std::string_view key, std::string_view value);

struct ConditionalWrite {
  std::string path;
  bool written = false;
};
// Writes only when the file's revision (under the lock) equals expected; an
// empty expected revision never writes.
Result<ConditionalWrite> SetCredentialIfRevision(std::string_view key, std::string_view value,
                                                 std::string_view expected);

// Writes every valid assignment found in lines of .env syntax.
Result<std::string> StoreCredentialLines(const std::vector<std::string>& lines);

// Writes key=value for a workspace's provider on host (its base_url's host)
// and records that binding; only keys so bound reach a workspace's provider.
Result<std::string> SetProjectProviderCredential(std::string_view key, std::string_view value, std::string_view host);
// Whether the file binds the key to the host (compared lower-cased).
bool credentialBoundToHost(std::string_view key, std::string_view host);

// Removes the key (and its host bindings), leaves a tombstone and unsets the
// variable.
Result<> RemoveCredential(std::string_view key);

// Whether the file assigns the key a value that is not blank.
bool CredentialStored(std::string_view key);

// "unavailable", "missing", "unreadable" or "sha256:<hex of the raw bytes>".
std::string CredentialStoreRevision();

// The process-wide credential mutex, then the edit lock of the file (5 s).
Result<EditRelease> LockUserCredentialEdits();

std::map<std::string, std::string> parseCredentialLines(const std::vector<std::string>& lines);
Result<std::string> storeCredentialAssignmentsLocked(const std::map<std::string, std::string>& assignments);
Result<bool> storeCredentialIfAbsentAndNotCleared(std::string_view key, std::string_view value);
bool credentialCurrentStoreHasKey(std::string_view key);
bool credentialCurrentStoreClearedKey(std::string_view key);

// The written form of one assignment.
std::string formatCredentialLine(std::string_view key, std::string_view value);

Result<> storeCredentialsInFile(std::string_view path, const std::map<std::string, std::string>& assignments);
Result<> removeCredentialFromFile(std::string_view path, std::string_view key);
Result<std::vector<std::string>> readCredentialFileLines(std::string_view path);
Result<> writeCredentialFileLines(std::string_view path, const std::vector<std::string>& lines);
// Replaces the file with the text: created 0600, synced, then renamed over it.
Result<> writeCredentialFileText(std::string_view path, std::string_view content);
std::optional<std::string> credentialLineKey(std::string_view line);
std::optional<std::string> credentialClearedLineKey(std::string_view line);
bool envFileHasValue(std::string_view path, std::string_view key);
bool envFileHasClearedKey(std::string_view path, std::string_view key);

// "file", "keyring" or "auto": QUILLMOT_CREDENTIALS_STORE, else the user file.
std::string credentialsStoreMode();
std::string normalizeCredentialsStore(std::string_view mode);

// One-way import of legacy credentials from the system credential store.
struct legacyKeyringOutcome {
  std::string Status;  // "found", "absent", "timeout" or "error"
  std::string Value;   // always empty in batch results
};
using LegacyKeyringProbe = std::function<legacyKeyringOutcome(const Context& ctx, std::string_view key)>;
// The probe in force; this platform keeps no such store, so it answers "absent".
legacyKeyringOutcome legacyKeyringProbe(const Context& ctx, std::string_view key);
class ScopedLegacyKeyringProbe {
 public:
  explicit ScopedLegacyKeyringProbe(LegacyKeyringProbe probe);
  ~ScopedLegacyKeyringProbe();
  ScopedLegacyKeyringProbe(const ScopedLegacyKeyringProbe&) = delete;
  ScopedLegacyKeyringProbe& operator=(const ScopedLegacyKeyringProbe&) = delete;

 private:
  LegacyKeyringProbe prev_;
};
std::map<std::string, legacyKeyringOutcome> lookupLegacyKeyringBatch(const std::vector<std::string>& keys,
                                                                     Duration limit);

}  // namespace qm::config
