/*
 * Checks the shared paths by comparing results with values spelled out from the fixture's folders.
 * Several tests work in steps: they ask for a path, then create a file, set a variable or swap the
 * platform folders, and ask again, so the order of the writes is part of what is checked. Scoped
 * objects replace the layout and user folders and must stay alive while the paths are computed.
 * The slug tests need no fixture and only pin a layout.
 */
#include <gtest/gtest.h>

#include "config/layout.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

class WellKnownTest : public ConfigEnvTest {};

TEST_F(WellKnownTest, DataPaths) {
  const std::string q = quillmotHome().string();
  EXPECT_EQ(userConfigPath(), q + "/config.toml");
  EXPECT_EQ(UserCredentialsPath(), q + "/.env");
  EXPECT_EQ(RemoteKnownHostsPath(), q + "/remote/known_hosts");
  EXPECT_EQ(MissingReasoningWarnStateDir(), q + "/state");
  EXPECT_EQ(SessionDir(), q + "/sessions");
  EXPECT_EQ(StatsDir(), q + "/stats");
  EXPECT_EQ(WorkspaceLeaseDir(), home().string() + "/.cache/quillmot/workspace-leases");
  // Each separator turns into "-", so "/w/App" becomes "-w-App"; a blank workspace gives "" and
  // not a folder shared by unnamed workspaces.
  EXPECT_EQ(ProjectSessionDir("/w/App"), q + "/projects/-w-App/sessions");
  EXPECT_EQ(ProjectSessionDir("  "), "");
}

TEST_F(WellKnownTest, EmptyWhenNoRoot) {
  // Queries with no functions set leave home, config and cache unknown for the rest of this test.
  platform::ScopedUserDirs none(platform::UserDirQueries{});
  EXPECT_EQ(userConfigPath(), "");
  EXPECT_EQ(UserCredentialsPath(), "");
  EXPECT_EQ(SessionDir(), "");
  EXPECT_EQ(ProjectSessionDir("/w"), "");
  // The display path is text for the user, so it shows a placeholder where the others return "".
  EXPECT_EQ(userConfigDisplayPath(), "<os-config-dir>/quillmot/config.toml");
}

TEST_F(WellKnownTest, LegacyLocations) {
  const std::string xdg = home().string() + "/.config/quillmot/config.toml";
  // The support folder of this layout is the XDG folder, so both name one file.
  EXPECT_EQ(legacyXDGConfigPaths(), std::vector<std::string>{xdg});
  // Neither file exists yet, so the load path falls back to the current location.
  EXPECT_EQ(userConfigLoadPath(), quillmotHome().string() + "/config.toml");
  WriteFile(xdg, "");
  EXPECT_EQ(userConfigLoadPath(), xdg);
  WriteFile(quillmotHome() / "config.toml", "");
  // With both files present the current one wins over the legacy one.
  EXPECT_EQ(userConfigLoadPath(), quillmotHome().string() + "/config.toml");
  EXPECT_EQ(userConfigCandidatePaths().front(), quillmotHome().string() + "/config.toml");
  EXPECT_EQ(QuillmotManagedConfigPaths().back(), home().string() + "/.quillmot/config.json");

  // An explicit home turns the legacy lookups off, which leaves its own config.toml as the single
  // managed path.
  env().Set("QUILLMOT_HOME", (dir() / "qh").string());
  EXPECT_TRUE(legacyXDGConfigPaths().empty());
  EXPECT_EQ(legacyOSSupportDir(), "");
  EXPECT_EQ(legacyConfigPath(), "");
  EXPECT_EQ(QuillmotManagedConfigPaths(), std::vector<std::string>{(dir() / "qh" / "config.toml").string()});
}

TEST_F(WellKnownTest, DisplayPath) {
  EXPECT_EQ(userConfigDisplayPath(), "~/.quillmot/config.toml");
  env().Set("QUILLMOT_HOME", "/opt/qm");
  EXPECT_EQ(userConfigDisplayPath(), "/opt/qm/config.toml");
}

TEST(WorkspaceSlug, CaseAndSeparators) {
  {
    ScopedLayout windows("windows");
    // The colon and the backslash each become "-", hence the two dashes after "c".
    EXPECT_EQ(WorkspaceSlug("C:\\Work\\App"), "c--work-app");
    EXPECT_EQ(WorkspaceSlug("C:\\work\\APP"), WorkspaceSlug("c:\\Work\\app"));
  }
  ScopedLayout linux("linux");
  EXPECT_EQ(WorkspaceSlug("/home/Me/My App"), "-home-Me-My App");
  EXPECT_NE(WorkspaceSlug("/w/App"), WorkspaceSlug("/w/app"));
}

