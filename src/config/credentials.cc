/*
 * Edits the credentials file as text: ScanDotEnv cuts it into items, an edit copies, replaces or
 * drops whole items, and the result is checked by reading it back before it replaces the file.
 * Public setters validate their input, take the edit lock through WithLock and then call functions
 * that take no lock themselves, such as storeCredentialAssignmentsLocked. That one writes the file
 * first and then brings the process environment, the source register and the secrets module in
 * line with it. Reads such as CredentialStored go to the file each time and take no lock.
 */
#include "config/credentials.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "config/credential_source.h"
#include "config/decode.h"
#include "config/dotenv.h"
#include "config/gate.h"
#include "config/layout.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "path/path.h"
#include "platform/env.h"
#include "platform/host.h"
#include "secrets/secrets.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

constexpr std::string_view kTombstonePrefix = "# quillmot-cleared ";
// "# quillmot-project-key KEY HOST": the user stored KEY for a workspace's
// provider on HOST; a workspace may use no other key of the file.
constexpr std::string_view kProjectKeyPrefix = "# quillmot-project-key ";

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The in-process half of the edit lock: it orders threads, while the lock on the file orders
// processes.
Gate& CredentialGate() {
  static Gate g;
  return g;
}

// Returns the trimmed key, and callers must go on with that one: " K " is stored as "K".
Result<std::string> Validate(std::string_view rawKey, std::string_view value) {
  const std::string key(text::TrimSpace(rawKey));
  if (!IsValidCredentialKey(key)) return Failf("invalid credential key {}", text::Q(key));
  if (HasLineBreak(value)) return Failf("credential value for {} contains a newline", key);
  return key;
}

// Runs fn under the credential edit lock.
template <class F>
auto WithLock(F&& fn) -> decltype(fn()) {
  // fn must return a Result, because a failure to lock is returned in the same type. It runs with
  // the lock held, so it calls the functions that do not lock.
  auto release = LockUserCredentialEdits();
  if (!release) return Fail(release.error());
  auto result = fn();
  (*release)();
  return result;
}

// Guards the function object in ProbeSeam, not the call of the probe.
std::mutex probe_mu;
LegacyKeyringProbe& ProbeSeam() {
  static LegacyKeyringProbe probe;
  return probe;
}

// A blank key is answered before the context is looked at, so it gives "absent" even after the
// deadline.
legacyKeyringOutcome HostLegacyKeyringProbe(const Context& ctx, std::string_view key) {
  if (text::TrimSpace(key).empty()) return {"absent", ""};
  if (ctx.Done()) return {"timeout", ""};
  // Only the Windows build has the old credential store to read.
  return {"absent", ""};
}

}  // namespace

bool IsValidCredentialKey(std::string_view raw) {
  const std::string_view key = text::TrimSpace(raw);
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    // Plain byte ranges keep this independent of the locale: the bytes of a UTF-8 "Ä" fall outside
    // them. A digit passes from the second byte on, so "A1" is valid and "1A" is not.
    const char c = key[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (digit && i > 0))) return false;
  }
  return true;
}

