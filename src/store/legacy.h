// Sessions of earlier versions: transcripts whose assistant tool calls are
// nested, event logs of another shape and the small "<stem>.meta.json" beside
// them. The conversion turns one legacy session into a current one; the
// import brings a whole source folder into the session folders, routed by
// workspace. Both only ever create: an existing session file is never
// replaced, and no source file is changed (but a flat import moved on).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/message.h"

namespace qm::store {

// ---- Conversion
bool isMessageFormat(const std::string& path);
// The session at that stem (transcript or its ".events.jsonl") has a current-format event log.
bool isNativeSessionEventLog(std::string_view path);
Result<> transformAndCopyJsonl(const std::string& source, const std::string& target);
Result<std::vector<provider::Message>> reconstructSession(const std::string& event_log);
Result<> saveNativeSessionCopy(const std::string& source, const std::string& target);
struct legacyMeta {
  std::string workspace;
  std::string summary;
};
legacyMeta readLegacyMeta(const std::string& folder, std::string_view stem);
void recordImportedTitle(const std::string& folder, std::string_view stem, std::string_view title);
// Hard links: the target is created or the call fails ("file exists" for an existing one).
Result<> publishFileNoReplace(const std::string& temp, const std::string& target);
Result<> linkFileNoReplace(const std::string& source, const std::string& target);
void copyBranchMetaSidecar(const std::string& source, const std::string& target);
Result<> copySubagentArtifacts(const std::string& source_folder, const std::string& dest_folder,
                               std::string_view parent_stem);
Result<> copyFileIfExists(const std::string& source, const std::string& target);
bool sameDirPath(const std::string& a, const std::string& b);
bool dirExists(const std::string& path);
// A new session of these messages at target (SaveIfAbsent); an import of the
// same messages that a crash cut short is finished.
Result<> saveImportedSession(const std::vector<provider::Message>& msgs, const std::string& target);
// The error is the "exists" one of a no-replace publication.
bool IsAlreadyExists(const Error& err);

// ---- Import
// Maps a workspace root to that workspace's session folder ("" for none).
using WorkspaceSessionResolver = std::function<std::string(const std::string& workspace_root)>;
struct LegacyImportResult {
  int count = 0;
  Error err;
};
LegacyImportResult MigrateLegacySessions(const std::string& source, const std::string& dest,
                                         const WorkspaceSessionResolver& resolver);
LegacyImportResult MigrateLegacySessionsFromConfigDir(const std::string& source, const std::string& dest,
                                                      const WorkspaceSessionResolver& resolver);
LegacyImportResult MigrateLegacySessionsFromExplicitDir(const std::string& source, const std::string& dest,
                                                        const WorkspaceSessionResolver& resolver);
LegacyImportResult migrateLegacySessionsWithMarkers(const std::string& source, const std::string& dest,
                                                    std::string source_marker, std::string jsonl_marker,
                                                    const WorkspaceSessionResolver& resolver);
std::string explicitLegacyImportMarker(std::string_view folder);

}  // namespace qm::store
