/*
 * Checks what gitcmd builds for git, first as plain values and then by running the real program.
 * The argument, filter and environment tests pass the operating system by name, so Windows results
 * are checked on other hosts too. The RealGit tests share a fixture that creates a fresh
 * repository. Most of them go through run(), plant scripts with trap() that leave a marker file
 * when executed, and then ask ran() whether the marker appeared. Each planted setting must name a
 * program that git would otherwise start, or a missing marker proves nothing.
 */
#include "gitcmd/gitcmd.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace qm::gitcmd {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Single spaces join the items, so a mismatch reads as a command line. An empty item in the middle
// shows as a double space, which is how the table would notice an empty extra pair that argsFor
// failed to drop.
std::string joined(const Args& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Pins the order as well as the content: fixed pairs, the Windows pair, submodule pairs, the
// caller's pairs, -C folder, the caller's leading options, the subcommand, the added flags, then
// the rest. Git takes the last value given for a setting, so moving a group can change which value
// wins.
TEST(ArgsFor, Table) {
  struct Case {
    std::string os, folder;
    Args extra, args;
    std::string want;
  };
  const std::string base = "-c core.fsmonitor=false -c maintenance.auto=false";
  // Kept apart from base because on Windows core.longpaths lands between the two groups.
  const std::string subs =
      " -c diff.ignoreSubmodules=all -c submodule.recurse=false -c status.submoduleSummary=false "
      "-c fetch.recurseSubmodules=false";
  const std::string fixed = base + subs;
  // The last cases cover the edges of finding the subcommand. In "log diff" only the first word
  // counts, so no diff flags appear. An empty list yields just the configuration. A lone "-C" has
  // no value to skip, so it is passed on unchanged.
  const Case cases[] = {
      {"windows",
       "C:\\repo",
       {},
       {"diff", "--no-color", "HEAD", "--", "a.go"},
       base + " -c core.longpaths=true" + subs +
           " -C C:\\repo diff --no-ext-diff --no-textconv --ignore-submodules=all --no-color HEAD -- a.go"},
      {"linux",
       "/repo",
       {},
       {"diff", "--no-color", "HEAD", "--", "a.go"},
       fixed + " -C /repo diff --no-ext-diff --no-textconv --ignore-submodules=all --no-color HEAD -- a.go"},
      {"linux", "", {}, {"diff", "--no-ext-diff", "--cached"}, fixed + " diff --no-textconv --ignore-submodules=all --no-ext-diff --cached"},
      {"linux", "", {}, {"diff", "--no-textconv"}, fixed + " diff --no-ext-diff --ignore-submodules=all --no-textconv"},
      // A diff behind leading -C/-c options still gets the flags.
      {"linux", "", {}, {"-C", "/r", "diff"}, fixed + " -C /r diff --no-ext-diff --no-textconv --ignore-submodules=all"},
      {"linux",
       "",
       {"", "core.autocrlf=false"},
       {"-c", "a.b=1", "-C", "/r", "diff", "x"},
       fixed + " -c core.autocrlf=false -c a.b=1 -C /r diff --no-ext-diff --no-textconv --ignore-submodules=all x"},
      {"linux", "", {""}, {"status", "--porcelain"}, fixed + " status --ignore-submodules=all --porcelain"},
      {"linux", "", {}, {"status", "--ignore-submodules=all"}, fixed + " status --ignore-submodules=all"},
      {"linux", "", {}, {"log", "diff"}, fixed + " log diff"},
      {"windows", "", {}, {}, base + " -c core.longpaths=true" + subs},
      {"linux", "", {}, {"-C"}, fixed + " -C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(argsFor(c.os, c.folder, c.extra, c.args)), c.want) << joined(c.args);
  }
}

// The driver is what stands between "filter." and the last dot, so "filter.My.Drv.process" gives
// "My.Drv". The two lfs keys give one group of four pairs, in order of first appearance.
// "user.name" lacks the prefix and "filter.x" has no variable part, so both are skipped.
TEST(FilterOffPairs, EveryNamedDriverOnceWithDottedNamesKept) {
  EXPECT_EQ(filterOffPairs(""), Args{});
  EXPECT_EQ(filterOffPairs("filter.lfs.clean\nfilter.lfs.smudge\r\nfilter.My.Drv.process\nuser.name\nfilter.x\n"),
            (Args{"filter.lfs.clean=", "filter.lfs.smudge=", "filter.lfs.process=", "filter.lfs.required=false",
                  "filter.My.Drv.clean=", "filter.My.Drv.smudge=", "filter.My.Drv.process=",
                  "filter.My.Drv.required=false"}));
}

// GIT_TERMINAL=x must survive although GIT_TERMINAL_PROMPT is replaced: a name matches only when
// "=" follows it directly.
TEST(EnvironmentFor, OursComeLastAndReplaceTheProcessValues) {
  auto env = environmentFor("linux", {"HOME=/h", "GIT_TERMINAL_PROMPT=1", "GIT_OPTIONAL_LOCKS=1", "GIT_TERMINAL=x"});
  // Stops the test before env.size() - 2 could wrap around on a short list.
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "GIT_OPTIONAL_LOCKS=0");
  EXPECT_EQ(env.back(), "GIT_TERMINAL_PROMPT=0");
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_TERMINAL_PROMPT=1"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_TERMINAL=x"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_CONFIG_KEY_0=core.hooksPath"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_CONFIG_COUNT=1"), 1);

  // The user's own environment configuration is kept; ours is appended to it.
  env = environmentFor("windows", {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=me"});
  // The user's count of 1 makes index 1 the next free one, so the hooks pair goes there and the
  // count becomes 2. Starting again at 0 would overwrite user.name.
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_CONFIG_KEY_0=user.name"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_CONFIG_KEY_1=core.hooksPath"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_CONFIG_VALUE_1=NUL"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_CONFIG_COUNT=2"), 1);
}

