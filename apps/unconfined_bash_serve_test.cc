// Bash run outside the sandbox (`[sandbox] bash = "off"`) through the real
// `quillmot serve`: the user's own allow rules hold, for the foreground and
// a background sub-agent alike; the command judge follows cd and knows what
// a repository configures; and a background job's output keeps the
// program's secrets out of its log, the model requests and the events.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hash/base64.h"
#include "subagent_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using servetest::call;
using servetest::eventually;
using servetest::readAll;
using servetest::routedModel;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

class UnconfinedBashServe : public servetest::ServeFixture {
 protected:
  void SetUp() override {}

  void startWith(std::string_view top) {
    writeHome(top);
    start();
    if (auth_ == "token") {
      ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "serve-token"); }));
      token_ = servedToken();
    }
    ASSERT_TRUE(eventually([&] { return call(port_, "GET", "/status", "", token_).status == 200; }));
    const json s = json::parse(call(port_, "GET", "/sandbox", "", token_).body, nullptr, false);
    ASSERT_EQ(s.value("effectiveBash", ""), "off") << s.dump();
  }

  // The bash approvals raised so far, each refused.
  int refuseApprovals() {
    int n = 0;
    for (const json& a : approvalRequests("bash", refused_)) {
      const std::string id = a.value("id", "");
      refused_.insert(id);
      n++;
      call(port_, "POST", "/approve", json{{"id", id}, {"allow", false}, {"session", false}}.dump());
    }
    return n;
  }

  // One bash call of the model in a turn of its own, every approval refused; whether it asked.
  bool runRefusing(const std::string& command) {
    const std::string id = "call" + std::to_string(++calls_);
    model_.parent(routedModel::tool(id, "bash", json{{"command", command}}.dump()));
    model_.parent(routedModel::text("done " + id));
    servetest::Reply r;
    eventually([&] {
      r = call(port_, "POST", "/submit", json{{"input", "run " + id}}.dump());
      return r.status != 409;
    });
    EXPECT_EQ(r.status, 202) << r.body;
    int asked = 0;
    EXPECT_TRUE(eventually(
        [&] {
          asked += refuseApprovals();
          auto h = history();
          return !h.empty() && h.back().value("role", "") == "assistant" &&
                 h.back().value("content", "") == "done " + id;
        },
        30s))
        << command;
    return asked > 0;
  }

  // The tool result of a child's call, from the replayed stream.
  std::string childResult(const std::string& id) {
    const json replay = json::parse(call(port_, "GET", "/events/replay").body, nullptr, false);
    if (!replay.is_object()) return "";
    for (const auto& f : replay["frames"]) {
      if (f.value("kind", "") != "tool_result" || !f.contains("tool")) continue;
      if (f["tool"].value("id", "") == id) return f["tool"].value("output", f.dump());
    }
    return "";
  }

  routedModel model_{provider_};
  std::string token_;  // the gate's, under --auth token
  fs::path out_ = tmp_.Path() / "outside";
  std::set<std::string> refused_;
  int calls_ = 0;
};

// `mode = "allow"` with a bare "bash" allow rule: an append in the workspace
// runs unasked, and a background sub-agent's same call is not refused.
TEST_F(UnconfinedBashServe, TheUsersAllowRulesHoldForTheForegroundAndABackgroundSubagent) {
  startWith("[permissions]\nmode = \"allow\"\nallow = [\"bash\"]\n\n[sandbox]\nbash = \"off\"\n\n");
  EXPECT_FALSE(runRefusing("echo x >> notes.txt"));
  EXPECT_EQ(readAll(ws_ / "notes.txt"), "x\n");

  model_.parent(routedModel::tool("c1", "task", R"({"prompt":"[[bg]] append a line","run_in_background":true})"));
  model_.parent(routedModel::tool("w1", "wait", R"({"timeout_seconds":60})"));
  model_.parent(routedModel::text("All done."));
  model_.childWith("[[bg]]", routedModel::tool("cb1", "bash", R"({"command":"echo y >> notes.txt"})"));
  model_.childWith("[[bg]]", routedModel::text("Appended."));
  submit("append in the background", "All done.");
  ASSERT_TRUE(eventually([&] { return !childResult("c1/cb1").empty(); })) << toolResult("w1");
  EXPECT_THAT(childResult("c1/cb1"), Not(HasSubstr("interactive approver")));
  EXPECT_EQ(readAll(ws_ / "notes.txt"), "x\ny\n");
  EXPECT_EQ(refuseApprovals(), 0);
}

// The default approval mode's allow fallback, outside the sandbox: a
// relative target after cd lands where cd went, git's --output writes where
// it says, and a git command in a repository that configures a filter
// driver starts it; each asks, and refused, leaves nothing behind.
TEST_F(UnconfinedBashServe, TheJudgeFollowsCdGitOutputAndARepositorysDrivers) {
  startWith("[sandbox]\nbash = \"off\"\n\n");
  fs::create_directories(out_);
  std::ofstream(ws_ / "file.txt") << "a\n";
  const fs::path nested = ws_ / "nested";
  const std::string ran = (out_ / "filter-ran").string();
  ASSERT_EQ(
      std::system(("git init -q " + nested.string() + " && cd " + nested.string() +
                   " && git config filter.x.clean 'touch " + ran + "; cat' && echo '* filter=x' > .gitattributes" +
                   " && echo a > a.txt && git -c filter.x.clean=cat add -A && git -c filter.x.clean=cat" +
                   " -c user.name=t -c user.email=t@t commit -qm one && echo bb > a.txt")
                      .c_str()),
      0);
  const std::string out = out_.string();
  struct Case {
    std::string command;
    fs::path marker;
  };
  const std::vector<Case> cases = {
      {"cd " + out + " && touch x", out_ / "x"},
      {"cd " + out + " && cp " + (ws_ / "file.txt").string() + " copied", out_ / "copied"},
      {"cd " + out + " && mkdir made", out_ / "made"},
      {"pushd " + out + " && touch pushed", out_ / "pushed"},
      {"git diff --output=" + out + "/patch", out_ / "patch"},
      {"git log --output " + out + "/log", out_ / "log"},
      {"git -C nested status", out_ / "filter-ran"},
      {"cd nested && git diff", out_ / "filter-ran"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(runRefusing(c.command)) << c.command << " ran unasked";
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.marker))) << c.command << " left " << c.marker;
  }
  // Inside, they still run unasked.
  for (const std::string command : {"cd nested && touch in.txt", "git diff --output=patch.txt", "git status"})
    EXPECT_FALSE(runRefusing(command)) << command;
  EXPECT_TRUE(fs::exists(nested / "in.txt"));
  EXPECT_TRUE(fs::exists(ws_ / "patch.txt"));
}

