/*
 * Exercises the user-folder queries first against the process environment, set for one case at a
 * time by ScopedEnv, and then against tables installed by ScopedUserDirs. Folder results are
 * mostly compared as text, so an expectation can be a path or an error. The host expectations are
 * those of a POSIX system, with the uid as identity and empty application-data folders.
 */
#include "platform/userdirs.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/env.h"

namespace qm::platform {
namespace {

std::string Show(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

TEST(UserDirs, HostQueriesFollowTheEnvironment) {
  // An absent optional and an empty string are separate inputs, though the rows below expect the
  // same answers from both.
  struct Case {
    std::optional<std::string> home, xdg_config, xdg_cache;
    std::string want_home, want_config, want_cache;
  };
  // An empty XDG variable falls back to the home folder, but a relative one is an error and does
  // not fall back. With no home, "/cfg" still answers for the configuration folder while the cache
  // folder fails.
  const Case cases[] = {
      {"/home/ann", std::nullopt, std::nullopt, "/home/ann", "/home/ann/.config", "/home/ann/.cache"},
      {"/home/ann", "", "", "/home/ann", "/home/ann/.config", "/home/ann/.cache"},
      {"/home/ann", "/cfg", "/var/cache/ann", "/home/ann", "/cfg", "/var/cache/ann"},
      {"/home/ann", "rel/cfg", "rel", "/home/ann", "error: path in $XDG_CONFIG_HOME is relative",
       "error: path in $XDG_CACHE_HOME is relative"},
      {std::nullopt, "/cfg", std::nullopt, "error: $HOME is not defined", "/cfg",
       "error: neither $XDG_CACHE_HOME nor $HOME are defined"},
      {"", std::nullopt, std::nullopt, "error: $HOME is not defined",
       "error: neither $XDG_CONFIG_HOME nor $HOME are defined", "error: neither $XDG_CACHE_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"HOME", c.home}, {"XDG_CONFIG_HOME", c.xdg_config}, {"XDG_CACHE_HOME", c.xdg_cache}};
    SCOPED_TRACE(c.home.value_or("<unset>") + " " + c.xdg_config.value_or("<unset>"));
    EXPECT_EQ(Show(UserHomeDir()), c.want_home);
    EXPECT_EQ(Show(UserConfigDir()), c.want_config);
    EXPECT_EQ(Show(UserCacheDir()), c.want_cache);
  }
}

TEST(UserDirs, AccountAndIdentityIgnoreTheEnvironment) {
  // A lookup that took the account's home from $HOME would return this path and fail the
  // inequality check below.
  ScopedEnv env{{"HOME", "/nowhere/fake"}};
  auto account = AccountHomeDir();
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_TRUE(account->starts_with("/")) << *account;
  EXPECT_NE(*account, "/nowhere/fake");
  EXPECT_EQ(UserID(), std::to_string(::getuid()));
  EXPECT_EQ(RoamingAppDataDir(), "");
  EXPECT_EQ(LocalAppDataDir(), "");
}

// What the configuration layer does in its tests: play a Windows profile.
TEST(UserDirs, ScopedOverrideReplacesAndRestores) {
  auto before = UserID();
  {
    // account_home stays empty here; a check below relies on that.
    UserDirQueries win;
    win.home = [] { return Result<std::string>(R"(C:\Users\ann)"); };
    win.config = [] { return Result<std::string>(R"(C:\Users\ann\AppData\Roaming)"); };
    win.cache = [] { return Result<std::string>(R"(C:\Users\ann\AppData\Local)"); };
    win.roaming_app_data = [] { return std::string(R"(C:\Users\ann\AppData\Roaming)"); };
    win.local_app_data = [] { return std::string(R"(C:\Users\ann\AppData\Local)"); };
    win.user_id = [] { return std::string("S-1-5-21-1"); };
    ScopedUserDirs scoped(win);
    EXPECT_EQ(Show(UserHomeDir()), R"(C:\Users\ann)");
    EXPECT_EQ(Show(UserConfigDir()), R"(C:\Users\ann\AppData\Roaming)");
    EXPECT_EQ(RoamingAppDataDir(), R"(C:\Users\ann\AppData\Roaming)");
    EXPECT_EQ(UserID(), "S-1-5-21-1");
    // Missing queries answer as missing, never with the host's values.
    EXPECT_EQ(Show(AccountHomeDir()), "error: account home directory is not available");
    {
      // Nothing is set in this table, so an answer from the outer Windows table would show that
      // lookups fall through.
      UserDirQueries bare;
      ScopedUserDirs nested(bare);
      EXPECT_EQ(Show(UserHomeDir()), "error: home directory is not available");
      EXPECT_EQ(UserID(), "");
    }
    // The nested table has gone out of scope, and the Windows one is back rather than the host's.
    EXPECT_EQ(UserID(), "S-1-5-21-1");
    // Starting from the current table keeps the rest.
    auto partial = CurrentUserDirQueries();
    // Only home changes in the copied table; local_app_data still answers from the Windows
    // profile.
    partial.home = [] { return Result<std::string>(Fail(Error::New("no profile"))); };
    ScopedUserDirs third(partial);
    EXPECT_EQ(Show(UserHomeDir()), "error: no profile");
    EXPECT_EQ(LocalAppDataDir(), R"(C:\Users\ann\AppData\Local)");
  }
  EXPECT_EQ(UserID(), before);
  EXPECT_EQ(RoamingAppDataDir(), "");
}

}  // namespace
}  // namespace qm::platform
