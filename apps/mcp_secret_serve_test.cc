// A credential in a configured MCP server's URL under the real `quillmot
// serve`: the server cannot be reached, and every text that tells so (the
// connect tool's answer to the model, the "/mcp connect" notice, the
// reconnect route, the events and the session files) shows the URL masked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using Json = nlohmann::json;

// A loopback port nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    return 9;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Every file below dir, concatenated, but for the user's configuration and
// its repair copies, which hold the URL as the user wrote it.
std::string everyFile(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename().string().starts_with("config.toml")) continue;
    if (it->path().lexically_relative(dir).string().starts_with("repair/")) continue;
    out += "== " + it->path().string() + "\n" + readAll(it->path()) + "\n";
  }
  return out;
}

class MCPSecretServe : public ServeFixture {
 protected:
  void SetUp() override {
    writeHome("[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n");
    std::ofstream(home_ / "config.toml", std::ios::app) << fmt::format(
        "\n[[plugins]]\nname = \"keyed\"\ntype = \"http\"\n"
        "url = \"http://127.0.0.1:{}/mcp?api_key=QMSECRET-apikey-71&token=QMSECRET-token-72&access_token=QMSEC73\"\n"
        "\n[[plugins]]\nname = \"pathed\"\ntype = \"http\"\n"
        "url = \"http://qmuser:QMSECRET-pass-74@127.0.0.1:{}/bad/QMSECRET-path-75?key=QMSECRET-key-76&x=QMSEC77\"\n",
        closedPort(), closedPort());
    start();
  }

  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const Json& e : events()) {
      if (e.value("kind", "") == "notice" && e.contains("text") && e["text"].is_string()) out.push_back(e["text"]);
    }
    return out;
  }
};

TEST_F(MCPSecretServe, ACredentialInTheServersURLIsMaskedInEveryTextKeptOrShown) {
  // The model asks for the server; the tool's failure goes back to it.
  provider_.Enqueue(ScriptedTurn().ToolUse("c1", "mcp__keyed__connect", {"{}"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("no server then"));
  submit("connect it", "no server then");
  EXPECT_NE(toolResult("c1").find("127.0.0.1"), std::string::npos) << toolResult("c1");
  // Of an address with a password and a key in its path, the host and the first segment are shown.
  provider_.Enqueue(ScriptedTurn().ToolUse("c2", "mcp__pathed__connect", {"{}"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("not that one either"));
  submit("connect the other", "not that one either");
  EXPECT_NE(toolResult("c2").find("127.0.0.1"), std::string::npos) << toolResult("c2");
  EXPECT_NE(toolResult("c2").find("/bad/"), std::string::npos) << toolResult("c2");

  // The command and the route say why too.
  Reply r;
  ASSERT_TRUE(eventually([&] {
    r = call(port_, "POST", "/submit", Json({{"input", "/mcp connect keyed"}}).dump());
    return r.status != 409;
  }));
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] {
    for (const std::string& n : notices()) {
      if (n.starts_with("mcp connect: ")) return true;
    }
    return false;
  })) << ::testing::PrintToString(notices());
  Reply reconnect = call(port_, "POST", "/mcp/reconnect", Json({{"name", "keyed"}}).dump());
  EXPECT_EQ(reconnect.status, 502) << reconnect.body;
  EXPECT_NE(reconnect.body.find("127.0.0.1"), std::string::npos) << reconnect.body;
  Reply other = call(port_, "POST", "/mcp/reconnect", Json({{"name", "pathed"}}).dump());
  EXPECT_EQ(other.status, 502) << other.body;

  std::string seen = reconnect.body + "\n" + other.body + "\n" + call(port_, "GET", "/events/replay").body + "\n" +
                     call(port_, "GET", "/mcp").body + "\n" + call(port_, "GET", "/history").body + "\n";
  for (const auto& req : provider_.Requests()) seen += req.body + "\n";
  seen += everyFile(home_);
  seen += readAll(tmp_.Path() / "serve.log");
  for (const char* secret : {"QMSECRET-apikey-71", "QMSECRET-token-72", "QMSEC73", "QMSECRET-pass-74",
                             "QMSECRET-path-75", "QMSECRET-key-76", "QMSEC77"}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in:\n" << seen;
  }
}

}  // namespace
}  // namespace qm::servetest
