// The MCP server of the tests: our own small server on Debian's node
// (src/testing/programs/mcp_server.mjs), which says what each mode and tool does.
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

inline std::string TestServerScript() { return QM_MCP_TEST_SERVER; }

// Skips the test without node.
#define QM_REQUIRE_NODE()                                                          \
  do {                                                                             \
    if (!::qm::testing::HaveProgram("node")) {                                     \
      GTEST_SKIP() << "node is not installed (install the Debian package nodejs)"; \
    }                                                                              \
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

// A stdio record for the test server in a mode; wire_log receives what the client sent.
inline Spec TestServer(std::string name, std::string mode = "tools", const std::string& wire_log = "") {
  Spec s;
  s.Name = std::move(name);
  s.Command = "node";
  s.Args = {TestServerScript(), std::move(mode)};
  if (!wire_log.empty()) s.Args.push_back(wire_log);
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
