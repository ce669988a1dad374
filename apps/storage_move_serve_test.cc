// Moving a data root through a served pane that holds the desktop's
// settings-edit grant: the pane runs in a process of its own (this test
// program again, in a child role), is killed with SIGKILL in the middle of
// the copy and started again; the restarted server refuses every other move
// until the unfinished one is run to its end, and no file is lost.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/register.h"
#include "config/storage.h"
#include "config/test_env.h"
#include "fileutil/atomic.h"
#include "platform/env.h"
#include "platform/userdirs.h"
#include "serve/hub.h"
#include "serve/listener.h"
#include "serve_fixture_test.h"
#include "serve_runtime.h"
#include "testing/child_process.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using servetest::call;
using servetest::eventually;

constexpr std::string_view kPaneRole = "granted-pane";

// Every regular file below dir by relative path, with its content; the
// temporary files of an interrupted copy and the root marker are no data.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".quillmot-") || name.starts_with(".atomic-")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out[fs::relative(it->path(), dir).string()] = s.str();
  }
  return out;
}

// The child: one pane of the program's own assembly, with the grant the
// desktop gives every pane, on 127.0.0.1. With QM_PANE_STALL set, the copy
// into that folder stops for good after three files, as a slow disk would.
TEST(StorageMoveChild, GrantedPane) {
  if (testing::ChildRole() != kPaneRole) GTEST_SKIP() << "runs only as a child of the storage move test";
  const std::string home = platform::Getenv("QM_PANE_HOME");
  platform::ScopedUserDirs dirs(config::testenv::QueriesFor(home));
  platform::ScopedEnv env({{"QUILLMOT_HOME", std::nullopt},
                           {"QUILLMOT_STATE_HOME", std::nullopt},
                           {"QUILLMOT_CACHE_HOME", std::nullopt},
                           {"XDG_CONFIG_HOME", std::nullopt}});
  config::InvalidateStorageDirs();
  const std::string stall = platform::Getenv("QM_PANE_STALL");
  int copied = 0;
  fileutil::ScopedMoveSeams seams([&](const fs::path& from, const fs::path& to) {
    auto r = fileutil::SystemRename(from, to);
    if (!stall.empty() && to.string().starts_with(stall) && ++copied == 3) {
      testing::ChildReport("stalled");
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return r;
  });
  boot::RegisterAll();
  serve::HubOptions ho;
  ho.Auth.Mode = "none";
  ho.Grant = [](const serve::ServerPtr& s) { s->AllowProviderEdit(); };
  ho.Build = [](const Context& ctx, const serve::RuntimeOptions& ro) { return app::BuildServeRuntime(ctx, ro); };
  serve::Hub hub(std::move(ho));
  auto opened = hub.Open(Background(), platform::Getenv("QM_PANE_WS"), "", "");
  ASSERT_TRUE(opened) << opened.error().Message();
  auto listener = serve::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  const std::string addr = (*listener)->Addr();
  testing::ChildReport("port " + addr.substr(addr.rfind(':') + 1));
  (void)serve::RunGracefulListener(Background(), **listener, hub.Handler());
}

class StorageMove : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    if (!testing::ChildRole().empty()) GTEST_SKIP();
    fs::create_directories(ws_);
    testing::WriteFile(quillmotHome() / "config.toml",
                       "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\n"
                       "kind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"scripted-model\"\n",
                       0600);
    // The state root lives in the home root: its archive is what moves.
    for (int i = 0; i < 12; ++i) {
      testing::WriteFile(quillmotHome() / "archive" / ("old-" + std::to_string(i) + ".jsonl"),
                         std::string(40000 + i, static_cast<char>('a' + i)));
    }
    archive_ = tree(quillmotHome() / "archive");
  }

  // Starts the pane process; its port.
  int startPane(const std::string& stall) {
    pane_.emplace(testing::ChildProcess::SpawnSelf(
        "StorageMoveChild.GrantedPane", kPaneRole,
        {{"QM_PANE_HOME", home().string()}, {"QM_PANE_WS", ws_.string()}, {"QM_PANE_STALL", stall}}));
    for (auto line = pane_->ReadLine(std::chrono::seconds(60)); line;
         line = pane_->ReadLine(std::chrono::seconds(60))) {
      if (line->starts_with("port ")) return std::stoi(line->substr(5));
    }
    ADD_FAILURE() << "the pane never listened";
    return 0;
  }

  // The configuration's model is served by provider.
  void useProvider(const testing::ScriptedProviderServer& provider) {
    testing::WriteFile(quillmotHome() / "config.toml",
                       "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\n"
                       "kind = \"openai\"\nbase_url = \"" +
                           provider.OpenAIBaseURL() + "\"\nmodel = \"scripted-model\"\n",
                       0600);
  }
  json storage(int port) { return json::parse(call(port, "GET", "/storage").body, nullptr, false); }
  std::string sessionPath(int port) {
    const json list = json::parse(call(port, "GET", "/runtimes").body, nullptr, false);
    return list.is_array() && !list.empty() ? list[0].value("sessionPath", "") : "";
  }
  // Runs a move of the state root to target_ to its end; the final view.
  json moveState(int port) {
    // The turn just answered may still be landing: a busy pane is asked again.
    servetest::Reply started;
    eventually([&] {
      started = call(port, "POST", "/storage/move", json({{"root", "state"}, {"dir", target_.string()}}).dump());
      return started.status != 409;
    });
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_TRUE(eventually([&] { return storage(port)["move"].value("done", false); })) << storage(port).dump();
    return storage(port);
  }

  // A second `quillmot serve` on the same home, in a workspace of its own:
  // stopped (SIGTERM) and reaped at the latest when it goes.
  struct OtherServe {
    int pid = -1;
    int port = 0;
    void stop() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
    ~OtherServe() { stop(); }
  };
  // Starts it and waits for its port; pid and port stay unset when it does not come up.
  void startOther(OtherServe& other) {
    const fs::path ws = dir() / "other-ws";
    const fs::path portFile = dir() / "other.port";
    fs::create_directories(ws);
    other.pid = servetest::spawnServe(ws, {"--auth", "none", "--port-file", portFile.string()},
                                      {{"QUILLMOT_HOME", quillmotHome().string()},
                                       {"QUILLMOT_STATE_HOME", quillmotHome().string()},
                                       {"HOME", home().string()}},
                                      dir() / "other.log");
    if (other.pid > 0) other.port = servetest::portFromFile(portFile, std::chrono::seconds(60));
  }

  fs::path ws_ = dir() / "ws";
  fs::path target_ = dir() / "new-state";
  std::map<std::string, std::string> archive_;
  std::optional<testing::ChildProcess> pane_;
};

