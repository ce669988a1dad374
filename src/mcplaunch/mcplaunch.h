// The user's durable trust decisions about MCP servers: one JSON file,
// "mcp-security.json" in the home folder, holding launch grants (this server
// of this configuration source may start in this workspace with this launch
// identity) and launcher locks (a server started through a package runner is
// pinned to one exact resolved package). A Manager is
// the handle on that file for one workspace; every query re-reads the file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// One pinned launcher package, found by server, locator key and workspace.
struct LauncherLock {
  std::string Server;
  std::string Workspace;        // workspace fingerprint
  std::string Locator;          // hex SHA-256 of the package argument as written
  std::string ResolvedVersion;  // the exact package, in the runner's syntax
  std::string ContentSHA256;
  std::string UpdatedAt;  // RFC 3339, UTC
};

// The digest of a lock's identity (its five texts, not its time).
std::string LauncherLockFingerprint(const LauncherLock& lock);

struct State {
  int64_t Version = 1;
  std::vector<LaunchGrant> LaunchGrants;
  std::vector<LauncherLock> LauncherLocks;
  std::string LegacyImportsJSON;  // the "legacy_imports" value as read, never interpreted; empty when none
};

// The file's text as a normalised state; the errors a load reports.
Result<State> ParseState(std::string_view data);
// The text a rewrite writes for this state.
std::string SerializeState(const State& state);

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
  // The lock of this server and locator key for the handle's workspace.
  Result<std::optional<LauncherLock>> GetLauncherLock(std::string_view server, std::string_view locator_key);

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

// The write lock beside the state file: created exclusively, holding the
// owner's pid and a random token; released only while it still holds them.
// A lock older than 30 s whose owner has died is broken.
using ReleaseFunc = std::function<void()>;
Result<ReleaseFunc> acquireFileLock(const std::string& path, Duration budget);
// Whether the pid named first in a lock file's content still runs; a
// process we may not signal counts as running.
bool fileLockOwnerAlive(std::string_view content);

}  // namespace qm::mcplaunch
