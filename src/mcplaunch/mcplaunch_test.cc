/*
 * Checks the launch state store against real files in a temporary folder. Several tests write a
 * JSON document as another program might have left it, act through a Manager and read the file
 * back, which covers parsing and rewriting together. The lock tests use forked children and
 * changed file times to get dead owners and old locks without waiting 30 seconds. Handles made by
 * the fixture share nothing but the file, so one sees another's change only once it is written.
 */
#include "mcplaunch/mcplaunch.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hash/hash.h"
#include "mcp/workspace_fingerprint.h"
#include "testing/temp_dir.h"

namespace qm::mcplaunch {
namespace {

using qm::testing::ReadFile;
using qm::testing::WriteFile;

class LaunchStoreTest : public qm::testing::TempDirTest {
 protected:
  std::string home() const { return (dir() / "home").string(); }
  std::string file() const { return StatePath(home()); }
  // Returns a new handle each time, outside the shared map of ForWorkspace. A Manager holds a
  // mutex and cannot be moved, so this has to stay a direct return of a temporary.
  Manager handle(const std::string& ws) { return Manager(file(), mcp::WorkspaceFingerprint(ws)); }
};

TEST_F(LaunchStoreTest, AMissingFileIsEmptyAndRevokeCreatesItPrivate) {
  Manager m = handle("/ws/a");
  auto st = m.Load();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Version, 1);
  EXPECT_TRUE(st->LaunchGrants.empty());
  // Nothing matches, yet the file appears, because update writes even when the change did nothing.
  // The empty lists are left out of the text.
  ASSERT_TRUE(m.Revoke("srv"));
  EXPECT_EQ(ReadFile(file()), "{\n  \"version\": 1\n}\n");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(StatePath("  "), "");
  // A blank path is refused before update tries to create a lock file named just .lock.
  EXPECT_EQ(Manager("", "").Revoke("x").error().Message(), "MCP launch authorization state path is unavailable");
}

TEST_F(LaunchStoreTest, GrantsMatchExactlyAndRevokeTouchesOnlyThisWorkspace) {
  const std::string a = mcp::WorkspaceFingerprint("/ws/a");
  const std::string b = mcp::WorkspaceFingerprint("/ws/b");
  // No version key is given, which the parser accepts as 1. The two grants of a differ only in
  // digest and time; b's has the same server and source but must not merge with them.
  nlohmann::json doc = {{"launch_grants",
                         {{{"scope", "workspace"},
                           {"workspace_fingerprint", a},
                           {"server", "s"},
                           {"config_source", "project_mcp_json"},
                           {"identity_fingerprint", "old"},
                           {"created_at", "2026-01-01T00:00:00Z"}},
                          {{"scope", "workspace"},
                           {"workspace_fingerprint", a},
                           {"server", "s"},
                           {"config_source", "project_mcp_json"},
                           {"identity_fingerprint", "d1"},
                           {"created_at", "2026-02-01T00:00:00Z"}},
                          {{"scope", "workspace"},
                           {"workspace_fingerprint", b},
                           {"server", "s"},
                           {"config_source", "project_mcp_json"},
                           {"identity_fingerprint", "d1"},
                           {"created_at", "2026-03-01T00:00:00Z"}}}},
                        {"launcher_locks",
                         {{{"server", "s"},
                           {"workspace_fingerprint", a},
                           {"locator", "abc"},
                           {"resolved_version", "pkg@1.0.0"},
                           {"content_sha256", "c"},
                           {"updated_at", "2026-01-01T00:00:00Z"}}}},
                        {"legacy_imports", {{"k", "v"}}}};
  WriteFile(file(), doc.dump());

  Manager m = handle("/ws/a");
  auto st = m.Load();
  ASSERT_TRUE(st) << st.error().Message();
  // Two grants of one workspace, server and source merge into one: the
  // later's fields, the first one's creation time.
  ASSERT_EQ(st->LaunchGrants.size(), 2u);
  int ofA = 0;
  for (const auto& g : st->LaunchGrants) {
    if (g.WorkspaceFingerprint != a) continue;
    ++ofA;
    EXPECT_EQ(g.IdentityDigest, "d1");
    EXPECT_EQ(g.CreatedAt, "2026-01-01T00:00:00Z");
  }
  EXPECT_EQ(ofA, 1);

  struct Row {
    std::string server, source, digest;
    bool want;
  };
  // One row matches exactly and one after trimming the server; the others each change one thing:
  // the digest, the source, the server, or a digest left empty.
  for (const Row& r : std::vector<Row>{{"s", "project_mcp_json", "d1", true},
                                       {" s ", "project_mcp_json", "d1", true},
                                       {"s", "project_mcp_json", "d2", false},
                                       {"s", "project_config", "d1", false},
                                       {"t", "project_mcp_json", "d1", false},
                                       {"s", "project_mcp_json", "", false}}) {
    auto got = m.Granted(r.server, r.source, r.digest);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.want) << r.server << " " << r.source << " " << r.digest;
  }

