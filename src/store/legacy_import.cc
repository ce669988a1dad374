// The import of legacy session folders into the session folders, routed by
// workspace, made cheap on later runs by marker files.
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "store/identity.h"
#include "store/legacy.h"
#include "store/load.h"
#include "store/maintenance_internal.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/session.h"
#include "store/store_internal.h"
#include "text/strings.h"

namespace qm::store {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

namespace {

// Stands in when a caller passes a blank source marker, and is also written at the end of a
// complete run.
constexpr std::string_view kSourceMarkerDefault = ".legacy-imported";
constexpr std::string_view kJsonlMarkerDefault = ".legacy-imported.v3-jsonl";
// Two modification times count as the same when they differ by this much or less, so exactly two
// seconds still matches.
constexpr auto kFlatImportSlack = std::chrono::seconds(2);

// Where one session goes, under which title, and whether its metadata sidecar and sub-agent files
// go with it (carry).
struct destChoice {
  std::string dir;
  std::string title;
  bool carry = false;
};

// What the passes share. source and legacy_stems belong together: code that points the context at
// another folder must replace both, as migrateSubDirectory does. The resolver is borrowed from the
// caller and has to outlive the context.
struct importCtx {
  std::string source;
  std::string dest;
  const WorkspaceSessionResolver* resolver = nullptr;
  std::set<std::string> legacy_stems;

