/*
 * Checks the facts a Linux host gives and how the temporary folder follows TMPDIR.
 */
#include "platform/host.h"

#include "platform/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qm::platform {
namespace {

TEST(Host, Facts) {
  EXPECT_EQ(HostPathStyle(), path::PathStyle::Posix);
  EXPECT_FALSE(PathsCaseInsensitive());
  EXPECT_EQ(HostOS(), "linux");
  EXPECT_EQ(TargetOS(), "linux");
  EXPECT_EQ(ProcessID(), static_cast<int>(::getpid()));
  auto host = Hostname();
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_FALSE(host->empty());
}

TEST(Host, TempDirFollowsTMPDIR) {
  {
    ScopedEnv env{{"TMPDIR", "/somewhere/tmp"}};
    EXPECT_EQ(TempDir(), "/somewhere/tmp");
  }
  // nullopt unsets TMPDIR whatever the test run started with, so the fallback is what gets tested.
  ScopedEnv env{{"TMPDIR", std::nullopt}};
  EXPECT_EQ(TempDir(), "/tmp");
}

}  // namespace
}  // namespace qm::platform