TEST_F(StorageMove, AMoveKilledMidCopyBlocksOthersUntilItIsRunToItsEnd) {
  int port = startPane(target_.string());
  ASSERT_GT(port, 0);
  const json target = {{"root", "state"}, {"dir", target_.string()}};
  auto started = call(port, "POST", "/storage/move", target.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::parse(started.body)["ok"], true);
  // A second move while the first runs is refused.
  auto second = call(port, "POST", "/storage/move", target.dump());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(json::parse(second.body)["code"], "storage.move_running");
  auto stalled = pane_->ReadLine(std::chrono::seconds(60));
  ASSERT_EQ(stalled, std::optional<std::string>("stalled"));
  json view = storage(port);
  EXPECT_EQ(view["editable"], true);
  EXPECT_EQ(view["move"]["phase"], "copying") << view.dump();
  EXPECT_GT(view["move"]["bytes"].get<int64_t>(), 0) << view.dump();
  EXPECT_EQ(view["pending"]["phase"], "copying") << view.dump();
  pane_->Kill(SIGKILL);
  pane_->Wait();
  pane_.reset();

  port = startPane("");
  ASSERT_GT(port, 0);
  view = storage(port);
  EXPECT_EQ(view["pending"], json({{"root", "state"}, {"to", target_.string()}, {"phase", "copying"}})) << view.dump();
  EXPECT_FALSE(view.contains("move"));  // the tracker was the dead process's
  // Any other move waits for the unfinished one.
  auto other =
      call(port, "POST", "/storage/move", json({{"root", "state"}, {"dir", (dir() / "elsewhere").string()}}).dump());
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_EQ(json::parse(other.body)["code"], "storage.move_running");
  EXPECT_NE(json::parse(other.body)["error"].get<std::string>().find("again to finish it first"), std::string::npos);
  // Nothing was lost on the way: the source is whole.
  EXPECT_EQ(tree(quillmotHome() / "archive"), archive_);

  auto resumed = call(port, "POST", "/storage/move", target.dump());
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  ASSERT_TRUE(eventually([&] { return storage(port)["move"].value("done", false); })) << storage(port).dump();
  view = storage(port);
  EXPECT_EQ(view["move"]["phase"], "done") << view.dump();
  EXPECT_FALSE(view["move"].contains("err")) << view.dump();
  EXPECT_FALSE(view.contains("pending"));
  EXPECT_EQ(tree(target_ / "archive"), archive_);
  EXPECT_FALSE(fs::exists(quillmotHome() / "archive"));
  config::InvalidateStorageDirs();
  EXPECT_EQ(config::storageRootDir("state"), target_.string());
  // Done stays shown until the next move of this server.
  EXPECT_EQ(storage(port)["move"]["done"], true);
}