std::string formatCredentialLine(std::string_view key, std::string_view value) {
  // The characters that force quotes differ from those escaped inside them. "$", "!" and "`" do
  // not force quotes, so cost$5 is written bare, but x"$y needs quotes for its '"' and then
  // becomes "x\"\$y".
  const bool quote = !value.empty() && value.find_first_of(" \t\r\n#'\"\\") != std::string_view::npos;
  std::string out(key);
  out += '=';
  if (!quote) {
    out += value;
    return out;
  }
  out += '"';
  for (char c : value) {
    switch (c) {
      case '\\':
      case '"':
      case '!':
      case '$':
      case '`':
        out += '\\';
        out += c;
        break;
      // Written as two characters, a line break cannot split the assignment over two lines of the
      // file.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> credentialLineKey(std::string_view line) {
  std::string_view l = text::TrimSpace(line);
  // The test covers the seven characters of "export " and the rest is trimmed later: "export  K=v"
  // leaves " K=v" and yields "K".
  if (l.size() > 6 && l.starts_with("export ")) l.remove_prefix(7);
  if (l.empty() || l.front() == '#') return std::nullopt;
  const size_t eq = l.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string key(text::TrimSpace(l.substr(0, eq)));
  if (!IsValidCredentialKey(key)) return std::nullopt;
  return key;
}

std::optional<std::string> credentialClearedLineKey(std::string_view line) {
  const std::string_view l = text::TrimSpace(line);
  // The prefix is 19 characters with its final space. Trimming a marker without a key takes that
  // space away and leaves 18, so it is refused here.
  if (l.size() <= 18 || !l.starts_with(kTombstonePrefix)) return std::nullopt;
  const std::string key(text::TrimSpace(l.substr(kTombstonePrefix.size())));
  if (!IsValidCredentialKey(key)) return std::nullopt;
  return key;
}

// Parses each line by itself, so one bad line costs only its own assignment and a value cannot
// continue on the next line. For a repeated key the last one wins: B=3 and then B=5 gives 5.
std::map<std::string, std::string> parseCredentialLines(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const std::string& line : lines) {
    // A line that still carries its "\r" is dropped too.
    if (HasLineBreak(line)) continue;
    auto parsed = ParseDotEnv(line);
    if (!parsed) continue;
    for (const auto& [k, v] : *parsed) {
      const std::string key(text::TrimSpace(k));
      if (!IsValidCredentialKey(key) || HasLineBreak(v)) continue;
      out[key] = v;
    }
  }
  return out;
}

// Line feeds at the end are dropped, and writeCredentialFileLines puts one back: "a\n\n" is read
// as the single line "a" and written as "a\n". A missing file gives no lines rather than an error.
Result<std::vector<std::string>> readCredentialFileLines(std::string_view p) {
  auto text = fileutil::encoding::ReadFileUTF8(std::string(p));
  if (!text) {
    if (fileutil::osfile::IsNotExist(text.error())) return std::vector<std::string>{};
    return Fail(text.error());
  }
  std::string_view t = *text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  std::vector<std::string> lines;
  if (t.empty()) return lines;
  for (std::string_view l : text::Split(t, "\n")) lines.emplace_back(l);
  return lines;
}

Result<> writeCredentialFileLines(std::string_view p, const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& l : lines) {
    content += l;
    content += '\n';
  }
  return writeCredentialFileText(p, content);
}

Result<> writeCredentialFileText(std::string_view p, std::string_view content) {
  if (text::TrimSpace(p).empty()) return Failf("credentials store unavailable");
  const path::PathStyle style = platform::HostPathStyle();
  const std::string dir = path::Dir(p, style);
  // A bare file name has the directory ".", which needs no creating.
  if (dir != ".") QM_TRY(fileutil::osfile::MkdirAll(dir, 0700));
  // The temporary file is created 0600 before any secret is written to it and
  // reaches the disk before it replaces the old file.
  QM_ASSIGN_OR_RETURN(fileutil::osfile::File tmp, fileutil::osfile::CreateTemp(dir, "credentials.", ".tmp"));
  const std::string tmpPath = tmp.Path();
  // The order matters: the mode is set before the content goes in, and the content is synced and
  // the file closed before it takes the place of the old one. The first failing step ends the
  // sequence, so a partly written file never gets as far as ReplaceFile.
  auto step = [&]() -> Result<> {
    QM_TRY(tmp.Chmod(0600));
    QM_TRY(tmp.WriteAll(content));
    QM_TRY(tmp.Sync());
    QM_TRY(tmp.Close());
    return fileutil::ReplaceFile(tmpPath, std::string(p));
  };
  // The temporary file may already hold secrets, so it is removed when a step fails. Errors of
  // this cleanup are dropped in favour of the one that caused it.
  if (auto r = step(); !r) {
    (void)tmp.Close();
    (void)fileutil::osfile::Remove(tmpPath);
    return r;
  }
  return Ok();
}

