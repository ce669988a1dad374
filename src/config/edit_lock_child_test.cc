// The child that holds or cycles edit locks for the multi-process lock tests;
// every test program that spawns it links this file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/edit_lock.h"
#include "config/test_env.h"
#include "platform/env.h"
#include "testing/child_process.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// In a child: the registry of the parent's home, then the role's work.
TEST(EditLockChild, Role) {
  const std::string role = testing::ChildRole();
  if (role.rfind("config-lock-", 0) != 0) GTEST_SKIP() << "runs only as a multi-process child";
  platform::ScopedUserDirs dirs(testenv::QueriesFor(platform::Getenv("QM_LOCK_HOME")));
  std::vector<std::string> files;
  const std::string joined = platform::Getenv("QM_LOCK_FILES");
  for (std::string_view f : text::Fields(joined)) files.emplace_back(f);
  if (role == "config-lock-hold") {
    auto held = lockConfigFilesEdits(files);
    ASSERT_TRUE(held) << held.error().Message();
    testing::ChildReport("held");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return;
  }
  // config-lock-cycle: take and release the files many times.
  for (int i = 0; i < 40; ++i) {
    auto held = lockConfigFilesEdits(files);
    ASSERT_TRUE(held) << held.error().Message();
    (*held)();
  }
  testing::ChildReport("done");
}

}  // namespace
}  // namespace qm::config
