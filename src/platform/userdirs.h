// The user's folders. The queries sit in a replaceable table so the
// configuration layer can be tested with another system's layout (a Windows
// profile on a Linux host) through ScopedUserDirs.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace qm::platform {

struct UserDirQueries {
  // The home folder as the environment gives it ($HOME; %USERPROFILE% on Windows).
  std::function<Result<std::string>()> home;
  // The account's home folder from the user database, ignoring the environment.
  std::function<Result<std::string>()> account_home;
  // Per-user configuration folder: $XDG_CONFIG_HOME or ~/.config (%AppData% on Windows).
  std::function<Result<std::string>()> config;
  // Per-user cache folder: $XDG_CACHE_HOME or ~/.cache (%LocalAppData% on Windows).
  std::function<Result<std::string>()> cache;
  // The roaming and local application-data known folders; "" where the system has none.
  std::function<std::string()> roaming_app_data;
  std::function<std::string()> local_app_data;
  // The user's identity as text: the numeric uid on POSIX.
  std::function<std::string()> user_id;
};

// The host's real queries.
const UserDirQueries& HostUserDirQueries();
// The queries in force (the host's unless a ScopedUserDirs replaced them).
UserDirQueries CurrentUserDirQueries();

// The queries in force. A query left empty in a replacement table answers as
// missing: the Result ones fail with "<name> is not available", the others give "".
Result<std::string> UserHomeDir();
Result<std::string> AccountHomeDir();
Result<std::string> UserConfigDir();
Result<std::string> UserCacheDir();
std::string RoamingAppDataDir();
std::string LocalAppDataDir();
std::string UserID();

// Replaces the queries for its lifetime; nests.
class ScopedUserDirs {
 public:
  explicit ScopedUserDirs(UserDirQueries queries);
  ~ScopedUserDirs();
  ScopedUserDirs(const ScopedUserDirs&) = delete;
  ScopedUserDirs& operator=(const ScopedUserDirs&) = delete;

 private:
  UserDirQueries prev_;
};

}  // namespace qm::platform
