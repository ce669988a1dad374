// What a crash left in the session folder is finished by `quillmot serve`
// in the background: the server answers while the walk over the saved
// sessions is still held up, and a session the user resumes first is
// finished first, before it is read.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_fixture_test.h"
#include "store/meta.h"
#include "store/recovery.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using servetest::call;
using servetest::eventually;
using servetest::readAll;

void writeAll(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// The program's state in a root of its own beside the home; the test fills
// the session folder before it starts the server.
class StartupReconcileServe : public servetest::ServeFixture {
 protected:
  void SetUp() override {
    fs::create_directories(ws_);
    writeAll(state_ / "config.toml",
             fmt::format("default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\n"
                         "kind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n",
                         provider_.OpenAIBaseURL()));
    std::string slug = fs::absolute(ws_).string();
    for (char& c : slug) {
      if (c == '/') c = '-';
    }
    sessions_ = state_ / "projects" / slug / "sessions";
    extraEnv_ = {{"QUILLMOT_HOME", state_.string()},
                 {"QUILLMOT_STATE_HOME", state_.string()},
                 {"QUILLMOT_CACHE_HOME", (tmp_.Path() / "cache").string()},
                 {"XDG_CONFIG_HOME", (tmp_.Path() / "xdg-config").string()},
                 {"XDG_CACHE_HOME", (tmp_.Path() / "xdg-cache").string()},
                 {"XDG_STATE_HOME", (tmp_.Path() / "xdg-state").string()}};
  }

  fs::path state_ = tmp_.Path() / "state";
  fs::path sessions_;
};

TEST_F(StartupReconcileServe, TheFirstAnswerComesWhileTheWalkWaitsAndAResumedSessionIsFinishedFirst) {
  // An overlong name the walk shortens first; its metadata is saved under the
  // new name's lock, which this test holds: the walk waits there.
  const std::string longStem(230, 's');
  const fs::path longPath = sessions_ / (longStem + ".jsonl");
  writeAll(longPath, "{\"role\":\"user\",\"content\":\"kept\"}\n");
  writeAll(sessions_ / (longStem + ".jsonl.meta"), "{\"id\":\"" + longStem + "\"}");
  writeAll(sessions_ / (longStem + ".events.jsonl"), "");
  const fs::path shortPath = sessions_ / (store::recoveryParentStem(longStem) + ".jsonl");
  std::optional<filelock::Lock> held;
  {
    auto lock = store::LockSessionMetaPath(shortPath.string());
    ASSERT_TRUE(lock) << lock.error().Message();
    held.emplace(std::move(*lock));
  }
  // A delete a crash cut short.
  const fs::path crashed = sessions_ / "crashed.jsonl";
  writeAll(crashed, "{\"role\":\"user\",\"content\":\"gone\"}\n");
  writeAll(sessions_ / "crashed.events.jsonl", "");
  writeAll(sessions_ / "crashed.cleanup-pending.json", "{\n  \"operation\": \"delete\",\n  \"createdAt\": 1\n}");

  start();
  ASSERT_EQ(call(port_, "GET", "/status").status, 200);
  // Answered while the walk still waits for the lock.
  EXPECT_TRUE(fs::exists(sessions_ / (longStem + ".events.jsonl")));
  EXPECT_TRUE(fs::exists(crashed));

  // Resumed before the walk reached it: the delete is finished first.
  auto resumed = call(port_, "POST", "/resume", nlohmann::json({{"path", crashed.string()}}).dump());
  EXPECT_EQ(resumed.status, 400);
  EXPECT_EQ(resumed.body, "invalid session path\n");
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_FALSE(fs::exists(sessions_ / "crashed.events.jsonl"));
  EXPECT_FALSE(fs::exists(sessions_ / "crashed.cleanup-pending.json"));

  // Let go, the walk carries on to its end.
  held.reset();
  EXPECT_TRUE(eventually([&] { return fs::exists(shortPath) && !fs::exists(longPath); })) << readAll(tmp_.Path() / "serve.log");
  EXPECT_TRUE(eventually([&] { return !fs::exists(sessions_ / (longStem + ".events.jsonl")); }));
  EXPECT_TRUE(fs::exists(sessions_ / (store::recoveryParentStem(longStem) + ".jsonl.meta")));
}

TEST_F(StartupReconcileServe, ACrashCleanupMarkerIsFinishedWithoutAnyoneOpeningTheSession) {
  const fs::path crashed = sessions_ / "crashed.jsonl";
  writeAll(crashed, "{\"role\":\"user\",\"content\":\"gone\"}\n");
  writeAll(sessions_ / "crashed.events.jsonl", "");
  fs::create_directories(sessions_ / "crashed.ckpt");
  writeAll(sessions_ / "crashed.cleanup-pending.json", "");
  const fs::path kept = sessions_ / "kept.jsonl";
  writeAll(kept, "{\"role\":\"user\",\"content\":\"kept\"}\n");
  start();
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(crashed) && !fs::exists(sessions_ / "crashed.cleanup-pending.json");
  })) << readAll(tmp_.Path() / "serve.log");
  EXPECT_FALSE(fs::exists(sessions_ / "crashed.events.jsonl"));
  EXPECT_FALSE(fs::exists(sessions_ / "crashed.ckpt"));
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace qm
