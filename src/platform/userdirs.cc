/*
 * Answers where the user's folders are through a replaceable set of functions. The set starts as
 * the host's own and is shared by the whole process behind one mutex. ScopedUserDirs swaps the set
 * and later puts the earlier one back.
 */
#include "platform/userdirs.h"

#include <mutex>
#include <string_view>
#include <utility>

namespace qm::platform {
namespace {

std::mutex& QueriesMutex() {
  static std::mutex mu;
  return mu;
}

UserDirQueries& Queries() {
  static UserDirQueries q = HostUserDirQueries();
  return q;
}

// Returns a copy, so the query runs after the lock is released and may itself call a lookup here
// without deadlocking.
template <class F>
F Pick(F UserDirQueries::*member) {
  std::lock_guard lock(QueriesMutex());
  return Queries().*member;
}

Result<std::string> Ask(std::function<Result<std::string>()> UserDirQueries::*member, std::string_view name) {
  auto fn = Pick(member);
  if (!fn) return Failf("{} is not available", name);
  return fn();
}

std::string AskText(std::function<std::string()> UserDirQueries::*member) {
  auto fn = Pick(member);
  return fn ? fn() : std::string();
}

}  // namespace

UserDirQueries CurrentUserDirQueries() {
  std::lock_guard lock(QueriesMutex());
  return Queries();
}

Result<std::string> UserHomeDir() { return Ask(&UserDirQueries::home, "home directory"); }
Result<std::string> AccountHomeDir() { return Ask(&UserDirQueries::account_home, "account home directory"); }
Result<std::string> UserConfigDir() { return Ask(&UserDirQueries::config, "user config directory"); }
Result<std::string> UserCacheDir() { return Ask(&UserDirQueries::cache, "user cache directory"); }
std::string RoamingAppDataDir() { return AskText(&UserDirQueries::roaming_app_data); }
std::string LocalAppDataDir() { return AskText(&UserDirQueries::local_app_data); }
std::string UserID() { return AskText(&UserDirQueries::user_id); }

ScopedUserDirs::ScopedUserDirs(UserDirQueries queries) {
  std::lock_guard lock(QueriesMutex());
  prev_ = std::exchange(Queries(), std::move(queries));
}

// Scopes must end in reverse order: if A is made before B but ends first, B's end puts A's set
// back.
ScopedUserDirs::~ScopedUserDirs() {
  std::lock_guard lock(QueriesMutex());
  Queries() = std::move(prev_);
}

}  // namespace qm::platform
