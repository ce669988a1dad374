#include "platform/userdirs.h"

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

Result<std::string> PasswdHome() {
  uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail(NewOSError("getpwuid_r", "", rc));
    if (found == nullptr) return Failf("user: unknown userid {}", uid);
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return Failf("user: no home directory for userid {}", uid);
    return std::string(found->pw_dir);
  }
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