// A pane that holds a session when its state root moves goes on in the new
// folder: the next turn, and its usage, are there after a restart; the old
// folder is gone and no lease or lock was carried into the new one.
TEST_F(StorageMove, APaneHoldingASessionGoesOnInTheMovedFolder) {
  testing::ScriptedProviderServer provider;
  useProvider(provider);
  int port = startPane("");
  ASSERT_GT(port, 0);
  provider.Enqueue(testing::ScriptedTurn().Text("first answer").Usage(11, 3));
  servetest::submitAt(port, "first question", "first answer");
  const std::string before = sessionPath(port);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(before.starts_with(quillmotHome().string())) << before;
  const fs::path moved = target_ / fs::relative(before, quillmotHome());

  const json view = moveState(port);
  EXPECT_FALSE(view["move"].contains("err")) << view.dump();
  EXPECT_FALSE(view["move"].contains("detail")) << [&] {
    std::string left;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(quillmotHome(), ec), end; !ec && it != end; it.increment(ec))
      left += it->path().string() + "\n";
    return left;
  }();
  EXPECT_EQ(sessionPath(port), moved.string());
  // Every lease or lock in the new folder is the pane's own, taken there.
  const std::string pid = std::to_string(pane_->pid());
  for (const auto& [rel, body] : tree(target_)) {
    if (!rel.ends_with(".lease.json")) continue;
    EXPECT_NE(body.find(pid), std::string::npos) << rel << ": " << body;
  }
  EXPECT_FALSE(fs::exists(quillmotHome() / "sessions"));

  provider.Enqueue(testing::ScriptedTurn().Text("second answer").Usage(13, 5));
  servetest::submitAt(port, "second question", "second answer");
  auto usage = [&] { return json::parse(call(port, "GET", "/usage?days=1").body, nullptr, false); };
  // Killed once the turn and its usage record are on disk, in the new folder.
  auto turnsRecorded = [&] {
    int turns = 0;
    for (const auto& [rel, body] : tree(target_ / "stats")) {
      for (size_t at = 0; (at = body.find("\"turn\":true", at)) != std::string::npos; ++at) ++turns;
    }
    return turns;
  };
  EXPECT_TRUE(eventually([&] { return turnsRecorded() == 2; })) << turnsRecorded();
  EXPECT_TRUE(eventually(
      [&] { return tree(target_)[fs::relative(moved, target_).string()].find("second answer") != std::string::npos; }));
  pane_->Kill(SIGKILL);
  pane_->Wait();
  pane_.reset();

  port = startPane("");
  ASSERT_GT(port, 0);
  ASSERT_EQ(call(port, "POST", "/resume", json({{"path", moved.string()}}).dump()).status, 204);
  std::vector<std::string> said;
  for (const auto& m : servetest::historyAt(port)) said.push_back(m.value("content", ""));
  EXPECT_NE(std::find(said.begin(), said.end(), "first answer"), said.end());
  EXPECT_NE(std::find(said.begin(), said.end(), "second answer"), said.end());
  EXPECT_EQ(usage()["turns"], 2) << usage().dump();
  EXPECT_EQ(usage()["tokens"], 11 + 3 + 13 + 5) << usage().dump();
}

// A build that has something to say (here a system prompt file that is not
// there) says it again when the moved pane is rebuilt: that notice goes into
// the session's wire log in the new folder, and the old folder is gone, not
// kept for the user to compare and delete by hand.
TEST_F(StorageMove, WhatTheRebuildSaysIsLoggedInTheNewFolderAndNothingIsLeftBehind) {
  testing::ScriptedProviderServer provider;
  useProvider(provider);
  std::ofstream(quillmotHome() / "config.toml", std::ios::app)
      << "\n[agent]\nsystem_prompt_file = \"missing-prompt.md\"\n";
  int port = startPane("");
  ASSERT_GT(port, 0);
  provider.Enqueue(testing::ScriptedTurn().Text("first answer"));
  servetest::submitAt(port, "first question", "first answer");
  const std::string before = sessionPath(port);
  ASSERT_TRUE(before.starts_with(quillmotHome().string())) << before;
  const fs::path wire = fs::path(before).replace_extension("").string() + ".wire.jsonl";
  auto notices = [](const fs::path& file) {
    int n = 0;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) n += line.find("missing-prompt.md") != std::string::npos;
    return n;
  };

  const json view = moveState(port);
  EXPECT_FALSE(view["move"].contains("err")) << view.dump();
  EXPECT_FALSE(view["move"].contains("detail")) << view.dump();
  EXPECT_FALSE(view.contains("leftBehind")) << view.dump();
  EXPECT_FALSE(fs::exists(wire));
  EXPECT_FALSE(fs::exists(quillmotHome() / "projects"));
  const fs::path movedWire = target_ / fs::relative(wire, quillmotHome());
  EXPECT_EQ(sessionPath(port), (target_ / fs::relative(before, quillmotHome())).string());
  EXPECT_TRUE(eventually([&] { return notices(movedWire) > 0; })) << "the rebuild's notice is not in " << movedWire;
}

