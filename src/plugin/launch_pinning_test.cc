// Launcher pinning, the code-graph cap, identity URLs and runtime identity:
// the comparison keys and launch rewrites of a record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hash/hash.h"
#include "mcp/workspace_fingerprint.h"
#include "plugin/codegraph.h"
#include "plugin/host.h"
#include "plugin/mcp_servers_test.h"
#include "plugin/runtime_identity.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "testing/temp_dir.h"

namespace qm::plugin {
namespace {

using ::testing::HasSubstr;

// The name "fs" matters to the stored-lock test: the lock it writes is filed under that server
// name, so a spec with another name does not find it.
Spec runnerSpec(std::string command, std::vector<std::string> args) {
  Spec s;
  s.Name = "fs";
  s.Command = std::move(command);
  s.Args = std::move(args);
  return s;
}

// Each row goes through both halves of pinning: finding the package argument, then putting the
// resolved version in its place.
TEST(LauncherPinning, FindsTheLocatorAndRewritesTheLaunchOfEachRunner) {
  // One lock serves all rows; only ResolvedVersion changes, and the digest expected at the end of
  // each pass is computed from that changed lock.
  mcplaunch::LauncherLock lock{"fs", "", "key", "", "c", ""};
  // launch and identity differ by the flag that pinning adds to keep the runner off the network.
  // Where the configured arguments already hold such a flag, both lists are equal.
  struct Row {
    std::string command;
    std::vector<std::string> args;
    std::string locator;  // "" when none is found
    std::string resolved;
    std::vector<std::string> launch, identity;
  };
  // Forty hex digits count as a full commit ID, so in the git row only the part after the last '@'
  // is replaced; a shorter value would replace the whole locator.
  const std::string sha(40, 'a');
  for (const Row& r : std::vector<Row>{
           {"npx", {"-y", "pkg", "--root", "."}, "pkg", "pkg@1.2.3",
            {"-y", "--offline", "pkg@1.2.3", "--root", "."}, {"-y", "pkg@1.2.3", "--root", "."}},
           {"C:/Program Files/nodejs/NPX.EXE", {"--registry=https://r", "pkg@^1"}, "pkg@^1", "pkg@1.4.0",
            {"--registry=https://r", "--offline", "pkg@1.4.0"}, {"--registry=https://r", "pkg@1.4.0"}},
           {"npx", {"-p", "pkg", "cmd"}, "", "", {}, {}},
           {"npx", {"--offline", "pkg"}, "pkg", "pkg@2.0.0", {"--offline", "pkg@2.0.0"}, {"--offline", "pkg@2.0.0"}},
           {"uvx", {"--from", "tool==1.*", "tool-cmd"}, "tool==1.*", "tool==1.5.0",
            {"--offline", "--from", "tool==1.5.0", "tool-cmd"}, {"--from", "tool==1.5.0", "tool-cmd"}},
           {"uvx", {"--from=tool>=1", "tool-cmd"}, "tool>=1", "tool==1.5.0",
            {"--offline", "--from=tool==1.5.0", "tool-cmd"}, {"--from=tool==1.5.0", "tool-cmd"}},
           {"/usr/bin/bunx", {"--bun", "pkg"}, "pkg", "pkg@3.0.0", {"--bun", "--no-install", "pkg@3.0.0"},
            {"--bun", "pkg@3.0.0"}},
           {"bunx", {"--no-install", "pkg"}, "pkg", "pkg@3.0.0", {"--no-install", "pkg@3.0.0"},
            {"--no-install", "pkg@3.0.0"}},
           {"npx", {"git+https://example.com/org/repo.git@main"}, "git+https://example.com/org/repo.git@main", sha,
            {"--offline", "git+https://example.com/org/repo.git@" + sha}, {"git+https://example.com/org/repo.git@" + sha}},
       }) {
    Spec s = runnerSpec(r.command, r.args);
    auto loc = launcherLocatorForSpec(s);
    ASSERT_TRUE(loc) << r.command;
    EXPECT_EQ(loc->locator, r.locator) << r.command;
    // A known runner without a recognisable package still yields a locator object, with an empty
    // string in it. In the "-p" row the flag is not in the list of flags without a value, so the
    // search stops there.
    if (r.locator.empty()) continue;
    lock.ResolvedVersion = r.resolved;
    Spec pinned = applyLauncherResolution(s, true, *loc, lock);
    EXPECT_EQ(pinned.LaunchArgs, r.launch) << r.command;
    EXPECT_EQ(pinned.LauncherIdentityArgs, r.identity) << r.command;
    EXPECT_EQ(pinned.Args, r.args) << "the configured arguments stay";
    EXPECT_EQ(pinned.LauncherDigest, mcplaunch::LauncherLockFingerprint(lock));
  }
  // For a command that is no runner the result is empty altogether, unlike the "-p" row above.
  EXPECT_FALSE(launcherLocatorForSpec(runnerSpec("node", {"server.js"})));
}

TEST(LauncherPinning, AStoredLockPinsOnceAndABrokenStoreFailsTheLaunch) {
  ::qm::testing::TempDir dir;
  const std::string home = (dir.Path() / "home").string();
  const std::string ws = (dir.Path() / "ws").string();
  const std::string file = mcplaunch::StatePath(home);
  std::filesystem::create_directories(home);
  // The lookup goes by server name, workspace and the SHA-256 of the locator text, so the document
  // must hold the hash of "pkg" and not the word itself.
  nlohmann::json doc = {{"version", 1},
                        {"launcher_locks",
                         {{{"server", "fs"},
                           {"workspace_fingerprint", mcp::WorkspaceFingerprint(ws)},
                           {"locator", hash::Sha256Hex("pkg")},
                           {"resolved_version", "pkg@1.0.0"},
                           {"content_sha256", "c"},
                           {"updated_at", "2026-01-01T00:00:00Z"}}}}};
  ::qm::testing::WriteFile(file, doc.dump());
  // applyStoredLauncherLock takes its spec by value, so s stays without a digest and each later
  // call with it or a copy of it consults the store again.
  Spec s = runnerSpec("npx", {"-y", "pkg"});
  s.LaunchManager = mcplaunch::ForWorkspace(home, ws);
  auto pinned = applyStoredLauncherLock(s);
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(pinned->LaunchArgs, (std::vector<std::string>{"-y", "--offline", "pkg@1.0.0"}));
  // A record that carries a digest stays as it is, even with a newer lock.
  doc["launcher_locks"][0]["resolved_version"] = "pkg@2.0.0";
  ::qm::testing::WriteFile(file, doc.dump());
  auto again = applyStoredLauncherLock(*pinned);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LaunchArgs, pinned->LaunchArgs);
  // Another server, or no lock: launched as configured.
  Spec other = s;
  // The stored lock belongs to "fs", so the lookup finds nothing for this name and LaunchArgs
  // stays empty.
  other.Name = "other";
  EXPECT_TRUE(applyStoredLauncherLock(other)->LaunchArgs.empty());
  ::qm::testing::WriteFile(file, R"({"version":2})");
  // A store that cannot be understood must surface as an error; falling back to the configured
  // arguments would start an unpinned package.
  auto broken = applyStoredLauncherLock(s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "unsupported MCP launch authorization state version 2");
  // Records that use no runner never read the store.
  EXPECT_TRUE(applyStoredLauncherLock(runnerSpec("node", {"x.js"})));
}

// Slots are counted for the whole process, so the test takes them directly instead of starting
// four servers, and must give them all back at the end.
TEST(CodeGraphCap, AFifthServerIsRefusedUntilOneCloses) {
  QM_REQUIRE_NODE();
  std::vector<slotRelease> held;
  // Starts from the slots already in use and takes only what is left up to the cap.
  for (int i = codeGraphSlotsInUse(); i < kCodeGraphCap; ++i) {
    auto slot = acquireCodeGraphSlot();
    ASSERT_TRUE(slot);
    held.push_back(*slot);
  }
  // The blanks and capitals are deliberate: the name must still be recognised as codegraph for the
  // cap to apply.
  Spec s = TestServer(" CodeGraph ");
  auto refused = Host().Add(Background(), s);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("codegraph: 4 instances already running (cap 4); not starting another to avoid "
                        "file-descriptor exhaustion — close some tabs/sessions or set codegraph off for this one"));
  // Giving one slot back twice frees one slot only.
  held.back()();
  held.back()();
  EXPECT_EQ(codeGraphSlotsInUse(), kCodeGraphCap - 1);
  {
    // With one slot free the same spec now connects and takes it; Close must return it, which the
    // count after this block checks.
    Host host;
    auto tools = host.Add(Background(), s);
    ASSERT_TRUE(tools) << tools.error().Message();
    EXPECT_EQ(codeGraphSlotsInUse(), kCodeGraphCap);
    host.Close();
  }
  EXPECT_EQ(codeGraphSlotsInUse(), kCodeGraphCap - 1);
  // The last entry was released twice above and is called here once more. Releases must therefore
  // be idempotent for the count to end at 0 and not below.
  for (auto& r : held) r();
  EXPECT_EQ(codeGraphSlotsInUse(), 0);
}

