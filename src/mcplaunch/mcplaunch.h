// The user's durable trust decisions about MCP servers: one JSON file,
// "mcp-security.json" in the home folder, holding launch grants (this server
// of this configuration source may start in this workspace with this launch
// identity) and launcher locks (kept, never interpreted here). A Manager is
// the handle on that file for one workspace; every query re-reads the file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::mcplaunch {

inline constexpr std::string_view kStateFileName = "mcp-security.json";

// "" for a blank folder, else folder/mcp-security.json.
std::string StatePath(std::string_view folder);

struct LaunchGrant {
  std::string Scope;  // "workspace"
  std::string WorkspaceFingerprint;
  std::string Server;
  std::string ConfigSource;
  std::string IdentityDigest;
  std::string CreatedAt;  // RFC 3339, UTC
};

struct State {
  int64_t Version = 1;
  std::vector<LaunchGrant> LaunchGrants;
  std::string LauncherLocksJSON;  // the "launcher_locks" value as read; empty when none
  std::string LegacyImportsJSON;  // the "legacy_imports" value as read; empty when none
};

class Manager {
 public:
  Manager(std::string path, std::string workspace_fingerprint)
      : path_(std::move(path)), fingerprint_(std::move(workspace_fingerprint)) {}

  const std::string& Path() const { return path_; }
  const std::string& WorkspaceFingerprint() const { return fingerprint_; }

  Result<State> Load();
  // Whether the user allowed this server of this source, with exactly this
  // launch identity, to start in the handle's workspace.
  Result<bool> Granted(std::string_view server, std::string_view config_source, std::string_view identity_digest);
  // Records the user's approval (replacing an older grant of the same server
  // and source, whose creation time it keeps).
  Result<> Grant(std::string_view server, std::string_view config_source, std::string_view identity_digest, Time now);
  // Drops the server's grants of this workspace; other workspaces' grants and
  // the launcher locks stay. The file is written even when nothing changed.
  Result<> Revoke(std::string_view server);

 private:
  Result<State> loadLocked();
  Result<> update(const std::function<void(State&)>& change);

  std::string path_;
  std::string fingerprint_;
  std::mutex mu_;
};

using ManagerPtr = std::shared_ptr<Manager>;

// The process-wide handle of that home folder's file for that workspace.
ManagerPtr ForWorkspace(std::string_view folder, std::string_view workspace);

}  // namespace qm::mcplaunch