  // The workspace's session folder, asked only for an existing folder.
  std::string resolve(const std::string& workspace) const {
    // An empty answer means that no workspace was found. legacyRule and jsonlSessionDestDir then
    // keep the default destination, while rehomeStrandedSessions leaves the session alone.
    if (!resolver || !*resolver || text::TrimSpace(workspace).empty() || !dirExists(workspace)) return "";
    return (*resolver)(workspace);
  }
};

// The name must end with the suffix, since the subtraction would wrap around on a shorter name;
// callers test ends_with first. "a.events.jsonl" without ".events.jsonl" gives "a".
std::string stemOf(std::string_view name, std::string_view suffix) {
  return std::string(name.substr(0, name.size() - suffix.size()));
}

bool importPathExists(const std::string& path) {
  auto k = lstatKind(path);
  return k && *k != pathKind::absent;  // a target that cannot be examined counts as absent
}

// No value when the stat fails. Callers differ in how they take that: moveFlatImport gives up,
// while transcriptNotOlder lets the transcript win when the log has no time.
std::optional<Time> modTime(const std::string& path) {
  auto info = osfile::Stat(path);
  if (!info) return std::nullopt;
  return info->mod_time;
}

// Best effort: a time that cannot be read or set does not undo an import that has already
// succeeded.
void stampLike(const std::string& target, const std::string& source) {
  if (auto t = modTime(source)) (void)setModTime(target, *t);
}

// The names of sessions whose event log is in the legacy format. Native logs can carry the same
// suffix, so the content decides and not the name. A stem in this set claims its transcript too:
// with "b" in it, the transcript pass leaves "b.jsonl" to the event-log pass.
std::set<std::string> legacyEventLogStems(const std::string& folder, const std::vector<folderEntry>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) {
    if (!e.is_regular || !e.name.ends_with(".events.jsonl")) continue;
    if (isNativeSessionEventLog(joinFolder(folder, e.name))) continue;
    out.insert(stemOf(e.name, ".events.jsonl"));
  }
  return out;
}

// The rule for sessions known only by legacy metadata: the workspace's folder if it resolves, else
// the default destination. carry stays false, so no sidecar or sub-agent files follow.
destChoice legacyRule(const importCtx& c, const std::string& folder, const std::string& stem) {
  const legacyMeta m = readLegacyMeta(folder, stem);
  destChoice d{c.dest, m.summary, false};
  if (std::string ws = c.resolve(m.workspace); !ws.empty()) d.dir = ws;
  return d;
}

// Branch metadata with a scope wins over legacy metadata. A project session goes to its
// workspace's folder and other scopes stay in the default destination, both with carry set.
// Metadata that cannot be loaded, is not found or has no scope falls back to legacyRule.
destChoice jsonlSessionDestDir(const importCtx& c, const std::string& transcript, const std::string& stem) {
  auto meta = LoadBranchMeta(transcript);
  if (meta && meta->found && !meta->meta.Scope.empty()) {
    destChoice d{c.dest, text::Trimmed(meta->meta.TopicTitle), true};
    if (meta->meta.Scope == "project") {
      if (std::string ws = c.resolve(meta->meta.WorkspaceRoot); !ws.empty()) {
        d.dir = ws;
      } else {
        // The workspace is unknown here, so the transcript still goes to the default destination,
        // but without its sidecar and sub-agent files.
        d.carry = false;
      }
    }
    return d;
  }
  return legacyRule(c, c.source, stem);
}

// Unlike jsonlSessionDestDir this has no default folder to fall back on: an empty dir tells
// rehomeStrandedSessions to skip the session. That happens for scopes other than "project" and for
// workspaces that do not resolve.
destChoice strandedSessionDestDir(const importCtx& c, const std::string& transcript, const std::string& stem) {
  auto meta = LoadBranchMeta(transcript);
  if (meta && meta->found && !meta->meta.Scope.empty()) {
    if (meta->meta.Scope != "project") return {};
    return {c.resolve(meta->meta.WorkspaceRoot), text::Trimmed(meta->meta.TopicTitle), true};
  }
  const legacyMeta m = readLegacyMeta(c.source, stem);
  return {c.resolve(m.workspace), m.summary, true};
}

// A flat import that is a whole current-format session moves with its log,
// under the locks of both paths. handled: the session was of that kind.
struct flatMove {
  bool moved = false;
  // With handled true and moved false, moveFlatImport must report failure and not go on to link or
  // convert the file, because a native session is more than its one transcript file.
  bool handled = false;
};
// The order keeps the session readable throughout: the target and its metadata are written first,
// then the old sidecars go, and the flat transcript goes last. A failure before the removals
// leaves the flat session whole.
flatMove moveNativeFlatImport(const std::string& flat, const std::string& target) {
  auto flat_mu = lockSessionSavePath(flat);
  auto probe = probeSessionEventLogWithLimits(flat);
  // Without a usable, non-empty event log this is not a native session. handled stays false, so
  // the caller moves the file as a plain transcript.
  if (!probe || probe->Size == 0 || !probe->Usable) return {};
  flatMove out{false, true};
  // Taken before the load and held until the return, so that another holder of this lock cannot
  // change the session between the copy and the removal.
  auto flat_lock = lockSessionFile(flat);
  if (!flat_lock) return out;
  auto s = loadSessionUnlocked(flat);
  if (!s) return out;
  // Under the target's own save locks, and only where no file of a session is.
  if (!saveImportedSession((*s)->Snapshot(), target)) return out;
  auto meta = LoadBranchMeta(flat);
  if (!meta) return out;
  if (meta->found) {
    BranchMeta m = meta->meta;
    // The ID follows the path, so the moved session gets the one for its new place in place of the
    // one stored beside the flat file.
    m.ID = BranchID(target);
    if (!SaveBranchMeta(target, m)) return out;
  }
  for (const auto& f : SessionSidecarFiles(flat)) {
    auto r = osfile::Remove(f);
    // A file that is already gone counts as removed.
    if (!r && !osfile::IsNotExist(r.error())) return out;
  }
  auto r = osfile::Remove(flat);
  if (!r && !osfile::IsNotExist(r.error())) return out;
  out.moved = true;
  return out;
}

// Moves a session that an earlier import put in the default folder before its workspace was known.
// importEventLogSession stamps its targets with the log's time, so a matching time marks the flat
// file as that import. With a log at 12:00:00, a flat file at 12:00:01 is moved, while one at
// 12:00:03 stays and the caller imports from the source instead.
bool moveFlatImport(const std::string& flat, const std::string& target, std::optional<Time> log_time) {
  if (!log_time) return false;
  auto flat_time = modTime(flat);
  if (!flat_time) return false;
  // The flat file may be the older or the newer one, so the larger time goes first to get a
  // distance that is never negative.
  const auto diff = *flat_time > *log_time ? *flat_time - *log_time : *log_time - *flat_time;
  if (diff > kFlatImportSlack) return false;
  if (auto n = moveNativeFlatImport(flat, target); n.handled) return n.moved;
  if (!osfile::MkdirAll(FolderOf(target), 0755)) return false;
  // A link puts the same file under the new name before the old name goes, and refuses an existing
  // target. Other link failures, such as a target on another filesystem, fall back to a converted
  // copy.
  if (auto l = linkFileNoReplace(flat, target); !l) {
    if (IsAlreadyExists(l.error())) return false;
    if (!transformAndCopyJsonl(flat, target)) return false;
  }
  return static_cast<bool>(osfile::Remove(flat));
}

// The newer-or-same test of a transcript beside a legacy event log.
bool transcriptNotOlder(const std::string& transcript, std::optional<Time> log_time) {
  // With no log time to compare against the transcript is preferred, and equal times favour it as
  // well.
  if (!log_time) return true;
  auto t = modTime(transcript);
  return t && *t >= *log_time;
}

// The count stays meaningful beside an error: it holds the sessions created before the failure.
struct passResult {
  int count = 0;
  Error err;
};

// A session rebuilt from a legacy event log, or its transcript copied.
// Returns whether it was created; err only for a failed save other than an existing one.
passResult importEventLogSession(const importCtx& c, const std::string& folder, const std::string& stem,
                                 const std::string& target, const destChoice& d) {
  const std::string log = joinFolder(folder, stem + ".events.jsonl");
  const std::string transcript = joinFolder(folder, stem + ".jsonl");
  const auto log_time = modTime(log);
  // The transcript is preferred when it is in message format and not older than the log. If its
  // conversion fails, control falls through to the rebuild from the log.
  if (importPathExists(transcript) && isMessageFormat(transcript) && transcriptNotOlder(transcript, log_time)) {
    if (transformAndCopyJsonl(transcript, target)) {
      // The log's time is used even though the content came from the transcript, because
      // moveFlatImport later compares the target with the log.
      if (log_time) (void)setModTime(target, *log_time);
      recordImportedTitle(FolderOf(target), stem, d.title);
      return {1, Error()};
    }
  }
  auto msgs = reconstructSession(log);
  // An unreadable log, or one without messages, is skipped and not reported, so it does not stop
  // the sessions after it.
  if (!msgs || msgs->empty()) return {};
  if (auto r = saveImportedSession(*msgs, target); !r) {
    // A target that appeared after the caller's check is no failure, but it is not counted either.
    if (IsAlreadyExists(r.error())) return {};
    return {0, r.error()};
  }
  if (log_time) (void)setModTime(target, *log_time);
  recordImportedTitle(FolderOf(target), stem, d.title);
  (void)c;
  return {1, Error()};
}

struct jsonlPass {
  int count = 0;
  // Set when sub-agent files could not be copied. The caller then writes no markers, so a later
  // run comes back to them.
  bool incomplete = false;
};

// Imports the top-level transcripts that no legacy event log claims. Sub-agent transcripts and
// files in another format are passed over.
jsonlPass importJsonlSessions(const importCtx& c, const std::vector<folderEntry>& entries) {
  jsonlPass out;
  for (const auto& e : entries) {
    if (!e.is_regular || !e.name.ends_with(".jsonl") || e.name.ends_with(".events.jsonl")) continue;
    const std::string stem = stemOf(e.name, ".jsonl");
    const std::string src = joinFolder(c.source, e.name);
    if (c.legacy_stems.contains(stem) || IsSubagentTranscriptName(e.name) || !isMessageFormat(src)) continue;
    const destChoice d = jsonlSessionDestDir(c, src, stem);
    const std::string target = joinFolder(d.dir, e.name);
    if (!importPathExists(target)) {
      // A native session is saved as a session copy, while a plain transcript goes through the
      // line conversion.
      auto r = isNativeSessionEventLog(src) ? saveNativeSessionCopy(src, target) : transformAndCopyJsonl(src, target);
      if (!r) continue;
      stampLike(target, src);
      if (d.carry) {
        copyBranchMetaSidecar(src, target);
        if (!copySubagentArtifacts(c.source, d.dir, stem)) out.incomplete = true;
      }
      recordImportedTitle(d.dir, stem, d.title);
      ++out.count;
    } else if (d.carry) {
      // The transcript is there already, perhaps from a run whose sub-agent copy failed, so that
      // copy is tried again without counting the session twice.
      if (!copySubagentArtifacts(c.source, d.dir, stem)) out.incomplete = true;
    }
  }
  return out;
}

// A backup is used only where the source has neither a legacy event log nor a transcript for the
// stem. "x.jsonl.bak" is then imported as "x.jsonl", so it must run after importJsonlSessions has
// had its turn at that target.
int importBackups(const importCtx& c, const std::vector<folderEntry>& entries) {
  int count = 0;
  for (const auto& e : entries) {
    if (!e.is_regular || !e.name.ends_with(".jsonl.bak")) continue;
    const std::string stem = stemOf(e.name, ".jsonl.bak");
    if (c.legacy_stems.contains(stem) || importPathExists(joinFolder(c.source, stem + ".jsonl"))) continue;
    const std::string src = joinFolder(c.source, e.name);
    const destChoice d = legacyRule(c, c.source, stem);
    const std::string target = joinFolder(d.dir, stem + ".jsonl");
    if (importPathExists(target) || !isMessageFormat(src)) continue;
    if (!transformAndCopyJsonl(src, target)) continue;
    stampLike(target, src);
    recordImportedTitle(d.dir, stem, d.title);
    ++count;
  }
  return count;
}

// Imports one sub-folder with the source and the stems swapped for its own. It goes no deeper, and
// a folder that cannot be read counts as empty.
passResult migrateSubDirectory(const importCtx& parent, const std::string& folder) {
  passResult out;
  auto entries = readFolderSorted(folder);
  if (!entries) return out;
  importCtx c = parent;
  c.source = folder;
  c.legacy_stems = legacyEventLogStems(folder, *entries);
  for (const auto& e : *entries) {
    if (!e.is_regular) continue;
    const std::string p = joinFolder(folder, e.name);
    std::string stem;
    bool rebuild = false;
    if (e.name.ends_with(".events.jsonl")) {
      if (!c.legacy_stems.contains(stemOf(e.name, ".events.jsonl"))) continue;
      stem = stemOf(e.name, ".events.jsonl");
      rebuild = true;
    } else if (e.name.ends_with(".jsonl")) {
      stem = stemOf(e.name, ".jsonl");
      if (c.legacy_stems.contains(stem) || !isMessageFormat(p)) continue;
    } else {
      continue;
    }
    const destChoice d = legacyRule(c, folder, stem);
    // Sub-folders are flattened: "nested/n.jsonl" becomes "n.jsonl" directly in the chosen folder,
    // so of two sessions with the same stem and destination the first one imported stays.
    const std::string target = joinFolder(d.dir, stem + ".jsonl");
    if (importPathExists(target)) continue;
    if (rebuild) {
      passResult r = importEventLogSession(c, folder, stem, target, d);
      if (r.err) return {out.count, r.err};
      out.count += r.count;
      continue;
    }
    auto r = isNativeSessionEventLog(p) ? saveNativeSessionCopy(p, target) : transformAndCopyJsonl(p, target);
    if (!r) continue;
    stampLike(target, p);
    recordImportedTitle(d.dir, stem, d.title);
    ++out.count;
  }
  return out;
}

// A blank folder or name counts as no marker, which lets the import run.
bool importMarkerExists(const std::string& folder, std::string_view name) {
  if (text::TrimSpace(folder).empty() || text::TrimSpace(name).empty()) return false;
  return importPathExists(joinFolder(folder, name));
}

void writeImportMarkers(const std::string& folder, const std::vector<std::string>& names) {
  if (text::TrimSpace(folder).empty() || !osfile::MkdirAll(folder, 0755)) return;
  // Names can repeat, as when a blank source marker was replaced by the default one, and each is
  // written once.
  std::set<std::string> done;
  for (const auto& raw : names) {
    const std::string n = text::Trimmed(raw);
    if (n.empty() || !done.insert(n).second) continue;
    if (auto f = osfile::OpenTruncate(joinFolder(folder, n), 0644)) (void)f->Close();
  }
}

// The cheap later run. The marker's modification time is the mark up to which the source has been
// seen: with a marker from 12:00, a transcript changed at 12:05 is looked at and one from 11:55 is
// not. Only sessions of a workspace folder other than the default destination are copied.
int rehomeStrandedSessions(const importCtx& c, const std::string& source_marker) {
  if (!c.resolver || !*c.resolver) return 0;
  const std::string marker = joinFolder(c.dest, source_marker);
  auto marker_time = modTime(marker);
  if (!marker_time) return 0;
  auto entries = readFolderSorted(c.source);
  if (!entries) return 0;
  int count = 0;
  bool incomplete = false;
  for (const auto& e : *entries) {
    if (!e.is_regular || !e.name.ends_with(".jsonl") || e.name.ends_with(".events.jsonl")) continue;
    if (IsSubagentTranscriptName(e.name)) continue;
    const std::string src = joinFolder(c.source, e.name);
    auto t = modTime(src);
    if (!t || *t <= *marker_time || !isMessageFormat(src)) continue;
    const std::string stem = stemOf(e.name, ".jsonl");
    const destChoice d = strandedSessionDestDir(c, src, stem);
    // No workspace, or one that leads back to the default destination, so there is nothing to
    // bring home.
    if (d.dir.empty() || sameDirPath(d.dir, c.dest)) continue;
    const std::string target = joinFolder(d.dir, e.name);
    if (importPathExists(target)) {
      if (!copySubagentArtifacts(c.source, d.dir, stem)) incomplete = true;
      continue;
    }
    if (!transformAndCopyJsonl(src, target)) {
      incomplete = true;
      continue;
    }
    stampLike(target, src);
    copyBranchMetaSidecar(src, target);
    if (!copySubagentArtifacts(c.source, d.dir, stem)) incomplete = true;
    recordImportedTitle(d.dir, stem, d.title);
    ++count;
  }
  // Moving the time forward after a failed copy would hide that transcript from the next run, so
  // the marker keeps its old time then.
  if (!incomplete) (void)osfile::TouchNow(marker);
  return count;
}

}  // namespace

