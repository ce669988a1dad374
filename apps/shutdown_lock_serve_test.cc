// A server asked to end while another process holds its session file's
// lock: the save it cannot make in place becomes a recovery copy beside the
// session, so the turn it had not saved yet is there after a restart.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_fixture_test.h"
#include "store/lease.h"
#include "store/load.h"
#include "store/paths.h"

namespace qm::servetest {
namespace {

using nlohmann::json;

class ShutdownLockServe : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  }
  // The recovery copies of the session at path: "<stem>-recovery-<16 hex digits>.jsonl" beside it.
  static std::vector<std::string> recoveryCopies(const std::string& path) {
    const fs::path p(path);
    const std::regex name(std::regex_replace(p.stem().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          "-recovery-[0-9a-f]{16}\\.jsonl");
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(p.parent_path())) {
      if (std::regex_match(e.path().filename().string(), name)) out.push_back(e.path().string());
    }
    return out;
  }
};

TEST_F(ShutdownLockServe, ALockHeldThroughATerminationRequestLeavesARecoveryCopyWithTheTurn) {
  eventStream stream(port_);
  ASSERT_TRUE(eventually([&] { return stream.count(": connected") == 1; }));
  provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"sleep 30"})"}).StopReason("tool_use"));
  ASSERT_EQ(call(port_, "POST", "/submit", json({{"input", "wait for the lock"}}).dump()).status, 202);
  ASSERT_TRUE(eventually([&] { return stream.count("\"tool_dispatch\"") > 0; }));
  const std::string session = bodyOf(call(port_, "GET", "/status")).value("sessionPath", "");
  ASSERT_TRUE(session.ends_with(".jsonl")) << session;

  {
    // Another process (this one) holds the session file's lock from before
    // the request until the server has gone. The server may be saving the
    // turn's steps: wait for the lock.
    Result<store::sessionLockFile> held = Fail(store::ErrSessionFileLockHeld);
    ASSERT_TRUE(eventually([&] { return bool(held = store::tryTakeSessionLockFile(store::sessionFileLockPath(session))); }));
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(waitExit(std::chrono::seconds(120)), 0);
    held->Unlock();
  }
  EXPECT_EQ(readAll(session).find("the server was stopped"), std::string::npos)
      << "the locked session was written in place";
  const auto copies = recoveryCopies(session);
  ASSERT_EQ(copies.size(), 1u) << "no recovery copy beside " << session;
  const std::string diag = readAll(store::SessionConflicts(session));
  EXPECT_NE(diag.find(R"("mode":"shutdown","outcome":"forked_file_lock_recovery")"), std::string::npos) << diag;

  fs::remove(tmp_.Path() / "port");
  start();
  ASSERT_EQ(call(port_, "POST", "/resume", json({{"path", copies[0]}}).dump()).status, 204);
  const json h = history();
  std::vector<std::string> users;
  for (const auto& m : h)
    if (m.value("role", "") == "user") users.push_back(m.value("content", ""));
  EXPECT_EQ(users, std::vector<std::string>{"wait for the lock"}) << h.dump();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back().value("interrupted", ""), "the server was stopped") << h.dump();
}

}  // namespace
}  // namespace qm::servetest
