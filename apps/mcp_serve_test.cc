// The real `quillmot serve` with a configured MCP server: the model calls
// the server's connect tool, a later turn calls its echo tool and gets the
// server's answer, and SIGTERM leaves no server process behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/process.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedTurn;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// Processes whose environment names this home: the servers and all they started.
std::vector<int> processesOfHome(const std::string& home) {
  std::vector<int> out;
  const std::string needle = "QUILLMOT_HOME=" + home;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::string env = readFile(e.path() / "environ");
    std::string stat = readFile(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    for (size_t at = 0; (at = env.find(needle, at)) != std::string::npos; ++at) {
      const size_t end = at + needle.size();
      if ((at == 0 || env[at - 1] == '\0') && (end == env.size() || env[end] == '\0')) {
        out.push_back(std::stoi(pid));
        break;
      }
    }
  }
  return out;
}

TEST(MCPServe, ConfiguredServerReachesTheModelAndLeavesNothingBehind) {
  if (!qm::testing::HaveProgram("node") || !qm::testing::HaveProgram("npm") || !qm::testing::HaveProgram("curl")) {
    GTEST_SKIP() << "node, npm and curl are needed";
  }
  const std::string sdk = QM_MCP_SDKCHECK_DIR;
  ASSERT_EQ(qm::testing::InstallNpmPackages(sdk, "@modelcontextprotocol/sdk"), "");
  qm::testing::TempDir tmp;
  const fs::path home = tmp.Path() / "home", ws = tmp.Path() / "ws";
  fs::create_directories(home);
  fs::create_directories(ws);
  qm::testing::ScriptedProviderServer provider;
  qm::testing::WriteFile(
      home / "config.toml",
      "default_model = \"scripted/scripted-model\"\n[permissions]\nmode = \"allow\"\n[[providers]]\nname = "
      "\"scripted\"\nkind = \"anthropic\"\nbase_url = \"" +
          provider.AnthropicBaseURL() +
          "\"\nmodel = \"scripted-model\"\napi_key_env = \"QM_SERVE_KEY\"\n\n[[plugins]]\nname = \"everything\"\n"
          "command = \"node\"\nargs = [\"" +
          sdk + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js\", \"stdio\"]\n");
  qm::testing::WriteFile(home / ".env", "QM_SERVE_KEY=k\n", 0600);

  provider.Enqueue(ScriptedTurn().ToolUse("c1", "mcp__everything__connect", {"{}"}).StopReason("tool_use"));
  provider.Enqueue(ScriptedTurn().Text("connecting"));
  provider.Enqueue(ScriptedTurn().ToolUse("c2", "mcp__everything__echo", {R"({"message":"hi there"})"})
                       .StopReason("tool_use"));
  provider.Enqueue(ScriptedTurn().Text("done"));

  auto cmd = qm::platform::Command::Create(
      qm::Background(), QM_QUILLMOT_BIN,
      {"serve", "--port-file", (tmp.Path() / "port").string(), "--token-file", (tmp.Path() / "token").string()});
  cmd->Dir = ws.string();
  std::vector<std::string> env = {"QUILLMOT_HOME=" + home.string(), "QUILLMOT_STATE_HOME=" + home.string(),
                                  "HOME=" + home.string(), "PATH=" + std::string(getenv("PATH"))};
  cmd->Env = env;
  std::string log;
  std::mutex logMu;
  cmd->Stderr = [&](std::string_view s) {
    std::lock_guard lock(logMu);
    log.append(s);
  };
  cmd->Stdout = cmd->Stderr;
  ASSERT_TRUE(cmd->Start());
  auto logText = [&] {
    std::lock_guard lock(logMu);
    return log;
  };
  ASSERT_TRUE(eventually([&] { return !readFile(tmp.Path() / "port").empty(); }, std::chrono::seconds(60)))
      << logText();
  auto trimmed = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  };
  const std::string addr = trimmed(readFile(tmp.Path() / "port")), token = trimmed(readFile(tmp.Path() / "token"));
  auto submit = [&](const std::string& input) {
    return qm::testing::CaptureCommand("curl -s -o /dev/null -w '%{http_code}' -H 'Cookie: quillmot_token=" + token +
                                       "' -H 'Content-Type: application/json' -d '{\"input\":\"" + input +
                                       "\"}' http://" + addr + "/submit");
  };
  ASSERT_EQ(submit("connect the server"), "202") << logText();
  auto replay = [&] {
    return qm::testing::CaptureCommand("curl -s -H 'Cookie: quillmot_token=" + token + "' http://" + addr +
                                       "/events/replay");
  };
  // Waits for the provider's nth request, answering the approval prompts of
  // the tool calls on the way as a user would.
  std::set<std::string> approved;
  auto serveUntil = [&](size_t n) {
    return eventually(
        [&] {
          if (provider.Requests().size() >= n) return true;
          const std::string frames = replay();
          const std::string marker = R"("kind":"approval_request","approval":{"id":")";
          for (size_t at = 0; (at = frames.find(marker, at)) != std::string::npos; ++at) {
            const size_t from = at + marker.size();
            const std::string id = frames.substr(from, frames.find('"', from) - from);
            if (!approved.insert(id).second) continue;
            (void)qm::testing::CaptureCommand(
                "curl -s -o /dev/null -H 'Cookie: quillmot_token=" + token +
                "' -H 'Content-Type: application/json' -d '{\"id\":\"" + id +
                "\",\"allow\":true,\"session\":false,\"persist\":false}' http://" + addr + "/approve");
          }
          return false;
        },
        std::chrono::seconds(60));
  };
  ASSERT_TRUE(serveUntil(2))
      << provider.Requests().size() << " requests\n"
      << logText() << "\n"
      << replay().substr(0, 6000);
  // The connect tool answered the model: the server is up or on its way.
  const std::string second = provider.Requests()[1].body;
  EXPECT_TRUE(second.find("MCP server \\\"everything\\\" is connected") != std::string::npos ||
              second.find("is initializing on first use") != std::string::npos)
      << second.substr(second.size() > 3000 ? second.size() - 3000 : 0);
  // The next turn is taken once the first one is done.
  ASSERT_TRUE(eventually([&] { return submit("echo it") == "202"; }, std::chrono::seconds(30))) << logText();
  ASSERT_TRUE(serveUntil(4))
      << provider.Requests().size() << " requests\n"
      << logText() << "\n"
      << replay().substr(0, 6000);
  const auto requests = provider.Requests();
  EXPECT_NE(requests[3].body.find("Echo: hi there"), std::string::npos) << requests[3].body.substr(0, 3000);
  EXPECT_FALSE(processesOfHome(home.string()).empty());

  ::kill(cmd->Pid(), SIGTERM);
  (void)cmd->Wait();
  EXPECT_TRUE(eventually([&] { return processesOfHome(home.string()).empty(); }, std::chrono::seconds(10)))
      << "left: " << processesOfHome(home.string()).size() << "\n"
      << logText();
}

}  // namespace
