// What the user trusted in a workspace. A cloned repository's files may not
// start programs or choose where the conversation is sent on their own. The
// per-user record (hook-trust.json in the state root, 0600) keeps, per
// workspace identity, a SHA-256 of each trusted hook file's entries and of
// the project configuration's routing entries (its providers, default_model
// and skill folders), so a changed entry is untrusted again until the user looks.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm::config {

inline constexpr std::string_view kWorkspaceTrustFileName = "hook-trust.json";

// The state root's record path; empty when the state root is unknown.
std::string WorkspaceTrustRecordPath(std::string_view stateRoot);

// The record, or an empty one when it is missing; a damaged record trusts nothing.
nlohmann::json readWorkspaceTrustRecord(const std::string& file);

// The workspace's entry of the record (an object), or null.
nlohmann::json trustedWorkspaceEntry(std::string_view stateRoot, std::string_view workspaceRoot);

// The digest of a project configuration's "providers", "default_model" and
// "skills.paths"; empty when it sets none of them or does not parse.
std::string projectRoutingDigest(std::string_view projectConfigPath);

// Whether the project configuration's current routing entries were trusted.
bool ProjectRoutingTrusted(std::string_view stateRoot, std::string_view workspaceRoot,
                           std::string_view projectConfigPath);

}  // namespace qm::config
