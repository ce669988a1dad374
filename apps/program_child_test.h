// Helpers of the tests that run the program as a child process and talk to
// its listening server with curl, the way a user's shell does.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::apptest {

inline std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Polls f until it holds or the limit passes; its last answer.
template <typename F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

struct Reply {
  int status = 0;
  std::string body;
};

// One request to http://addr with the access token's cookie; the body goes
// through the scratch file.
inline Reply curlWithToken(const std::filesystem::path& scratch, const std::string& addr, const std::string& token,
                           const std::string& method, const std::string& path, const std::string& body = "") {
  std::filesystem::remove(scratch);
  std::string cmd = "curl -s --max-time 60 -o " + shellQuote(scratch.string()) + " -w '%{http_code}' -X " + method +
                    " -H " + shellQuote("Cookie: quillmot_token=" + token);
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
  cmd += " " + shellQuote("http://" + addr + path);
  Reply r;
  r.status = std::atoi(qm::testing::CaptureCommand(cmd).c_str());
  if (std::filesystem::exists(scratch)) r.body = qm::testing::ReadFile(scratch);
  return r;
}

// A test of `quillmot serve` run as a child in a private home: start it on
// a port file, talk to it with curl and the access token, SIGTERM it at the end.
class ServedProgramTest : public ::testing::Test {
 protected:
  // The home and the workspace folder (named ws) under the scratch folder.
  void makeFolders(std::string_view ws) {
    home_ = tmp_.Path() / "home";
    ws_ = tmp_.Path() / std::string(ws);
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(ws_);
  }
  void TearDown() override { stop(); }

  // The homes, HOME and PATH, extraEnv_, then extra (NAME=value each).
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"QUILLMOT_HOME=" + home_.string(), "QUILLMOT_STATE_HOME=" + home_.string(),
                                  "QUILLMOT_CACHE_HOME=" + (home_ / "cache").string(), "HOME=" + home_.string(),
                                  "PATH=" + std::string(getenv("PATH")),
                                  // The program's sockets stay in the test's folder.
                                  "XDG_RUNTIME_DIR=" + (tmp_.Path() / "run").string()};
    e.insert(e.end(), extraEnv_.begin(), extraEnv_.end());
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // `serve --port-file <scratch>/port` and args; with wait, until the port
  // file is written, then the address and the token (from --token-file when
  // args name one, else the home's).
  void start(std::vector<std::string> args = {}, const std::vector<std::string>& extra_env = {}, bool wait = true) {
    std::filesystem::remove(tmp_.Path() / "port");
    std::vector<std::string> argv = {"serve", "--port-file", (tmp_.Path() / "port").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    cmd_ = qm::platform::Command::Create(qm::Background(), program_.string(), argv);
    cmd_->Dir = ws_.string();
    cmd_->Env = env(extra_env);
    cmd_->CombinedOutput = true;
    cmd_->Stdout = [this](std::string_view b) {
      std::lock_guard lock(logMu_);
      log_.append(b);
    };
    auto started = cmd_->Start();
    ASSERT_TRUE(started) << started.error().Message();
    if (!wait) return;
    const std::filesystem::path port = tmp_.Path() / "port";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(port) && !qm::testing::ReadFile(port).empty(); }))
        << log();
    std::filesystem::path token_file = home_ / "serve-token";
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--token-file") token_file = args[i + 1];
    }
    addr_ = firstLine(qm::testing::ReadFile(port));
    // A server that signs in by password writes no token.
    token_ = std::filesystem::exists(token_file) ? firstLine(qm::testing::ReadFile(token_file)) : std::string();
  }

  // SIGTERM, then the graceful end.
  void stop() {
    if (!cmd_) return;
    if (cmd_->Started() && !cmd_->Exited()) ::kill(cmd_->Pid(), SIGTERM);
    (void)cmd_->Wait();
    cmd_.reset();
  }

  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  Reply http(const std::string& method, const std::string& path, const std::string& body = "") {
    return curlWithToken(tmp_.Path() / "reply", addr_, token_, method, path, body);
  }

  qm::testing::TempDir tmp_;
  // The program beside this test binary.
  std::filesystem::path program_ = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quillmot";
  std::filesystem::path home_, ws_;
  qm::testing::ScriptedProviderServer provider_;
  std::shared_ptr<qm::platform::Command> cmd_;
  std::mutex logMu_;
  std::string log_;
  std::string addr_, token_;
  std::vector<std::string> extraEnv_;  // NAME=value beside the homes

 private:
  static std::string firstLine(std::string s) {
    s.erase(s.find_last_not_of("\n") + 1);
    return s;
  }
};

}  // namespace qm::apptest