// One marker name per source folder. The path is made absolute and normalised and loses its
// trailing slashes, so "old", "./old" and "old/" share a marker. If the absolute path cannot be
// found, the path as given is used.
std::string explicitLegacyImportMarker(std::string_view folder) {
  fs::path p(text::Trimmed(folder));
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (!ec) p = abs;
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  const auto digest = hash::Sha256(clean);
  // The first 8 of the digest's 32 bytes give 16 hex digits.
  return ".legacy-imported.explicit." + hash::HexEncode(std::span<const uint8_t>(digest.data(), 8));
}

// Runs the event-log pass, then transcripts, backups and sub-folders, and writes the markers last.
// A target that exists is left as it is, so a run that ended early can be repeated from the start.
LegacyImportResult migrateLegacySessionsWithMarkers(const std::string& source, const std::string& dest,
                                                    std::string source_marker, std::string jsonl_marker,
                                                    const WorkspaceSessionResolver& resolver) {
  if (text::TrimSpace(source_marker).empty()) source_marker = kSourceMarkerDefault;
  if (text::TrimSpace(jsonl_marker).empty()) jsonl_marker = kJsonlMarkerDefault;
  importCtx c{source, dest, &resolver, {}};
  // Kept apart from the source marker: when only this one exists, the event-log and sub-folder
  // passes still run, while top-level transcripts and backups are skipped.
  const bool jsonl_done = importMarkerExists(dest, jsonl_marker);
  if (importMarkerExists(dest, source_marker) && jsonl_done) return {rehomeStrandedSessions(c, source_marker), Error()};
  auto entries = readFolderSorted(source);
  // No marker is written for a source that cannot be read, so a folder that turns up later is
  // still imported.
  if (!entries) return {};
  c.legacy_stems = legacyEventLogStems(source, *entries);
  LegacyImportResult out;
  // Event-log pass.
  for (const auto& e : *entries) {
    if (!e.is_regular || !e.name.ends_with(".events.jsonl")) continue;
    const std::string stem = stemOf(e.name, ".events.jsonl");
    if (!c.legacy_stems.contains(stem)) continue;
    const destChoice d = legacyRule(c, source, stem);
    const std::string target = joinFolder(d.dir, stem + ".jsonl");
    if (importPathExists(target)) continue;
    // The session is routed to a workspace, so an earlier import may have left it in the default
    // folder. Moving that copy avoids having the session in both places.
    if (d.dir != dest) {
      const std::string log = joinFolder(source, stem + ".events.jsonl");
      if (moveFlatImport(joinFolder(dest, stem + ".jsonl"), target, modTime(log))) {
        recordImportedTitle(d.dir, stem, d.title);
        ++out.count;
        continue;
      }
    }
    passResult r = importEventLogSession(c, source, stem, target, d);
    // Returns before the markers are written, so the next run goes through the source again.
    if (r.err) return {out.count, r.err};
    out.count += r.count;
  }
  bool incomplete = false;
  if (!jsonl_done) {
    jsonlPass j = importJsonlSessions(c, *entries);
    out.count += j.count;
    incomplete = j.incomplete;
    out.count += importBackups(c, *entries);
  }
  // Sub-folder pass.
  for (const auto& e : *entries) {
    // Sub-agent transcripts are not sessions of their own; copySubagentArtifacts brings them along
    // with their parent.
    if (!e.is_dir || e.name == "subagents") continue;
    const std::string sub = joinFolder(source, e.name);
    auto inner = readFolderSorted(sub);
    if (!inner) continue;
    bool has_jsonl = false;
    for (const auto& i : *inner) has_jsonl = has_jsonl || (!i.is_dir && i.name.ends_with(".jsonl"));
    if (!has_jsonl) continue;
    passResult r = migrateSubDirectory(c, sub);
    // A failure in one sub-folder does not end the run, and the folders after it are still
    // imported.
    if (!r.err) out.count += r.count;
  }
  if (!incomplete) {
    writeImportMarkers(dest, {source_marker, std::string(kSourceMarkerDefault), ".legacy-imported.v0-events-home",
                              ".legacy-imported.v0-events-config", jsonl_marker});
  }
  return out;
}

LegacyImportResult MigrateLegacySessions(const std::string& source, const std::string& dest,
                                         const WorkspaceSessionResolver& resolver) {
  return migrateLegacySessionsWithMarkers(source, dest, ".legacy-imported.v2-routed", ".legacy-imported.v3-jsonl",
                                          resolver);
}

LegacyImportResult MigrateLegacySessionsFromConfigDir(const std::string& source, const std::string& dest,
                                                      const WorkspaceSessionResolver& resolver) {
  return migrateLegacySessionsWithMarkers(source, dest, ".legacy-imported.v0-events-config.v2-routed",
                                          ".legacy-imported.v3-jsonl", resolver);
}

// Both markers derive from the source path, so importing one explicit folder does not mark another
// as done.
LegacyImportResult MigrateLegacySessionsFromExplicitDir(const std::string& source, const std::string& dest,
                                                        const WorkspaceSessionResolver& resolver) {
  const std::string marker = explicitLegacyImportMarker(source);
  return migrateLegacySessionsWithMarkers(source, dest, marker, marker + ".jsonl", resolver);
}

}  // namespace qm::store