  ASSERT_TRUE(m.Revoke("s"));
  EXPECT_FALSE(*m.Granted("s", "project_mcp_json", "d1"));
  Manager other = handle("/ws/b");
  EXPECT_TRUE(*other.Granted("s", "project_mcp_json", "d1"));
  auto after = nlohmann::json::parse(ReadFile(file()));
  EXPECT_EQ(after["launcher_locks"], doc["launcher_locks"]);
  EXPECT_EQ(after["legacy_imports"], doc["legacy_imports"]);
  EXPECT_EQ(after["launch_grants"].size(), 1u);

  ASSERT_TRUE(m.Grant("s", "project_mcp_json", "d3", Time{}));
  EXPECT_TRUE(*m.Granted("s", "project_mcp_json", "d3"));
}

TEST_F(LaunchStoreTest, UnknownVersionsAndBrokenFilesFailAndStayUntouched) {
  // The first body is valid JSON of version 2, the second fails in the decoder; both errors must
  // come before anything is written.
  for (const std::string& body : {std::string(R"({"version":2})"), std::string("{not json")}) {
    WriteFile(file(), body);
    Manager m = handle("/ws/a");
    auto st = m.Load();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(body.starts_with("{\"v")
                                                     ? "unsupported MCP launch authorization state version 2"
                                                     : "parse MCP launch authorization state: "))
        << st.error().Message();
    // These test the Result itself, which is false on an error; the bool inside a successful
    // Result would need a dereference.
    EXPECT_FALSE(m.Revoke("s"));
    EXPECT_FALSE(m.Granted("s", "project_mcp_json", "d"));
    EXPECT_EQ(ReadFile(file()), body);
  }
  WriteFile(file(), R"({"version":0})");
  Manager m = handle("/ws/a");
  ASSERT_TRUE(m.Revoke("s"));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(file()))["version"], 1);
}

TEST_F(LaunchStoreTest, OneHandlePerFileAndWorkspace) {
  // Compares the shared pointers, so it asks for the same Manager object and not for an equal one.
  EXPECT_EQ(ForWorkspace(home(), "/ws/a"), ForWorkspace(home(), "/ws/a"));
  EXPECT_NE(ForWorkspace(home(), "/ws/a"), ForWorkspace(home(), "/ws/b"));
  EXPECT_EQ(ForWorkspace(home(), "/ws/a")->Path(), file());
  EXPECT_EQ(ForWorkspace(home(), "/ws/a")->WorkspaceFingerprint(), mcp::WorkspaceFingerprint("/ws/a"));
}

