// A saving process killed at any point leaves the project file with its old
// text or its new one, never a mixture.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "config/edit_load.h"
#include "config/render/write.h"
#include "config/test_env.h"
#include "fileutil/atomic.h"
#include "platform/env.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;

const std::string kBase =
    "# the team's file\n"
    "[team]\n"
    "owner = \"ops\"\n"
    "\n"
    "[ui]\n"
    "theme = \"dark\" # ours\n"
    "\n"
    "[agent]\n"
    "house_style = \"x\"\n"
    "temperature = 0.5\n";

// Saves the theme back and forth; each rename is a step the round may stop at.
TEST(ConfigSaveCrashChild, Saver) {
  if (testing::ChildRole() != "config-saver") GTEST_SKIP() << "runs only as a crash-test child";
  platform::ScopedUserDirs dirs(testenv::QueriesFor(platform::Getenv("QM_SAVE_HOME")));
  const std::string file = platform::Getenv("QM_SAVE_FILE");
  testing::KillAtStep at;
  fileutil::ScopedMoveSeams seams([&](const fs::path& from, const fs::path& to) {
    at.Step();
    auto r = fileutil::SystemRename(from, to);
    at.Step();
    return r;
  });
  testing::ChildReport("start");
  for (int i = 0; i < 400; ++i) {
    auto cfg = loadForEditStrict(file, false);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->UI.Theme = i % 2 == 0 ? "light" : "dark";
    cfg->Agent.Temperature = i % 3 == 0 ? 0.5 : 0.75;
    ASSERT_TRUE(SaveTo(*cfg, file));
  }
}

class ConfigSaveCrashTest : public testenv::ConfigEnvTest {};

TEST_F(ConfigSaveCrashTest, KilledSaveLeavesOldOrNewText) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::MemoryTempDir mem;
  const fs::path file = mem.Path() / "quillmot.toml";
  // Every text a save can leave: the two themes by the two temperatures.
  std::set<std::string> texts;
  for (const char* theme : {"dark", "light"}) {
    for (const char* temp : {"0.5", "0.75"}) {
      std::string t = kBase;
      t.replace(t.find("theme = \"dark\""), 14, std::string("theme = \"") + theme + "\"");
      t.replace(t.find("temperature = 0.5"), 17, std::string("temperature = ") + temp);
      texts.insert(t);
    }
  }
  std::mt19937 rng(testing::CrashSeed());
  int killed = 0;
  for (int round = 0; round < 40; ++round) {
    testing::WriteFile(file, kBase);
    // Even rounds stop at one of the first rename steps, odd ones at random.
    const int step = round % 2 == 0 ? round / 2 + 1 : 0;
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng));
    testing::CrashOutcome out = testing::RunCrashRound(
        "ConfigSaveCrashChild.Saver", "config-saver",
        {{"QM_SAVE_HOME", home().string()}, {"QM_SAVE_FILE", file.string()}}, step, delay);
    killed += out.killed ? 1 : 0;
    const std::string now = testing::ReadFile(file);
    ASSERT_TRUE(texts.contains(now)) << "round " << round << " seed " << testing::CrashSeed() << ":\n" << now;
  }
  EXPECT_GT(killed, 30);
}

}  // namespace
}  // namespace qm::config