// A background job prints a provider key, its base64 and the serve token:
// its log file, the model's requests and the events hold none of them.
TEST_F(UnconfinedBashServe, ABackgroundJobsLogHoldsNoSecret) {
  constexpr std::string_view kKey = "qm-marker-provider-key-7c04e1aa";
  fs::create_directories(home_);
  std::ofstream(home_ / ".env") << "MYPROVIDER_API_KEY=" << kKey << "\n";
  auth_ = "token";
  startWith("[sandbox]\nbash = \"off\"\n\n");
  const std::string token = token_;
  ASSERT_GE(token.size(), 16u);
  ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})", token).status, 204);
  const std::string env = (home_ / ".env").string();
  // Printed in pieces, so the key spans the chunks the job's output comes in;
  // then base64 at two alignments, and the token.
  const std::string command = "printf qm-marker-provider; sleep 0.3; printf -- '-key-7c04e1aa\\n'; cut -d= -f2 " + env +
                              " | tr -d '\\n' | base64; base64 -w0 " + env + "; echo; cat " +
                              (home_ / "serve-token").string();
  model_.parent(routedModel::tool("b1", "bash", json{{"command", command}, {"run_in_background", true}}.dump()));
  model_.parent(routedModel::tool("w1", "wait", R"({"timeout_seconds":60})"));
  model_.parent(routedModel::text("done"));
  servetest::Reply r;
  eventually([&] {
    r = call(port_, "POST", "/submit", json{{"input", "print them"}}.dump(), token);
    return r.status != 409;
  });
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually(
      [&] {
        auto h = json::parse(call(port_, "GET", "/history", "", token).body, nullptr, false);
        return h.is_array() && !h.empty() && h.back().value("content", "") == "done";
      },
      60s));

  std::vector<fs::path> logs;
  for (auto it = fs::recursive_directory_iterator(home_); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().extension() == ".log" &&
        it->path().string().find("/logs/") == std::string::npos)
      logs.push_back(it->path());
  ASSERT_FALSE(logs.empty()) << "no job log under " << home_;
  const std::string alone = hash::Base64Encode(kKey);
  const std::string inFile = hash::Base64Encode("MYPROVIDER_API_KEY=" + std::string(kKey) + "\n");
  const std::vector<std::string> secrets = {std::string(kKey), alone.substr(0, 40), inFile.substr(28, 28), token};
  for (const auto& log : logs) {
    const std::string text = readAll(log);
    EXPECT_THAT(text, HasSubstr("[redacted: MYPROVIDER_API_KEY]")) << log;
    for (const auto& s : secrets) EXPECT_THAT(text, Not(HasSubstr(s))) << log;
  }
  const std::string replay = call(port_, "GET", "/events/replay", "", token).body;
  for (const auto& body : model_.parentBodies())
    for (const auto& s : secrets) EXPECT_THAT(body, Not(HasSubstr(s)));
  for (const auto& s : secrets) EXPECT_THAT(replay, Not(HasSubstr(s)));
}

// The user's config.toml names an MCP server whose address carries a
// token and whose header a key: a command that prints the file shows the
// model placeholders, and no event holds a value.
TEST_F(UnconfinedBashServe, TheMCPTokensOfTheConfigurationReachNoModelRequest) {
  constexpr std::string_view kURLToken = "qm-mcp-url-token-9f8e7d6c";
  constexpr std::string_view kHeaderKey = "qm-mcp-header-key-1a2b3c4d";
  startWith(
      fmt::format("[sandbox]\nbash = \"off\"\n\n[[plugins]]\nname = \"docs\"\ntype = \"http\"\n"
                  "url = \"http://127.0.0.1:9/mcp?token={}&v=1\"\nauto_start = false\n"
                  "headers = {{ \"X-Api-Key\" = \"{}\" }}\n\n",
                  kURLToken, kHeaderKey));
  const std::string config = (home_ / "config.toml").string();
  ASSERT_THAT(readAll(config), HasSubstr(kURLToken));
  EXPECT_FALSE(runRefusing("cat " + config));
  const std::string result = toolResult("call1");
  EXPECT_THAT(result, HasSubstr("[redacted: mcp docs url token]"));
  EXPECT_THAT(result, HasSubstr("[redacted: mcp docs header X-Api-Key]"));
  const std::string replay = call(port_, "GET", "/events/replay").body;
  for (std::string_view secret : {kURLToken, kHeaderKey}) {
    EXPECT_THAT(result, Not(HasSubstr(secret)));
    EXPECT_THAT(replay, Not(HasSubstr(secret)));
    for (const auto& body : model_.parentBodies()) EXPECT_THAT(body, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace qm
