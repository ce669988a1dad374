// Two processes changing the installed state at once keep each other's rows.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "pluginpkg/state.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::pluginpkg {
namespace {

// Runs as the body of both children of the test below and is skipped in an ordinary run, where the
// role differs. Each Upsert is its own load, change and save, so the loop gives the two processes
// 50 chances each to overwrite one another.
TEST(StateLockChild, Upserter) {
  if (testing::ChildRole() != "plugin-upserter") GTEST_SKIP() << "runs only as a child";
  const std::string home = platform::Getenv("QM_STATE_HOME"), prefix = platform::Getenv("QM_STATE_PREFIX");
  testing::ChildReport("start");
  for (int i = 0; i < 50; ++i) {
    InstalledPlugin row;
    // The prefix keeps the two sets of names apart, a-0 to a-49 and b-0 to b-49, so no row
    // replaces another and a short count can only mean a lost write.
    row.Name = prefix + "-" + std::to_string(i);
    row.Root = "plugins/x";
    row.Enabled = i % 2 == 0;
    ASSERT_TRUE(Upsert(home, row));
  }
  testing::ChildReport("done");
}

TEST(StateLockTest, TwoProcessesUpsertingKeepEveryRow) {
  // A child runs this same binary, so without the skip it could spawn children of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir home;
  auto a = testing::ChildProcess::SpawnSelf("StateLockChild.Upserter", "plugin-upserter",
                                            {{"QM_STATE_HOME", home.Path().string()}, {"QM_STATE_PREFIX", "a"}});
  // Both children are started before either is waited for; waiting in between would run them one
  // after the other and prove nothing about the lock.
  auto b = testing::ChildProcess::SpawnSelf("StateLockChild.Upserter", "plugin-upserter",
                                            {{"QM_STATE_HOME", home.Path().string()}, {"QM_STATE_PREFIX", "b"}});
  for (auto* c : {&a, &b}) {
    const int status = c->Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A skipped test also exits with 0, so the last report is what proves that the child went
    // through its whole loop.
    EXPECT_EQ(c->ReadRest().back(), "done");
  }
  auto st = LoadState(home.Path().string());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Plugins.size(), 100u);

  // Within one process the same lock serialises; SetEnabled and Remove act on the row named exactly.
  ASSERT_TRUE(SetEnabled(home.Path().string(), "a-1", true));
  EXPECT_EQ(SetEnabled(home.Path().string(), "A-1", true).error().Message(), "plugin \"A-1\" is not installed");
  auto removed = Remove(home.Path().string(), "a-1");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->found);
  // Row a-1 has an odd index and was stored disabled, so true here shows that SetEnabled reached
  // the file.
  EXPECT_TRUE(removed->row.Enabled);
  EXPECT_FALSE(Remove(home.Path().string(), "a-1")->found);
  InstalledPlugin bad;
  bad.Name = "-bad";
  EXPECT_EQ(Upsert(home.Path().string(), bad).error().Message(),
            "invalid plugin name \"-bad\"");
  // 100 rows less the removed a-1; the rejected "-bad" added none.
  EXPECT_EQ(LoadState(home.Path().string())->Plugins.size(), 99u);
  EXPECT_EQ(RelativeRoot("/h", "/h/plugins/x"), "plugins/x");
  EXPECT_EQ(RelativeRoot("/h", "/h"), "/h");
  EXPECT_EQ(RelativeRoot("/h", "/elsewhere/./x"), "/elsewhere/x");
}

}  // namespace
}  // namespace qm::pluginpkg
