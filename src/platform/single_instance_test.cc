#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// A second claim of the same identifier hands its arguments and folder to the
// first, whatever the length of the runtime folder (sun_path holds 108 bytes).
TEST(SingleInstanceTest, ASecondClaimHandsOverInShortAndLongRuntimeFolders) {
  testing::TempDir tmp;
  const std::string id = "com.quillmot.kestry.0123456789abcdef";
  for (const fs::path& runtime : {tmp.Path() / "run", tmp.Path() / std::string(150, 'x') / "run"}) {
    SCOPED_TRACE(runtime.string().size());
    fs::create_directories(runtime);
    ScopedEnv env({{"XDG_RUNTIME_DIR", runtime.string()}});
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> gotArgs;
    std::string gotCwd;
    bool called = false;
    auto first = ClaimSingleInstance(id, {}, "/first", [&](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mu);
      gotArgs = std::move(args);
      gotCwd = std::move(cwd);
      called = true;
      cv.notify_all();
    });
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_NE(*first, nullptr);

    auto second = ClaimSingleInstance(id, {"a", "b c"}, "/second", {});
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(*second, nullptr) << "the second claim took the instance";
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return called; }));
    EXPECT_EQ(gotCwd, "/second");
    EXPECT_EQ(gotArgs, (std::vector<std::string>{"a", "b c"}));
    lock.unlock();

    // Once the first lets go, the next claim is the instance.
    first->reset();
    auto third = ClaimSingleInstance(id, {}, "/third", {});
    ASSERT_TRUE(third) << third.error().Message();
    EXPECT_NE(*third, nullptr);
  }
}

}  // namespace
}  // namespace qm::platform