// Scheme and host are lowercased, the default port and the fragment go, while credentials and the
// order of the query stay. Text that is no URL is only trimmed.
TEST(IdentityURL, TheLegacyFormKeepsUserInformationAndQuery) {
  struct Row {
    std::string in, legacy;
  };
  for (const Row& r : std::vector<Row>{
           {"HTTPS://u:p@Example.COM:443/x?page=2&api_key=s3&page=1#f", "https://u:p@example.com/x?page=2&api_key=s3&page=1"},
           {"http://[::1]:80/x", "http://[::1]/x"},
           {"  not a url  ", "not a url"},
       }) {
    EXPECT_EQ(legacyNormalizeIdentityURL(r.in), r.legacy) << r.in;
  }
  Spec plain;
  plain.URL = "https://example.com/mcp";
  EXPECT_FALSE(legacySchemaCacheKey(plain)) << "a URL without credentials has one form";
  plain.URL = "https://u:p@example.com/mcp";
  EXPECT_TRUE(legacySchemaCacheKey(plain));
  // Case and separators vary here, yet all of these count as credentials. The plurals "keys" and
  // "tokens" below do not, so a plain substring search would be too broad.
  for (std::string_view k : {"Access-Key", "x_api_key", "refreshToken", "SIG", "client_secret"})
    EXPECT_TRUE(credentialURLQueryKey(k)) << k;
  for (std::string_view k : {"keys", "page", "tokens"}) EXPECT_FALSE(credentialURLQueryKey(k)) << k;
}