// A second server, the real `quillmot serve` in another workspace, holds a
// session in the state root: the move is refused naming that process and
// the session, and nothing moves.
TEST_F(StorageMove, AMoveIsRefusedWhileAnotherServerHoldsASessionInTheFolder) {
  testing::ScriptedProviderServer provider;
  useProvider(provider);
  const int port = startPane("");
  ASSERT_GT(port, 0);

  OtherServe other;
  startOther(other);
  ASSERT_GT(other.pid, 0);
  ASSERT_GT(other.port, 0);
  const int otherPid = other.pid;
  const int otherPort = other.port;
  provider.Enqueue(testing::ScriptedTurn().Text("other answer"));
  servetest::submitAt(otherPort, "other question", "other answer");
  const std::string otherSession =
      json::parse(call(otherPort, "GET", "/status").body, nullptr, false).value("sessionPath", "");
  ASSERT_TRUE(qm::testing::PathWithin(otherSession, quillmotHome())) << otherSession;

  auto refused = call(port, "POST", "/storage/move", json({{"root", "state"}, {"dir", target_.string()}}).dump());
  EXPECT_EQ(refused.status, 409) << refused.body;
  const json body = json::parse(refused.body, nullptr, false);
  EXPECT_EQ(body.value("code", ""), "storage.in_use") << refused.body;
  const std::string said = body.value("error", "");
  EXPECT_NE(said.find("pid " + std::to_string(otherPid)), std::string::npos) << said;
  EXPECT_NE(said.find(fs::path(otherSession).stem().string()), std::string::npos) << said;
  EXPECT_FALSE(storage(port).contains("move")) << storage(port).dump();
  EXPECT_TRUE(fs::exists(otherSession));
  EXPECT_EQ(tree(target_), (std::map<std::string, std::string>{}));
}

// A second `quillmot serve` on the same home that has not saved any session
// yet: the move is refused naming it (its next turn would go to the old
// folder); once it has stopped, the move goes ahead.
TEST_F(StorageMove, AMoveIsRefusedWhileAnotherServerRunsEvenWithoutASession) {
  const int port = startPane("");
  ASSERT_GT(port, 0);
  OtherServe other;
  startOther(other);
  ASSERT_GT(other.pid, 0);
  ASSERT_GT(other.port, 0);
  const int otherPid = other.pid;

  const json target = {{"root", "state"}, {"dir", target_.string()}};
  auto refused = call(port, "POST", "/storage/move", target.dump());
  EXPECT_EQ(refused.status, 409) << refused.body;
  const json body = json::parse(refused.body, nullptr, false);
  EXPECT_EQ(body.value("code", ""), "storage.in_use") << refused.body;
  EXPECT_NE(body.value("error", "").find("pid " + std::to_string(otherPid)), std::string::npos) << refused.body;
  EXPECT_FALSE(storage(port).contains("move")) << storage(port).dump();
  EXPECT_EQ(tree(target_), (std::map<std::string, std::string>{}));

  other.stop();
  ASSERT_TRUE(eventually([&] { return !servetest::processAlive(otherPid); }, std::chrono::seconds(60)));
  // Its command supervisors end just after it and hold its registration
  // until then: the move is admitted once the last of them is gone.
  servetest::Reply moved;
  EXPECT_TRUE(eventually([&] {
    moved = call(port, "POST", "/storage/move", target.dump());
    return moved.status != 409;
  }, std::chrono::seconds(30))) << moved.body;
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(eventually([&] { return storage(port)["move"].value("done", false); })) << storage(port).dump();
  EXPECT_EQ(tree(target_ / "archive"), archive_);
}

}  // namespace
}  // namespace qm