struct Ran {
  Error err;
  std::string out;
};

// The limit also covers the filter listing that CommandWithConfig runs before it returns. The
// context must stay alive until Run is done, since ending it kills git, so cancel comes last.
// Error text is merged into out because tests search it and print it on failure.
Ran run(const std::string& folder, const Args& args, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto cmd = CommandWithConfig(ctx, folder, {}, args);
  Ran r;
  cmd->CombinedOutput = true;
  cmd->Stdout = [&r](std::string_view b) { r.out.append(b); };
  r.err = cmd->Run();
  cancel();
  return r;
}

// Binary mode keeps "\n" as it is on Windows, so patches and scripts have the exact bytes the
// tests expect. The temporary stream closes at the end of the statement, so the file is complete
// before git or a permission change touches it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class RealGit : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without git reports a
    // skip and not a failure.
    if (!Available()) GTEST_SKIP() << "git is not installed";
    repo = (dir() / "repo").string();
    fs::create_directories(repo);
    // A commit needs an identity, and the machine may have none configured, so the repository
    // carries its own.
    for (const Args& a :
         {Args{"init", "-q"}, Args{"config", "user.email", "t@example.com"}, Args{"config", "user.name", "t"}}) {
      ASSERT_TRUE(run(repo, a).err.IsNil());
    }
  }
  // A program a hostile repository might name: it leaves a marker when run.
  std::string trap(const std::string& name) {
    // The script and its marker lie beside the repository, not in it, so "git add ." and status
    // never pick them up.
    const fs::path script = dir() / (name + ".sh");
    // The marker is made first, so it exists whatever happens next. The cat line then prints the
    // file named by the first argument, as a text converter would.
    write(script, "#!/bin/sh\ntouch '" + (dir() / (name + ".ran")).string() + "'\ncat \"$1\" 2>/dev/null\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  bool ran(const std::string& name) { return fs::exists(dir() / (name + ".ran")); }
  std::string repo;
};

// The content is committed before any program is configured, and a.txt is then changed so that
// diff has something to hand to the external and textconv programs. The diff=conv attribute is
// what ties a.txt to the textconv setting.
TEST_F(RealGit, RepositoryConfigurationRunsNoProgram) {
  write(fs::path(repo) / "a.txt", "one\n");
  write(fs::path(repo) / ".gitattributes", "*.txt diff=conv\n");
  ASSERT_TRUE(run(repo, {"add", "."}).err.IsNil());
  ASSERT_TRUE(run(repo, {"commit", "-qm", "first"}).err.IsNil());
  write(fs::path(repo) / "a.txt", "two\n");
  for (const Args& a :
       {Args{"config", "diff.external", trap("external")}, Args{"config", "diff.conv.textconv", trap("textconv")},
        Args{"config", "core.fsmonitor", trap("fsmonitor")},
        Args{"config", "core.hooksPath", dir().string() + "/hooks"}}) {
    ASSERT_TRUE(run(repo, a).err.IsNil());
  }
  // "git worktree add" fires post-checkout, so the call below is the one that would run this hook.
  // The marker is named by hand to fit ran("hook").
  write(dir() / "hooks" / "post-checkout", "#!/bin/sh\ntouch '" + (dir() / "hook.ran").string() + "'\n");
  fs::permissions(dir() / "hooks" / "post-checkout", fs::perms::owner_all);

  Ran diff = run(repo, {"diff", "--no-color"});
  ASSERT_TRUE(diff.err.IsNil()) << diff.out;
  // A missing marker would also fit a diff that did nothing; the plain patch shows that the
  // contents really were compared.
  EXPECT_NE(diff.out.find("-one\n+two\n"), std::string::npos) << diff.out;
  // Here the folder comes as a leading option and not as the folder argument, so the flags appear
  // only if the subcommand is found behind it.
  Ran viaC = run("", {"-C", repo, "diff", "--no-color"});
  EXPECT_NE(viaC.out.find("-one\n+two\n"), std::string::npos) << viaC.out;
  EXPECT_TRUE(run(repo, {"status", "--porcelain"}).err.IsNil());
  Ran wt = run(repo, {"worktree", "add", "-q", (dir() / "wt").string()});
  EXPECT_TRUE(wt.err.IsNil()) << wt.out;
  EXPECT_TRUE(fs::exists(dir() / "wt" / "a.txt"));

  EXPECT_FALSE(ran("external"));
  EXPECT_FALSE(ran("textconv"));
  EXPECT_FALSE(ran("fsmonitor"));
  EXPECT_FALSE(ran("hook"));
}

// With required set to true, git fails when a filter does not work. The calls below therefore
// succeed only if required is switched off along with the commands.
TEST_F(RealGit, FilterDriversOfTheRepositoryRunNoProgram) {
  write(fs::path(repo) / ".gitattributes", "*.txt filter=evil\n*.dat filter=proc\n");
  write(fs::path(repo) / "a.txt", "one\n");
  write(fs::path(repo) / "b.dat", "bee\n");
  ASSERT_TRUE(run(repo, {"add", "."}).err.IsNil());
  ASSERT_TRUE(run(repo, {"commit", "-qm", "first"}).err.IsNil());
  for (const Args& a : {Args{"config", "filter.evil.clean", trap("clean")},
                        Args{"config", "filter.evil.smudge", trap("smudge")},
                        Args{"config", "filter.evil.required", "true"},
                        Args{"config", "filter.proc.process", trap("process")},
                        Args{"config", "filter.proc.required", "true"}}) {
    ASSERT_TRUE(run(repo, a).err.IsNil());
  }
  // "one" and "two" have the same length, so the file size alone cannot reveal the change to
  // a.txt.
  write(fs::path(repo) / "a.txt", "two\n");
  write(fs::path(repo) / "b.dat", "bird\n");
  // Racy timestamps make git read the contents, which is where a clean filter runs.
  fs::last_write_time(fs::path(repo) / ".git" / "index", fs::file_time_type::clock::now() - std::chrono::hours(1));

  Ran status = run(repo, {"status", "--porcelain"});
  ASSERT_TRUE(status.err.IsNil()) << status.out;
  EXPECT_NE(status.out.find(" M a.txt"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(" M b.dat"), std::string::npos) << status.out;
  // The folder argument is empty, so the listing of filter drivers finds this repository only
  // because it repeats the caller's leading -C.
  Ran diff = run("", {"-C", repo, "diff", "--no-color"});
  ASSERT_TRUE(diff.err.IsNil()) << diff.out;
  EXPECT_NE(diff.out.find("-one\n+two\n"), std::string::npos) << diff.out;
  EXPECT_TRUE(run(repo, {"diff", "--stat", "--cached"}).err.IsNil());
  // Checking out a new worktree is where smudge would run; the add further down goes the other
  // way, through clean.
  Ran wt = run(repo, {"worktree", "add", "-q", (dir() / "wt").string()});
  EXPECT_TRUE(wt.err.IsNil()) << wt.out;
  EXPECT_TRUE(fs::exists(dir() / "wt" / "b.dat"));
  Ran add = run(repo, {"add", "a.txt", "b.dat"});
  EXPECT_TRUE(add.err.IsNil()) << add.out;

  EXPECT_FALSE(ran("clean"));
  EXPECT_FALSE(ran("smudge"));
  EXPECT_FALSE(ran("process"));
}

// The 401 answer makes git look for a user name and password. An empty credential.helper and the
// removed askpass variables leave the terminal as the only source, and the process value
// GIT_TERMINAL_PROMPT=1 must lose to the 0 that environmentFor sets.
TEST_F(RealGit, CredentialPromptsFailAtOnce) {
  qm::testing::HTTPTestServer server;
  server.SetHandler([](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
    w.Status(401);
    w.Header("WWW-Authenticate", "Basic realm=\"x\"");
    w.Body("no");
  });
  platform::ScopedEnv env{{"GIT_TERMINAL_PROMPT", "1"}, {"GIT_ASKPASS", std::nullopt}, {"SSH_ASKPASS", std::nullopt}};
  Ran clone = run(dir().string(), {"-c", "credential.helper=", "clone", server.URL() + "/private.git", "out"});
  ASSERT_FALSE(clone.err.IsNil());
  // The message is checked because a clone could fail for other reasons, such as a refused
  // connection.
  EXPECT_NE(clone.out.find("terminal prompts disabled"), std::string::npos) << clone.out;
}

// PATH names an empty folder, so git cannot be found. CommandWithConfig ignores the failed filter
// listing and still returns a command; the error appears only at Start.
TEST(GitMissing, NotAvailableAndStartFails) {
  qm::testing::TempDir empty;
  platform::ScopedEnv env{{"PATH", empty.Path().string()}};
  EXPECT_FALSE(Available());
  auto cmd = CommandWithConfig(Background(), "", {}, {"status"});
  EXPECT_FALSE(cmd->Start().has_value());
}

}  // namespace
}  // namespace qm::gitcmd

