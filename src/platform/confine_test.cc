#include "platform/confine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

using ::testing::HasSubstr;

// A stand-in bwrap that fails its probe the way the real one does when the
// kernel refuses a namespace, or some other way.
std::string fakeBubblewrap(const std::filesystem::path& dir, std::string_view says) {
  std::filesystem::create_directories(dir);
  testing::WriteFile(dir / "bwrap", "#!/bin/sh\necho '" + std::string(says) + "' >&2\nexit 1\n", 0755);
  return dir.string();
}

TEST(HostConfinement, SaysWhyItCannotConfine) {
  testing::TempDir tmp;
  struct Case {
    std::string path;  // the search path
    std::string code;
    std::string why;
  };
  const Case cases[] = {
      {(tmp.Path() / "empty").string(), "sandbox.bubblewrap_missing", "bubblewrap is not installed"},
      // A relative entry names the workspace: a bwrap there is never used.
      {"relative/bin", "sandbox.bubblewrap_missing", "bubblewrap is not installed"},
      {fakeBubblewrap(tmp.Path() / "userns",
                      "bwrap: No permissions to create new namespace, likely because the kernel does not allow "
                      "non-privileged user namespaces."),
       "sandbox.userns_disabled", "user namespaces are disabled"},
      {fakeBubblewrap(tmp.Path() / "other", "bwrap: Failed to mount tmpfs: No such device"),
       "sandbox.bubblewrap_failed", "could not start a sandbox (Failed to mount tmpfs: No such device)"},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"PATH", c.path}};
    const ConfinementSupport s = HostConfinement();
    EXPECT_TRUE(s.Supported) << c.path;
    EXPECT_FALSE(s.Available) << c.path;
    EXPECT_EQ(s.WhyCode, c.code) << c.path;
    EXPECT_THAT(s.Why, HasSubstr(c.why)) << c.path;
    EXPECT_THAT(s.Why, HasSubstr("set [sandbox] bash = \"off\"")) << c.path;
    auto argv = ConfineArgv({}, {"true"});
    ASSERT_FALSE(argv) << c.path;
    EXPECT_EQ(argv.error().Message(), s.Why);
  }
}

TEST(HostConfinement, WrapsTheProgramAfterItsMounts) {
  if (!HostConfinement().Available) GTEST_SKIP() << "no sandbox on this machine: " << HostConfinement().Why;
  testing::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.Path()).string();
  std::filesystem::create_directories(tmp.Path() / "ws" / "hidden");
  testing::WriteFile(tmp.Path() / "ws" / "secret", "k");
  Confinement c;
  c.WriteRoots = {root + "/ws", root + "/missing"};
  c.HiddenPaths = {root + "/ws/secret", root + "/ws/hidden", root + "/gone"};
  c.Network = false;
  auto argv = ConfineArgv(c, {"bash", "-c", "x"});
  ASSERT_TRUE(argv) << argv.error().Message();
  const std::vector<std::string>& a = *argv;
  auto at = [&](std::string_view s) { return std::find(a.begin(), a.end(), s) - a.begin(); };
  EXPECT_LT(at("--unshare-net"), at("--"));
  // Writable folders first, hidden paths over them; what does not exist is left out.
  EXPECT_LT(at(root + "/ws"), at(root + "/ws/secret"));
  EXPECT_EQ(a[static_cast<size_t>(at(root + "/ws/secret")) - 1], "/dev/null");
  EXPECT_EQ(a[static_cast<size_t>(at(root + "/ws/hidden")) - 1], "--tmpfs");
  EXPECT_EQ(at(root + "/missing"), static_cast<std::ptrdiff_t>(a.size()));
  EXPECT_EQ(at(root + "/gone"), static_cast<std::ptrdiff_t>(a.size()));
  EXPECT_EQ(std::vector<std::string>(a.end() - 4, a.end()), (std::vector<std::string>{"--", "bash", "-c", "x"}));
  c.Network = true;
  auto shared = ConfineArgv(c, {"true"});
  ASSERT_TRUE(shared);
  EXPECT_EQ(std::find(shared->begin(), shared->end(), "--unshare-net"), shared->end());
}

}  // namespace
}  // namespace qm::platform