// Every row changes one field of a fresh copy of base and says whether a running server may still
// be used for the result. Fields that do not alter the running process or its calls must not force
// a restart.
TEST(RuntimeIdentity, OnlyWhatChangesTheRunningServerCounts) {
  Spec base = runnerSpec("node", {"a.js"});
  // Set so that the " HTTP " row compares two spellings of one transport, with blanks and case
  // ignored as well.
  base.Type = "streamable-http";
  struct Row {
    const char* what;
    std::function<void(Spec&)> change;
    bool matches;
  };
  std::ostringstream sink;
  for (const Row& r : std::vector<Row>{
           {"authorised", [](Spec& s) { s.Authorized = true; }, true},
           {"stderr writer", [&](Spec& s) { s.Stderr = &sink; }, true},
           {"type http", [](Spec& s) { s.Type = " HTTP "; }, true},
           {"blank name edges", [](Spec& s) { s.Name = " fs "; }, true},
           {"call timeout", [](Spec& s) { s.CallTimeout = std::chrono::seconds(9); }, false},
           {"arguments", [](Spec& s) { s.Args.push_back("b"); }, false},
           {"empty tool timeouts", [](Spec& s) { s.ToolTimeouts.emplace(); }, true},
           {"process mode junk", [](Spec& s) { s.ProcessMode = "weird"; }, true},
           {"launcher digest", [](Spec& s) { s.LauncherDigest = "d"; }, false},
       }) {
    Spec other = base;
    r.change(other);
    EXPECT_EQ(MCPRuntimeSpecMatches(base, other), r.matches) << r.what;
  }
}

// ToolsForSpec compares the whole runtime identity, while ToolsFor asks by name alone. With one
// argument added, the first refuses and the second still answers for the same running server.
TEST(HostQueries, ToolsForSpecRefusesAServerStartedFromOtherArguments) {
  QM_REQUIRE_NODE();
  auto host = std::make_shared<Host>();
  Spec s = TestServer("files");
  ASSERT_TRUE(host->Add(Background(), s));
  EXPECT_TRUE(host->HasClientForSpec(s));
  Spec changed = s;
  changed.Args.push_back("extra");
  auto got = host->ToolsForSpec(Background(), changed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "connected MCP server \"files\" identity does not match the current runtime configuration");
  EXPECT_FALSE(host->HasClientForSpec(changed));
  EXPECT_TRUE(host->ToolsFor(Background(), "files"));
  ASSERT_TRUE(host->ToolsForSpec(Background(), s));
  auto rows = host->Servers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Transport, "stdio");
  EXPECT_GT(rows[0].Tools, 0);
  // The number and the list describe the same tools, so they have to agree in size.
  EXPECT_EQ(rows[0].ToolList.size(), static_cast<size_t>(rows[0].Tools));
  host->Close();
  // A closed host reports the closing itself rather than an unknown server, and lists no rows.
  EXPECT_EQ(host->ToolsFor(Background(), "files").error().Message(), "plugin host is closed");
  EXPECT_TRUE(host->Servers().empty());
}

}  // namespace
}  // namespace qm::plugin