namespace {

// The credentials file's text; empty when it does not exist.
Result<std::string> readCredentialText(std::string_view p) {
  auto text = fileutil::encoding::ReadFileUTF8(std::string(p));
  if (!text) {
    if (fileutil::osfile::IsNotExist(text.error())) return std::string();
    return Fail(text.error());
  }
  return std::move(*text);
}

// item's offsets are half-open and count in the text that was scanned, so pass that same text. The
// piece includes its line ending, which lets an edit copy an item byte for byte. The view lives no
// longer than text.
std::string_view itemText(std::string_view text, const DotEnvItem& item) {
  return text.substr(item.begin, item.end - item.begin);
}

// An item with a key is an assignment. Ruling it out first keeps a comment-like line inside a
// quoted multi-line value from passing as a tombstone.
std::optional<std::string> tombstoneKey(std::string_view text, const DotEnvItem& item) {
  if (item.key) return std::nullopt;
  return credentialClearedLineKey(itemText(text, item));
}

// The key and host of a project-key line.
std::optional<std::pair<std::string, std::string>> projectKeyLine(std::string_view text, const DotEnvItem& item) {
  if (item.key) return std::nullopt;
  const std::string_view l = text::TrimSpace(itemText(text, item));
  if (!l.starts_with(kProjectKeyPrefix)) return std::nullopt;
  const auto parts = text::Fields(l.substr(kProjectKeyPrefix.size()));
  // Exactly two fields are accepted, key and host. The host is lower-cased to suit the comparison
  // in credentialBoundToHost, while the key keeps its case.
  if (parts.size() != 2 || !IsValidCredentialKey(parts[0])) return std::nullopt;
  return std::pair(std::string(parts[0]), text::ToLower(parts[1]));
}

void appendLine(std::string& out, std::string_view line) {
  // Ends an unfinished last line first: appending "B=2" to "A=1" gives "A=1\nB=2\n", not
  // "A=1B=2\n".
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += line;
  out += '\n';
}

// The edited text is written only when it reads back as intended: each key
// of want holds its value (nullopt: is not assigned), and a file that read
// before still reads.
Result<> writeCheckedCredentialText(std::string_view p, std::string_view before, const std::string& after,
                                    const std::map<std::string, std::optional<std::string>>& want) {
  auto parsed = ParseDotEnv(after);
  // A file that did not parse before the edit may still be edited; the edit is refused only if it
  // is what breaks the parsing.
  if (!parsed && ParseDotEnv(before)) {
    return Failf("credentials file {} would not read back after the edit ({}); left unchanged", text::Q(p),
                 parsed.error());
  }
  std::map<std::string, std::string> got;
  // Values are taken from the scan, which serves even when neither text parses. A later assignment
  // overwrites an earlier one, so the last value of a repeated key is compared.
  for (const DotEnvItem& item : ScanDotEnv(after)) {
    if (item.key) got[std::string(text::TrimSpace(*item.key))] = item.value;
  }
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    const std::optional<std::string> have = it == got.end() ? std::nullopt : std::optional(it->second);
    // A key that is not assigned differs from one with an empty value: a removed key must be
    // missing from got, while K= must give "".
    if (have != value) {
      return Failf("credentials file {} would not read back {} after the edit; left unchanged", text::Q(p), key);
    }
  }
  return writeCredentialFileText(p, after);
}

}  // namespace