TEST(WorkspaceSlug, BoundedNames) {
  ScopedLayout linux("linux");
  const std::string base(250, 'a');
  // The full slug is 1 + 250 + 13 = 264 bytes, so it is cut to 255 - 17 = 238 and gets "-" plus a
  // 16-character hash. Both names share those 238 bytes, and only the hash keeps them apart.
  const std::string s1 = WorkspaceSlug("/" + base + "/first/of/two");
  const std::string s2 = WorkspaceSlug("/" + base + "/second/of/two");
  EXPECT_LE(s1.size(), 255u);
  EXPECT_EQ(s1.size(), 255u);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(s1.substr(0, 238), s2.substr(0, 238));
  EXPECT_EQ(s1[238], '-');

  // A name of exactly the limit stays whole and gets no hash.
  EXPECT_EQ(boundFilenameComponent(std::string(255, 'x'), 255), std::string(255, 'x'));
  // A multi-byte letter across the cut is dropped whole.
  const std::string name = std::string(237, 'x') + "é" + std::string(40, 'y');
  // The two bytes of the letter sit at offsets 237 and 238, so a cut at 238 would split it.
  // Keeping 237 bytes plus the 17-byte ending gives 254, one under the limit.
  const std::string cut = boundFilenameComponent(name, 255);
  EXPECT_EQ(cut.substr(0, 238), std::string(237, 'x') + "-");
  EXPECT_EQ(cut.size(), 237u + 17u);
  EXPECT_EQ(boundFilenameComponent("abc", 0), "abc");
}

TEST_F(WellKnownTest, CommandRootsOnWindows) {
  // Windows paths are relative here: what the lookup touches under them
  // (the plugin registry's lock) lands in the test's folder, not the cwd.
  struct inFolder {
    // Initialised before the constructor body runs, so it holds the folder to return to.
    std::filesystem::path was = std::filesystem::current_path();
    explicit inFolder(const std::filesystem::path& d) { std::filesystem::current_path(d); }
    ~inFolder() { std::filesystem::current_path(was); }
  } here(dir());
  ScopedLayout windows("windows");
  platform::UserDirQueries q;
  q.home = []() -> Result<std::string> { return std::string("C:\\Users\\a"); };
  q.config = []() -> Result<std::string> { return std::string("C:\\Users\\a\\AppData\\Roaming"); };
  q.cache = []() -> Result<std::string> { return std::string("C:\\Users\\a\\AppData\\Local"); };
  platform::ScopedUserDirs dirs(q);
  std::vector<std::string> got;
  for (const Root& r : CommandRootsForRoot("D:\\ws")) got.push_back(r.Path);
  // Later entries take precedence: the user's folders come first and the workspace's last, each
  // group ending in .quillmot, with the user config folder between them.
  EXPECT_EQ(got, (std::vector<std::string>{"C:\\Users\\a\\.claude\\commands", "C:\\Users\\a\\.agent\\commands",
                                           "C:\\Users\\a\\.agents\\commands", "C:\\Users\\a\\.quillmot\\commands",
                                           "C:\\Users\\a\\AppData\\Roaming\\quillmot\\commands",
                                           "D:\\ws\\.claude\\commands", "D:\\ws\\.agent\\commands",
                                           "D:\\ws\\.agents\\commands", "D:\\ws\\.quillmot\\commands"}));
}

TEST_F(WellKnownTest, SourcePathForRoot) {
  const auto ws = dir() / "ws";
  std::filesystem::create_directories(ws);
  // The three steps go from no file, to the user file alone, to the project file winning over it.
  EXPECT_EQ(SourcePathForRoot(ws.string()), "");
  WriteFile(quillmotHome() / "config.toml", "");
  EXPECT_EQ(SourcePathForRoot(ws.string()), (quillmotHome() / "config.toml").string());
  WriteFile(ws / "quillmot.toml", "");
  EXPECT_EQ(SourcePathForRoot(ws.string()), (ws / "quillmot.toml").string());
}

}  // namespace
}  // namespace qm::config
