// Names of a session transcript's companion files and folders. Each takes a
// transcript path, trims surrounding blanks, drops one trailing ".jsonl" (the
// stem) and appends its suffix; a blank path gives "". No disk access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::store {

std::string SessionRecoveryState(std::string_view session_path);     // <stem>.recovery.json
std::string SessionContext(std::string_view session_path);           // <stem>.context.json
std::string SessionOutputsDir(std::string_view session_path);        // <stem>.outputs
std::string SessionJobsDir(std::string_view session_path);           // <stem>.jobs
std::string SessionInboxDir(std::string_view session_path);          // <stem>.inbox
std::string SessionCleanupPending(std::string_view session_path);    // <stem>.cleanup-pending.json
std::string SessionEventLog(std::string_view session_path);          // <stem>.events.jsonl
std::string SessionEventIndex(std::string_view session_path);        // <stem>.event-index.json
std::string SessionEventLogDamaged(std::string_view session_path);   // <stem>.events.jsonl.damaged
std::string SessionDisplayIndexPath(std::string_view session_path);  // <stem>.display-index.json
std::string SessionGoalState(std::string_view session_path);         // <stem>.goal-state.json
std::string SessionWireLog(std::string_view session_path);           // <stem>.wire.jsonl
std::string SessionConflicts(std::string_view session_path);         // <stem>.conflicts.jsonl
std::string SessionSupersededBackup(std::string_view session_path);  // <stem>.superseded.jsonl.bak
std::string SessionCheckpointsDir(std::string_view session_path);    // <stem>.ckpt
std::string SessionGuardianLog(std::string_view session_path);       // <stem>.guardian.jsonl
// Formed from the whole transcript path: X.jsonl.meta, X.jsonl.lock.
std::string SessionMeta(std::string_view session_path);
std::string SessionFileLock(std::string_view session_path);

// The ten sidecar files that go with a transcript in bulk removals and moves,
// in their fixed order; empty for a blank path.
std::vector<std::string> SessionSidecarFiles(std::string_view session_path);
// The sidecar folders (the outputs folder); empty for a blank path.
std::vector<std::string> SessionSidecarDirs(std::string_view session_path);

// The transcript that owns an outputs folder: "a.outputs" -> "a.jsonl"; "" otherwise.
std::string SessionPathForOutputsDir(std::string_view dir);
// A transcript name: ends ".jsonl" but is none of the companion logs.
bool IsSessionTranscriptName(std::string_view name);
// A sub-agent transcript: its base name begins "subagent-".
bool IsSubagentTranscriptName(std::string_view path);

// The session's branch id: the last path element without its extension (from
// its last "."); "" for an empty path.
std::string BranchID(std::string_view session_path);

// A file-name-safe name of at most 197 bytes for a workspace path on a remote host.
std::string RemoteWorkspaceSlug(std::string_view remote_path);
// text when it fits in n bytes, else a prefix cut at a character boundary,
// "-" and the FNV-1a hash of the whole text in 16 hex digits (at most n bytes).
std::string boundRemoteComponent(std::string_view text, int n);

}  // namespace qm::store
