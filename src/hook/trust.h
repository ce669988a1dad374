// Trust of a workspace's own hooks. A cloned repository's settings file must
// not start programs on its own: its hooks run only after the user trusted
// them. The per-user record (hook-trust.json in the state root, 0600) keeps,
// per workspace identity, a SHA-256 of each trusted file's hook entries, so a
// changed entry is untrusted again until the user looks at it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/workspace_trust.h"

namespace qm::hook {

inline constexpr std::string_view kTrustFileName = config::kWorkspaceTrustFileName;

// The state root's record path; empty when the state root is unknown.
std::string TrustRecordPath(std::string_view stateRoot);

// The digest of a settings file's hook entries; empty when the file has none
// or does not parse.
std::string hookEntriesDigest(std::string_view settingsPath);

// The workspace's files whose hooks need trust: the project settings file,
// and the legacy global file when it lies inside the workspace.
std::vector<std::string> workspaceHookFiles(std::string_view workspaceRoot, std::string_view legacyPath);

// Whether the file's current entries were trusted for this workspace.
bool FileHooksTrusted(std::string_view stateRoot, std::string_view workspaceRoot, std::string_view settingsPath);

// Records the current entries of the workspace's hook files, and the routing
// entries of its quillmot.toml, as trusted.
Result<> TrustProjectHooks(std::string_view workspaceRoot, std::string_view stateRoot = {});
// Forgets the workspace's trust.
Result<> RevokeProjectHooksTrust(std::string_view workspaceRoot, std::string_view stateRoot = {});
// Records that the user declined to trust the workspace's hook files as they
// are now, so the question is not asked again until an entry changes.
Result<> DeclineProjectHooksTrust(std::string_view workspaceRoot, std::string_view stateRoot = {});
bool ProjectHooksTrustDeclined(std::string_view workspaceRoot, std::string_view stateRoot = {});

// The state root to use for an option value: the value, else the configured one.
std::string trustStateRoot(std::string_view stateRoot);

}  // namespace qm::hook
