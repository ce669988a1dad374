// MCP servers on the official SDK (src/plugin/sdkcheck/http_server.mjs, which
// says what each mode and route does), run with node on 127.0.0.1 for the
// tests of the remote transports. The SDK comes from npm into the build
// folder once; without node and npm the tests are skipped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/provider_server.h"

namespace qm::plugin::sdktest {

inline std::string SDKDir() { return QM_MCP_SDKCHECK_DIR; }

// "" when the SDK is ready, else why the tests cannot run.
inline std::string PrepareSDK() {
  if (!::qm::testing::HaveProgram("node") || !::qm::testing::HaveProgram("npm")) {
    return "node and npm are not installed (install the Debian packages nodejs and npm)";
  }
  return ::qm::testing::InstallNpmPackages(SDKDir(), "@modelcontextprotocol/sdk");
}

#define QM_REQUIRE_MCP_SDK()                                                 \
  do {                                                                       \
    static const std::string why = ::qm::plugin::sdktest::PrepareSDK();      \
    if (!why.empty()) GTEST_SKIP() << "the official MCP SDK is missing: " << why; \
  } while (0)

// One server process; killed when the object goes.
class SDKServer {
 public:
  // mode: streamable, json or sse; args as the script takes them.
  SDKServer(std::string mode, std::vector<std::string> args = {}) : mode_(std::move(mode)), args_(std::move(args)) {
    startProcess(0);
  }
  ~SDKServer() { stop(); }
  SDKServer(const SDKServer&) = delete;
  SDKServer& operator=(const SDKServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  // Stops the process and starts a new one on the same port: sessions are gone.
  void restart() {
    stop();
    startProcess(port_);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void startProcess(int port) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"node", SDKDir() + "/http_server.mjs", mode_};
    for (const auto& a : args_) argv.push_back(a);
    if (port > 0) {
      argv.push_back("--port");
      argv.push_back(std::to_string(port));
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::chdir(SDKDir().c_str());
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execvp("node", cargv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) {
        // A restart may race the old socket's release: try again briefly.
        break;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop();
      if (port > 0 && ++retries_ < 20) {
        ::usleep(100000);
        return startProcess(port);
      }
      throw std::runtime_error("the SDK test server did not start: " + line);
    }
  }

  std::string mode_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int port_ = 0;
  int retries_ = 0;
};

// The JSON lines of a server's --log file.
inline std::vector<nlohmann::json> ReadLog(const std::filesystem::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

inline std::vector<nlohmann::json> Grants(const std::filesystem::path& p) {
  std::vector<nlohmann::json> out;
  for (auto& j : ReadLog(p)) {
    if (j.value("grant", false)) out.push_back(j);
  }
  return out;
}

// An oauth.json for the test server's token endpoint: the access token
// expires in expires_in seconds (it is unknown to the server, so a request
// with it would be refused) and the refresh token is accepted.
inline nlohmann::ordered_json OAuthState(const std::string& origin, const std::string& resource,
                                         const std::string& expiry_rfc3339, const std::string& token_type = "Bearer") {
  return {{"version", 1},
          {"resource", resource},
          {"issuer", origin + "/"},
          {"authorization_endpoint", origin + "/authorize"},
          {"token_endpoint", origin + "/token"},
          {"client_id", "quillmot-test"},
          {"token_endpoint_auth_method", "none"},
          {"access_token", "stale-token"},
          {"refresh_token", "r0"},
          {"token_type", token_type},
          {"expiry", expiry_rfc3339}};
}

}  // namespace qm::plugin::sdktest
