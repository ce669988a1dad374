// The account's user name from the user database (getpwuid_r on POSIX),
// replaceable so tests never depend on the real account.
#pragma once

#include <functional>
#include <string>

namespace qm::platform {

// "" when the account has no name.
std::string AccountUserName();
std::string HostAccountUserName();

// Replaces the query for its lifetime; nests.
class ScopedAccountUserName {
 public:
  explicit ScopedAccountUserName(std::function<std::string()> query);
  ~ScopedAccountUserName();
  ScopedAccountUserName(const ScopedAccountUserName&) = delete;
  ScopedAccountUserName& operator=(const ScopedAccountUserName&) = delete;

 private:
  std::function<std::string()> prev_;
};

}  // namespace qm::platform
