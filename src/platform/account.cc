/*
 * Answers the account-name query through one process-wide function that a scoped object swaps out
 * and later restores, with a mutex held whenever that function is read or replaced.
 */
#include "platform/account.h"

#include <mutex>
#include <utility>

namespace qm::platform {
namespace {

std::mutex& NameMutex() {
  static std::mutex mu;
  return mu;
}

std::function<std::string()>& NameQuery() {
  static std::function<std::string()> q = HostAccountUserName;
  return q;
}

}  // namespace

std::string AccountUserName() {
  std::function<std::string()> q;
  {
    // Copied under the lock but called after its release, so a query that takes long or itself
    // sets up an override does not block on this mutex.
    std::lock_guard lock(NameMutex());
    q = NameQuery();
  }
  return q ? q() : std::string();
}

ScopedAccountUserName::ScopedAccountUserName(std::function<std::string()> query) {
  std::lock_guard lock(NameMutex());
  prev_ = std::exchange(NameQuery(), std::move(query));
}

// Puts back what the constructor found, so nested overrides must end in reverse order.
ScopedAccountUserName::~ScopedAccountUserName() {
  std::lock_guard lock(NameMutex());
  NameQuery() = std::move(prev_);
}

}  // namespace qm::platform