TEST_F(LaunchStoreTest, LauncherLocksAreFoundPerWorkspaceAndKeptSortedThroughRewrites) {
  const std::string a = mcp::WorkspaceFingerprint("/ws/a");
  const std::string b = mcp::WorkspaceFingerprint("/ws/b");
  auto lock = [](std::string server, std::string ws, std::string locator, std::string version) {
    return nlohmann::json{{"server", server},          {"workspace_fingerprint", ws},
                          {"locator", locator},        {"resolved_version", version},
                          {"content_sha256", "c0ffee"}, {"updated_at", "2026-05-01T00:00:00Z"}};
  };
  // Written by other workspaces and an older program: out of order, with
  // grants and imports this program never made.
  nlohmann::json doc = {{"version", 1},
                        {"launch_grants",
                         {{{"scope", "workspace"},
                           {"workspace_fingerprint", b},
                           {"server", "z"},
                           {"config_source", "project_mcp_json"},
                           {"identity_fingerprint", "d"},
                           {"created_at", "2026-03-01T00:00:00Z"}}}},
                        {"launcher_locks",
                         {lock("z", a, "k1", "z@2.0.0"), lock("fs", b, "k1", "fs@9.0.0"), lock("fs", a, "k1", "fs@1.2.3")}},
                        {"legacy_imports", {{"from", {1, 2, 3}}}}};
  WriteFile(file(), doc.dump());
  Manager m = handle("/ws/a");
  // Two locks are named fs with key k1, and b's stands first in the file; the fingerprint has to
  // pick 1.2.3 over 9.0.0. The spaces check the trimming.
  auto got = m.GetLauncherLock(" fs ", " k1 ");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ResolvedVersion, "fs@1.2.3");
  EXPECT_FALSE(m.GetLauncherLock("fs", "k2")->has_value());
  EXPECT_FALSE(handle("/ws/c").GetLauncherLock("fs", "k1")->has_value());

  // The z grant belongs to b and the z lock is no grant, so revoking z in a removes neither.
  ASSERT_TRUE(m.Revoke("z"));
  auto after = nlohmann::json::parse(ReadFile(file()));
  EXPECT_EQ(after["launch_grants"], doc["launch_grants"]);
  EXPECT_EQ(after["legacy_imports"], doc["legacy_imports"]);
  ASSERT_EQ(after["launcher_locks"].size(), 3u);
  // The rewrite sorts by server, so z moves from index 0 to index 2. The two fs locks tie on
  // locator as well and keep their file order.
  EXPECT_EQ(after["launcher_locks"][0]["server"], "fs");
  EXPECT_EQ(after["launcher_locks"][2], doc["launcher_locks"][0]);

  // The digest covers the five texts, escaped the standard way, never the time.
  LauncherLock l{"fs", a, "k1", "fs@1.2.3", "c0ffee", "2026-05-01T00:00:00Z"};
  LauncherLock later = l;
  later.UpdatedAt = "2027-01-01T00:00:00Z";
  EXPECT_EQ(LauncherLockFingerprint(l), LauncherLockFingerprint(later));
  later.ResolvedVersion = "fs@1.2.4";
  EXPECT_NE(LauncherLockFingerprint(l), LauncherLockFingerprint(later));
  // The expected text is a raw string, so each escape is six plain characters, as in the text that
  // is hashed.
  LauncherLock html{"a<b>&", "", "", "", "", ""};
  EXPECT_EQ(LauncherLockFingerprint(html),
            hash::Sha256Hex(R"({"Server":"a\u003cb\u003e\u0026","Workspace":"","Locator":"","ResolvedVersion":"",)"
                            R"("ContentSHA256":""})"));
}

