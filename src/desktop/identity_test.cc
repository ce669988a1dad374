/*
 * Runs the start-up step against an install folder made for the test, with one desktop entry that
 * can be repaired and one that is too large. It then checks the entry's text and the log.
 */
#include "desktop/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "appidentity/desktop_entry.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppIdentity, StartUpRepairsTheProgramsEntriesAndLogsWhatFailed) {
  qm::testing::TempDir tmp;
  const fs::path root = tmp.Path() / "install";
  fs::create_directories(root);
  std::ofstream(root / "quillmot-desktop") << "#!/bin/sh\n";
  const fs::path entry = root / "Quillmot.desktop";
  std::ofstream(entry) << "[Desktop Entry]\nExec=" << (root / "quillmot-desktop").string() << "\n";
  const fs::path huge = root / "quillmot-huge.desktop";
  // One byte over the limit, so this entry is the one whose repair fails and gets logged.
  std::ofstream(huge) << std::string(appidentity::kMaxDesktopEntry + 1, '#');
  // Points the user's data and desktop folders into the temporary folder before the shell is made,
  // to keep the test off the real ones.
  platform::ScopedEnv env({{"XDG_DATA_HOME", (tmp.Path() / "data").string()},
                           {"XDG_DESKTOP_DIR", (tmp.Path() / "desk").string()}});
  auto shell = appidentity::SystemShell();

  std::ostringstream log;
  std::string asked;
  applyAppIdentity(log, *shell, [&](std::string_view exe) -> Result<std::string> {
    asked = std::string(exe);
    return root.string();
  });
  EXPECT_EQ(asked, fs::read_symlink("/proc/self/exe").string()) << "the running program's path";
  EXPECT_NE(slurp(entry).find("StartupWMClass=Quillmot\n"), std::string::npos) << slurp(entry);
  // rfind with position 0 tests for a prefix: the log must open with the shortcut failure, so
  // nothing was logged for the process identity before it.
  EXPECT_EQ(log.str().rfind("quillmot-next: repair shortcut identity: ", 0), 0u) << log.str();
  EXPECT_NE(log.str().find(huge.string()), std::string::npos) << log.str();

  // A root that cannot be resolved repairs nothing and says nothing.
  std::ostringstream quiet;
  applyAppIdentity(quiet, *shell, [](std::string_view) -> Result<std::string> { return Failf("no root"); });
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace qm::desktop