namespace qm::gitcmd {
namespace {

// The leftover GIT_CONFIG_KEY_1 lies past the user's count of 1, so its index is reused and the
// stale entry removed. Three Linux pairs take indexes 1 to 3 and the count becomes 4; Windows adds
// core.longpaths as a fourth pair.
TEST(WithSafePairs, FollowTheUsersOwnAndCarryEveryPair) {
  auto env = WithSafePairs("linux", {"HOME=/h", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=user.name",
                                     "GIT_CONFIG_VALUE_0=me", "GIT_CONFIG_KEY_1=stale"});
  const Args want = {"HOME=/h",
                     "GIT_CONFIG_KEY_0=user.name",
                     "GIT_CONFIG_VALUE_0=me",
                     "GIT_CONFIG_KEY_1=core.fsmonitor",
                     "GIT_CONFIG_VALUE_1=false",
                     "GIT_CONFIG_KEY_2=maintenance.auto",
                     "GIT_CONFIG_VALUE_2=false",
                     "GIT_CONFIG_KEY_3=core.hooksPath",
                     "GIT_CONFIG_VALUE_3=/dev/null",
                     "GIT_CONFIG_COUNT=4"};
  EXPECT_EQ(env, want);
  EXPECT_EQ(SafePairs("windows").size(), 4u);
}

// A plain git started with these variables, as a shell command would start
// it, runs no monitor that a repository folder carried as files names.
TEST_F(RealGit, ASafeEnvironmentRunsNoMonitorOfANestedRepository) {
  // A bare init puts git's own files straight into the folder, so git started there takes the
  // folder itself as the repository. Turning core.bare off and pointing core.worktree at the
  // parent then gives status a working tree to examine.
  const fs::path nested = fs::path(repo) / "nested";
  fs::create_directories(nested);
  ASSERT_TRUE(run(nested.string(), {"init", "-q", "--bare", "."}).err.IsNil());
  for (const Args& a : {Args{"config", "core.bare", "false"}, Args{"config", "core.worktree", ".."},
                        Args{"config", "core.fsmonitor", trap("monitor")}})
    ASSERT_TRUE(run(nested.string(), a).err.IsNil());
  // Bypasses CommandWithConfig on purpose: without its -c options, the environment is the only
  // thing that can switch the monitor off.
  auto plain = [&](std::vector<std::string> env) {
    auto cmd = platform::Command::Create(Background(), "git", {"-C", nested.string(), "status"});
    cmd->Env = std::move(env);
    cmd->CombinedOutput = true;
    cmd->Stdout = [](std::string_view) {};
    return cmd->Run();
  };
  // This run must come first, because a marker stays once made and the unprotected run below is
  // meant to leave one.
  EXPECT_TRUE(plain(WithSafePairs("linux", platform::Environ())).IsNil());
  EXPECT_FALSE(ran("monitor"));
  (void)plain(platform::Environ());
  EXPECT_TRUE(ran("monitor")) << "the fixture's monitor runs without the pairs";
}

}  // namespace
}  // namespace qm::gitcmd
