// The real MCP servers of the tests: the SDK's example servers and our small
// servers on the SDK, run with Debian's node.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "plugin/spec.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::plugin {

inline std::string SDKDir() { return QM_MCP_SDKCHECK_DIR; }

// Skips the test without node and npm; installs the packages once.
#define QM_REQUIRE_MCP_SDK()                                                                                  \
  do {                                                                                                        \
    if (!::qm::testing::HaveProgram("node") || !::qm::testing::HaveProgram("npm")) {                          \
      GTEST_SKIP() << "node and npm are not installed (install the Debian packages nodejs and npm)";          \
    }                                                                                                         \
    ASSERT_EQ(::qm::testing::InstallNpmPackages(::qm::plugin::SDKDir(), "@modelcontextprotocol/sdk"), "");   \
  } while (0)

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits up to limit for cond.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A stdio record for one of our servers; wire_log receives what the client sent.
inline Spec TestServer(std::string name, std::string mode, const std::string& wire_log = "") {
  Spec s;
  s.Name = std::move(name);
  s.Command = "node";
  s.Args = {SDKDir() + "/servers.mjs", std::move(mode)};
  if (!wire_log.empty()) s.Args.push_back(wire_log);
  s.Authorized = true;
  s.StartupTimeout = std::chrono::seconds(30);
  return s;
}

inline Spec EverythingServer(std::string name = "everything") {
  Spec s;
  s.Name = std::move(name);
  s.Command = "node";
  s.Args = {SDKDir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"};
  s.Authorized = true;
  s.StartupTimeout = std::chrono::seconds(30);
  return s;
}

inline bool ProcessAlive(int pid) {
  std::error_code ec;
  if (!std::filesystem::exists("/proc/" + std::to_string(pid), ec)) return false;
  // A zombie has exited.
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace qm::plugin