TEST_F(LaunchStoreTest, TheWriteLockWaitsForALiveOwnerAndBreaksADeadOnesStaleLock) {
  ASSERT_TRUE(handle("/ws/a").Revoke("s"));
  const std::string lockPath = file() + ".lock";
  auto age = [&](int seconds) {
    const time_t t = ::time(nullptr) - seconds;
    struct utimbuf times {t, t};
    ASSERT_EQ(::utime(lockPath.c_str(), &times), 0);
  };
  // A child that has exited: its pid names no process any more.
  const pid_t gone = ::fork();
  // _exit ends the child without running exit handlers or flushing buffered output inherited from
  // the test process.
  if (gone == 0) ::_exit(0);
  // Needed for the pid to disappear: an exited child that was not waited for remains as a zombie,
  // and kill with signal 0 still succeeds on it.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  struct Row {
    std::string content;
    int ageSeconds;
    bool proceeds;
  };
  // A dead pid or no pid at all, 60 seconds old, is broken. The test's own pid is alive, so age
  // does not matter. A dead owner's lock of 1 second ages to about 3 during the wait, still under
  // 30.
  for (const Row& r : std::vector<Row>{
           {std::to_string(gone) + " 0123456789abcdef0123456789abcdef\n", 60, true},
           {"garbage\n", 60, true},
           {std::to_string(::getpid()) + " 0123456789abcdef0123456789abcdef\n", 60, false},
           {std::to_string(gone) + " 0123456789abcdef0123456789abcdef\n", 1, false},
       }) {
    WriteFile(lockPath, r.content);
    age(r.ageSeconds);
    const auto begun = std::chrono::steady_clock::now();
    auto done = handle("/ws/a").Revoke("s");
    const auto took = std::chrono::steady_clock::now() - begun;
    if (r.proceeds) {
      EXPECT_TRUE(done) << r.content;
      EXPECT_LT(took, std::chrono::seconds(1)) << r.content;
      EXPECT_FALSE(std::filesystem::exists(lockPath)) << r.content;
    } else {
      ASSERT_FALSE(done) << r.content;
      EXPECT_EQ(done.error().Message(), "timed out waiting for MCP authorization state lock");
      // The wait lasts the full 2 second budget of update; 1900 ms leaves some slack.
      EXPECT_GE(took, std::chrono::milliseconds(1900));
      EXPECT_EQ(ReadFile(lockPath), r.content) << "a held lock is never deleted by a waiter";
    }
    std::filesystem::remove(lockPath);
  }
  EXPECT_TRUE(fileLockOwnerAlive(std::to_string(::getpid()) + " t"));
  // kill with pid 0 would address the caller's own process group and succeed, so 0 must be refused
  // before the call.
  EXPECT_FALSE(fileLockOwnerAlive("0 t"));
  EXPECT_FALSE(fileLockOwnerAlive(""));
}

TEST_F(LaunchStoreTest, AWriterKilledMidRewriteLeavesAWholeFile) {
  ASSERT_TRUE(handle("/ws/a").Grant("keep", "project_mcp_json", "d", Time{}));
  const pid_t child = ::fork();
  if (child == 0) {
    Manager m(file(), mcp::WorkspaceFingerprint("/ws/a"));
    // Step i grants one name and revokes the one granted 25 steps earlier: s0 comes at step 0 and
    // goes at step 25. The file keeps changing without growing steadily. The loop has no exit; the
    // parent's SIGKILL ends it.
    for (int i = 0;; ++i) {
      (void)m.Grant("s" + std::to_string(i % 50), "project_mcp_json", "d", Time{});
      (void)m.Revoke("s" + std::to_string((i + 25) % 50));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  Manager m = handle("/ws/a");
  auto st = m.Load();
  ASSERT_TRUE(st) << st.error().Message();
  // The child never names keep, so it must be present whichever rewrite was the last.
  EXPECT_TRUE(*m.Granted("keep", "project_mcp_json", "d"));
  // The lock the child may have held is broken once it is old enough.
  const std::string lockPath = file() + ".lock";
  // The lock is there only if the kill fell between taking and releasing it. The child is already
  // reaped, so 60 seconds of age is enough for Revoke to break it.
  if (std::filesystem::exists(lockPath)) {
    const time_t t = ::time(nullptr) - 60;
    struct utimbuf times {t, t};
    ASSERT_EQ(::utime(lockPath.c_str(), &times), 0);
  }
  EXPECT_TRUE(m.Revoke("s1"));
}

}  // namespace
}  // namespace qm::mcplaunch