Result<> storeCredentialsInFile(std::string_view p, const std::map<std::string, std::string>& assignments) {
  if (text::TrimSpace(p).empty()) return Failf("credentials store unavailable");
  QM_ASSIGN_OR_RETURN(std::string before, readCredentialText(p));
  std::string out;
  std::set<std::string> written;
  for (const DotEnvItem& item : ScanDotEnv(before)) {
    const std::string_view raw = itemText(before, item);
    // Storing a key lifts its earlier removal, so its tombstones are left out of the new text.
    if (auto cleared = tombstoneKey(before, item); cleared && assignments.contains(*cleared)) continue;
    if (item.key) {
      const std::string key(text::TrimSpace(*item.key));
      // Each assignment of the key is rewritten where it stands, so duplicates end up with the
      // same value. The whole item is replaced, which also drops an "export " in front and a
      // comment behind the value.
      if (auto it = assignments.find(key); it != assignments.end() && IsValidCredentialKey(key)) {
        out += formatCredentialLine(it->first, it->second);
        // Keeps the line ending this item had. An item at the end of the file without one gets
        // "\n".
        out += raw.ends_with("\r\n") ? "\r\n" : "\n";
        written.insert(key);
        continue;
      }
    }
    out += raw;
  }
  // Keys not met in the file go to its end.
  for (const auto& [k, v] : assignments) {  // std::map: ascending byte order
    if (!written.contains(k)) appendLine(out, formatCredentialLine(k, v));
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  std::map<std::string, std::optional<std::string>> want(assignments.begin(), assignments.end());
  return writeCheckedCredentialText(p, before, out, want);
}

// key must be trimmed already, since it is compared byte for byte. Old tombstones of the key go
// together with its assignments and host bindings, so repeated removals leave one tombstone. A
// missing file counts as empty and ends up holding just that line.
Result<> removeCredentialFromFile(std::string_view p, std::string_view key) {
  QM_ASSIGN_OR_RETURN(std::string before, readCredentialText(p));
  std::string out;
  for (const DotEnvItem& item : ScanDotEnv(before)) {
    if (item.key && text::TrimSpace(*item.key) == key) continue;
    if (auto k = tombstoneKey(before, item); k && *k == key) continue;
    if (auto m = projectKeyLine(before, item); m && m->first == key) continue;
    out += itemText(before, item);
  }
  appendLine(out, std::string(kTombstonePrefix) + std::string(key));
  return writeCheckedCredentialText(p, before, out, {{std::string(key), std::nullopt}});
}

bool credentialBoundToHost(std::string_view key, std::string_view host) {
  const std::string p = UserCredentialsPath();
  if (p.empty() || text::TrimSpace(host).empty()) return false;
  auto text = readCredentialText(p);
  // A file that cannot be read binds nothing, so the answer is no rather than an error.
  if (!text) return false;
  const std::string h = text::ToLower(text::TrimSpace(host));
  for (const DotEnvItem& item : ScanDotEnv(*text)) {
    if (auto m = projectKeyLine(*text, item); m && m->first == key && m->second == h) return true;
  }
  return false;
}

Result<std::string> SetProjectProviderCredential(std::string_view rawKey, std::string_view value,
                                                 std::string_view rawHost) {
  QM_ASSIGN_OR_RETURN(std::string key, Validate(rawKey, value));
  const std::string host = text::ToLower(text::TrimSpace(rawHost));
  // The host must be one word, because projectKeyLine splits the line at white space. This refuses
  // an empty host as well as "two hosts".
  if (text::Fields(host).size() != 1) {
    return Failf("invalid provider host {} for credential {}", text::Q(rawHost), key);
  }
  return WithLock([&]() -> Result<std::string> {
    QM_ASSIGN_OR_RETURN(std::string p, storeCredentialAssignmentsLocked({{key, std::string(value)}}));
    // Storing again for the same host adds no second line. Bindings to other hosts stay, so a key
    // can be bound to several.
    if (credentialBoundToHost(key, host)) return p;
    QM_ASSIGN_OR_RETURN(std::string before, readCredentialText(p));
    // The binding is a second write on top of the stored value, so the file is read again first.
    // The check also confirms that the added comment line leaves the key's value as it was.
    std::string after = before;
    appendLine(after, std::string(kProjectKeyPrefix) + key + " " + host);
    QM_TRY(writeCheckedCredentialText(p, before, after, {{key, std::string(value)}}));
    return p;
  });
}

bool envFileHasValue(std::string_view p, std::string_view key) {
  auto v = envFileValue(p, key);
  // A value of nothing but white space counts as none.
  return v && !text::TrimSpace(*v).empty();
}

bool envFileHasClearedKey(std::string_view p, std::string_view key) {
  auto text = readCredentialText(p);
  // An unreadable file is reported as not cleared.
  if (!text) return false;
  for (const DotEnvItem& item : ScanDotEnv(*text)) {
    if (auto k = tombstoneKey(*text, item); k && *k == key) return true;
  }
  return false;
}

bool CredentialStored(std::string_view raw) {
  const std::string_view key = text::TrimSpace(raw);
  if (key.empty()) return false;
  const std::string p = UserCredentialsPath();
  return !p.empty() && envFileHasValue(p, key);
}

bool credentialCurrentStoreHasKey(std::string_view key) { return CredentialStored(key); }

bool credentialCurrentStoreClearedKey(std::string_view raw) {
  const std::string_view key = text::TrimSpace(raw);
  if (key.empty()) return false;
  const std::string p = UserCredentialsPath();
  return !p.empty() && envFileHasClearedKey(p, key);
}

// Hashes the raw bytes, not the decoded text, so a changed comment or encoding changes the
// revision too. The words for a file without content to hash can be compared like a hash:
// "missing" lets a caller write only if no file exists yet.
std::string CredentialStoreRevision() {
  const std::string p = UserCredentialsPath();
  if (p.empty()) return "unavailable";
  auto bytes = fileutil::osfile::ReadFile(p);
  if (!bytes) return fileutil::osfile::IsNotExist(bytes.error()) ? "missing" : "unreadable";
  return "sha256:" + hash::Sha256Hex(*bytes);
}

Result<EditRelease> LockUserCredentialEdits() {
  // The gate comes first, so threads of this process wait for one another here and do not use up
  // the time limit of the file lock.
  CredentialGate().Lock();
  const std::string p = UserCredentialsPath();
  if (p.empty()) {
    // No release function is handed out on a failure, so the gate is opened here.
    CredentialGate().Unlock();
    return Failf("credentials store unavailable");
  }
  auto lock = acquireConfigFileEditLockWithTimeout(p, kConfigEditLockTimeout);
  if (!lock) {
    CredentialGate().Unlock();
    return Fail(Wrap(lock.error(), "lock credential edits"));
  }
  // Releases in reverse order, the file lock and then the gate. Call it once, since each call
  // unlocks the gate.
  return EditRelease([held = *lock] {
    held();
    CredentialGate().Unlock();
  });
}

// The caller holds the edit lock. The file is written first, so a failed write leaves the
// environment untouched.
Result<std::string> storeCredentialAssignmentsLocked(const std::map<std::string, std::string>& assignments) {
  const std::string p = UserCredentialsPath();
  QM_TRY(storeCredentialsInFile(p, assignments));
  std::vector<std::string> names;
  for (const auto& [k, v] : assignments) {
    names.push_back(k);
    // By now the file holds the value, so a variable that cannot be set is no error; it just gets
    // no source entry.
    if (!platform::Setenv(k, v)) continue;
    // An empty value still sets the variable to "", but has no source to note.
    if (!v.empty()) recordCredentialSource(k, v, "credentials", p, kCredentialsLabel);
  }
  // Takes the whole list, including names whose value is empty or whose variable could not be set.
  secrets::RegisterCredentialEnvKeys(names);
  return p;
}

Result<std::string> StoreCredentialLines(const std::vector<std::string>& lines) {
  const auto assignments = parseCredentialLines(lines);
  // With nothing to store, neither the lock nor the file is touched.
  if (assignments.empty()) return UserCredentialsPath();
  return WithLock([&] { return storeCredentialAssignmentsLocked(assignments); });
}

Result<std::string> SetCredential(std::string_view rawKey, std::string_view value) {
  QM_ASSIGN_OR_RETURN(std::string key, Validate(rawKey, value));
  // The written line must read back as this one assignment, or nothing would be stored.
  const auto assignments = parseCredentialLines({formatCredentialLine(key, value)});
  if (assignments.size() != 1 || assignments.begin()->second != value) {
    return Failf("invalid credential assignment for {}", key);
  }
  return WithLock([&] { return storeCredentialAssignmentsLocked(assignments); });
}

Result<ConditionalWrite> SetCredentialIfRevision(std::string_view rawKey, std::string_view value,
                                                 std::string_view expected) {
  QM_ASSIGN_OR_RETURN(std::string key, Validate(rawKey, value));
  const auto assignments = parseCredentialLines({formatCredentialLine(key, value)});
  if (assignments.size() != 1 || assignments.begin()->second != value) {
    return Failf("invalid credential assignment for {}", key);
  }
  return WithLock([&]() -> Result<ConditionalWrite> {
    // Compared under the lock, so another editor that uses the lock cannot write between this
    // check and the store. A stale revision is a normal result with written false, not an error.
    if (expected.empty() || expected != CredentialStoreRevision()) {
      return ConditionalWrite{UserCredentialsPath(), false};
    }
    QM_ASSIGN_OR_RETURN(std::string p, storeCredentialAssignmentsLocked(assignments));
    return ConditionalWrite{p, true};
  });
}

Result<> RemoveCredential(std::string_view raw) {
  const std::string key(text::TrimSpace(raw));
  // An invalid key can never have been stored through the setters, so removing it succeeds without
  // taking the lock.
  if (!IsValidCredentialKey(key)) return Ok();
  return WithLock([&]() -> Result<> {
    // The variable is unset only after the file has been changed; if that fails, both keep the
    // value.
    QM_TRY(removeCredentialFromFile(UserCredentialsPath(), key));
    return platform::Unsetenv(key);
  });
}

// An invalid key gives false, while a line break in the value is an error.
Result<bool> storeCredentialIfAbsentAndNotCleared(std::string_view raw, std::string_view value) {
  const std::string key(text::TrimSpace(raw));
  if (!IsValidCredentialKey(key)) return false;
  if (HasLineBreak(value)) return Failf("credential value for {} contains a newline", key);
  return WithLock([&]() -> Result<bool> {
    // Both questions are asked under the lock that covers the write, so a key stored or removed
    // meanwhile is respected. An assignment with a blank value counts as absent and is replaced.
    if (credentialCurrentStoreHasKey(key) || credentialCurrentStoreClearedKey(key)) return false;
    QM_TRY(storeCredentialAssignmentsLocked({{key, std::string(value)}}));
    return true;
  });
}

std::string normalizeCredentialsStore(std::string_view mode) {
  const std::string m = text::ToLower(text::TrimSpace(mode));
  if (m == "file" || m == "keyring") return m;
  // Unknown words and a blank mode end up here too.
  return "auto";
}

std::string credentialsStoreMode() {
  const std::string env = platform::Getenv("QUILLMOT_CREDENTIALS_STORE");
  // A variable that is not blank settles the matter even if its word is unknown: "vault" gives
  // "auto" and the user file is not consulted.
  if (!text::TrimSpace(env).empty()) return normalizeCredentialsStore(env);
  schema::CredentialsStoreOnly only;
  if (const std::string p = userConfigLoadPath(); !p.empty()) {
    // A failed decode may have filled the field already, so it is cleared and the mode becomes
    // "auto".
    if (!decodeTOMLFile(p, schema::CredentialsStoreOnlyRecord(), &only, nullptr)) only.CredentialsStore.clear();
  }
  return normalizeCredentialsStore(only.CredentialsStore);
}

legacyKeyringOutcome legacyKeyringProbe(const Context& ctx, std::string_view key) {
  LegacyKeyringProbe probe;
  {
    std::lock_guard lock(probe_mu);
    // Copies the probe under the mutex and calls it after release, so a slow probe does not block
    // the installing or restoring of another.
    probe = ProbeSeam();
  }
  return probe ? probe(ctx, key) : HostLegacyKeyringProbe(ctx, key);
}

ScopedLegacyKeyringProbe::ScopedLegacyKeyringProbe(LegacyKeyringProbe probe) {
  std::lock_guard lock(probe_mu);
  // Keeps the previous probe for the destructor. Nested scopes must end in reverse order, or an
  // older probe is put back too early.
  prev_ = std::exchange(ProbeSeam(), std::move(probe));
}

ScopedLegacyKeyringProbe::~ScopedLegacyKeyringProbe() {
  std::lock_guard lock(probe_mu);
  ProbeSeam() = std::move(prev_);
}

std::map<std::string, legacyKeyringOutcome> lookupLegacyKeyringBatch(const std::vector<std::string>& keys,
                                                                     Duration limit) {
  // One limit covers the whole batch, one second when none is given. Keys reached after it has run
  // out are "timeout" without being probed.
  if (limit <= Duration::zero()) limit = std::chrono::seconds(1);
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  std::map<std::string, legacyKeyringOutcome> out;
  for (const std::string& key : keys) {
    std::string status;
    if (ctx.Done()) {
      status = "timeout";
    } else {
      const legacyKeyringOutcome got = legacyKeyringProbe(ctx, key);
      if (got.Status == "found") {
        if (text::TrimSpace(got.Value).empty()) {
          status = "absent";
        } else {
          // Tests whether the call failed, not whether it stored: a key that already has a value
          // or a tombstone returns false without error and still counts as "found".
          status = storeCredentialIfAbsentAndNotCleared(key, got.Value) ? "found" : "error";
        }
      } else if (got.Status == "absent" || got.Status == "error") {
        status = got.Status;
      } else {
        // A status outside the known words is treated like a timeout.
        status = "timeout";
      }
    }
    // The value is left out, so the secret goes to the file and not to the caller. A key listed
    // twice keeps its last status.
    out[key] = legacyKeyringOutcome{status, ""};
  }
  cancel();
  return out;
}

}  // namespace qm::config
