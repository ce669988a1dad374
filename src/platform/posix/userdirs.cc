/*
 * Answers where the process's user keeps files by reading HOME and the XDG variables, and looks
 * the account record up separately through getpwuid_r. The lookups are gathered in one table that
 * HostUserDirQueries hands out, and their failures travel back in a Result. HostAccountUserName
 * shares the account lookup but turns a failure into an empty name.
 */
#include "platform/userdirs.h"
#include "platform/account.h"

#include <cerrno>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/oserror.h"

namespace qm::platform {
namespace {

Result<std::string> EnvHome() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Failf("$HOME is not defined");
  return home;
}

// The account record of the process's real user.
struct Account {
  std::string home;
  std::string name;
};

Result<Account> PasswdAccount() {
  uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 bytes are tried then.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the record did not fit. The buffer doubles, 16384 to 32768 and so on, until it
    // has reached 1 MiB; after that ERANGE is returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail(NewOSError("getpwuid_r", "", rc));
    if (found == nullptr) return Failf("user: unknown userid {}", uid);
    // The strings are copied because the record's pointers lead into buf, which ends with this
    // function.
    Account a;
    if (found->pw_dir != nullptr) a.home = found->pw_dir;
    if (found->pw_name != nullptr) a.name = found->pw_name;
    return a;
  }
}

Result<std::string> PasswdHome() {
  QM_ASSIGN_OR_RETURN(Account a, PasswdAccount());
  if (a.home.empty()) return Failf("user: no home directory for userid {}", ::getuid());
  return a.home;
}

// $XDG_..._HOME when set (it must be absolute), else ~/<fallback>.
Result<std::string> XDGDir(const char* var, const char* fallback) {
  std::string dir = Getenv(var);
  if (dir.empty()) {
    std::string home = Getenv("HOME");
    if (home.empty()) return Failf("neither ${} nor $HOME are defined", var);
    return home + "/" + fallback;
  }
  if (dir.front() != '/') return Failf("path in ${} is relative", var);
  return dir;
}

}  // namespace

std::string HostAccountUserName() {
  auto a = PasswdAccount();
  return a ? a->name : std::string();
}

const UserDirQueries& HostUserDirQueries() {
  static const UserDirQueries q{
      .home = EnvHome,
      .account_home = PasswdHome,
      .config = [] { return XDGDir("XDG_CONFIG_HOME", ".config"); },
      .cache = [] { return XDGDir("XDG_CACHE_HOME", ".cache"); },
      .roaming_app_data = [] { return std::string(); },
      .local_app_data = [] { return std::string(); },
      .user_id = [] { return std::to_string(::getuid()); },
  };
  return q;
}

}  // namespace qm::platform
