/*
 * Checks the path rules, the search for the front end, the crash log and the instance identifier,
 * on temporary folders where files are needed. The crash log and identifier tests go through the
 * public functions only, so they fix names, counts and permissions rather than the steps inside.
 */
#include "desktop/paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/crashlog.h"
#include "desktop/instance.h"
#include "testing/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// The table pairs near misses with hits: "/events/" passes where "/eventsx" does not, and
// "/rewind/abc" passes where "/workspaces/x" does not, as only the former has a prefix entry.
TEST(DesktopPaths, APIAndHubPathsAndThePanePrefix) {
  struct Case {
    const char* path;
    bool api, hub;
  } cases[] = {
      {"/events", true, false},        {"/events/", true, false},       {"/eventsx", false, false},
      {"/rewind", true, false},        {"/rewind/abc", true, false},    {"/mcp/servers", true, false},
      {"/providers/x/y", true, false}, {"/mcp", true, false},           {"/workspaces/x", false, false},
      {"/config/repair", true, false}, {"/tree/", false, true},         {"/remotes/h/tree", false, true},
      {"/runtimes", false, true},      {"/runtimesx", false, false},    {"/index.html", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAPIPath(c.path), c.api) << c.path;
    EXPECT_EQ(isHubPath(c.path), c.hub) << c.path;
  }
  EXPECT_EQ(splitRuntimePath("/rt/r2/submit"), std::make_pair(std::string("r2"), std::string("/submit")));
  EXPECT_EQ(splitRuntimePath("/rt/r2"), std::make_pair(std::string("r2"), std::string("/")));
  EXPECT_EQ(splitRuntimePath("/status"), std::make_pair(std::string(""), std::string("/status")));
}

TEST(DesktopPaths, TheFrontEndIsFoundBesideTheProgramThenAboveThenHere) {
  qm::testing::TempDir tmp;
  // Two levels deep, so that the parent of the current folder, "a", is a place of its own inside
  // the temporary folder.
  const fs::path exe = tmp.Path() / "bin", cwd = tmp.Path() / "a" / "b";
  fs::create_directories(exe);
  fs::create_directories(cwd);
  auto found = frontendAssetsFrom(exe.string(), cwd.string());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), kFrontendMissing);
  // A folder named index.html does not count.
  fs::create_directories(cwd / "frontend-next" / "dist" / "index.html");
  EXPECT_FALSE(frontendAssetsFrom(exe.string(), cwd.string()));
  fs::create_directories(tmp.Path() / "a" / "frontend-next" / "dist");
  std::ofstream(tmp.Path() / "a" / "frontend-next" / "dist" / "index.html") << "<p>";
  // The expected path has no "b/..", so this also checks that the result is normalised.
  EXPECT_EQ(*frontendAssetsFrom(exe.string(), cwd.string()), (tmp.Path() / "a" / "frontend-next" / "dist").string());
  fs::create_directories(exe / "frontend-next" / "dist");
  std::ofstream(exe / "frontend-next" / "dist" / "index.html") << "<p>";
  // The copy under "a" is still there, so this hit shows that the place beside the program comes
  // first.
  EXPECT_EQ(*frontendAssetsFrom(exe.string(), cwd.string()), (exe / "frontend-next" / "dist").string());
}

TEST(DesktopCrashLog, SixOpensLeaveFiveAndOtherFilesStay) {
  qm::testing::TempDir home;
  const fs::path logs = home.Path() / "logs";
  // A folder with a matching name and, below, a file with another ending: neither may be counted
  // or removed by the pruning. Creating "logs" here also means that the mode check at the end is
  // about a folder that already existed.
  fs::create_directories(logs / "kestry-folder.log");
  std::ofstream(logs / "kestry-00000000-000000-1.txt") << "x";
  // Stamps 20000100 to 20000104 need not be real dates, since only their order as text counts.
  // With the log opened next there are six.
  for (int i = 0; i < 5; ++i) std::ofstream(logs / ("kestry-2000010" + std::to_string(i) + "-000000-1.log")) << "old";
  auto [log, err] = openCrashLog(home.Path().string());
  ASSERT_FALSE(err) << err.Message();
  *log.Writer << "quillmot-next: hello\n";
  log.Close();
  int logsLeft = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".log") && !e.is_directory()) ++logsLeft;
  }
  EXPECT_EQ(logsLeft, 5);
  EXPECT_FALSE(fs::exists(logs / "kestry-20000100-000000-1.log"));  // the oldest went
  EXPECT_TRUE(fs::exists(logs / "kestry-folder.log"));
  EXPECT_TRUE(fs::exists(logs / "kestry-00000000-000000-1.txt"));
  struct stat st{};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A blank home: standard error alone, no error.
  auto [plain, plainErr] = openCrashLog("  ");
  EXPECT_FALSE(plainErr);
  ASSERT_TRUE(plain.Writer);
}

// The zone is set to UTC for the whole process because the name is built from local time; without
// it the expected hour would depend on the machine.
TEST(DesktopCrashLog, TheNameIsTheLocalTimeAndThePid) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-12-17 14:05:01 UTC
  const Time t{std::chrono::seconds(1797516301)};
  EXPECT_EQ(crashLogName(t, 4242), "kestry-20261217-140501-4242.log");
}

// The link and the trailing slash must give the identifier of the folder itself. "other" is never
// created, yet it must still get an identifier, and a different one.
TEST(DesktopInstance, TheIdentifierFollowsTheCanonicalHome) {
  qm::testing::TempDir tmp;
  fs::create_directories(tmp.Path() / "home");
  fs::create_directory_symlink(tmp.Path() / "home", tmp.Path() / "link");
  const std::string a = singleInstanceID((tmp.Path() / "home").string());
  EXPECT_EQ(a, singleInstanceID((tmp.Path() / "link").string()));
  EXPECT_EQ(a, singleInstanceID((tmp.Path() / "home").string() + "/"));
  EXPECT_NE(a, singleInstanceID((tmp.Path() / "other").string()));
  // A blank home gives the base alone, without the dot and the digits.
  EXPECT_EQ(singleInstanceID(" "), "com.quillmot.kestry");
  // The first 8 bytes of the digest give 16 hex digits.
  EXPECT_EQ(a.size(), std::string("com.quillmot.kestry.").size() + 16);
}

}  // namespace
}  // namespace qm::desktop
