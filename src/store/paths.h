// Names of a session transcript's companion files and folders. Each takes a
// transcript path, trims surrounding blanks, drops one trailing ".jsonl" (the
// stem) and appends its suffix; a blank path gives "". No disk access.
#pragma once

#include <string>
#include <string_view>

namespace qm::store {

std::string SessionRecoveryState(std::string_view session_path);  // <stem>.recovery.json
std::string SessionContext(std::string_view session_path);        // <stem>.context.json
std::string SessionOutputsDir(std::string_view session_path);     // <stem>.outputs
std::string SessionJobsDir(std::string_view session_path);        // <stem>.jobs
std::string SessionInboxDir(std::string_view session_path);       // <stem>.inbox
std::string SessionCleanupPending(std::string_view session_path); // <stem>.cleanup-pending.json

// The session's branch id: the last path element without its extension (from
// its last "."); "" for an empty path.
std::string BranchID(std::string_view session_path);

}  // namespace qm::store
