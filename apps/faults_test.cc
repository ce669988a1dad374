// Faults a new user met in `quillmot serve`: what a malformed body and a
// misplaced setting are answered with.
#include <gmock/gmock.h>

#include "platform/env.h"
#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using ::testing::HasSubstr;

class FaultsTest : public ServeFixture {
 protected:
  // The server again, on a configuration with extra lines.
  void restartWith(const std::string& extra) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::ofstream(home_ / "config.toml", std::ios::app) << extra;
    fs::remove(tmp_.Path() / "port");
    start();
  }
  // The first "turn_done" on the stream's replay.
  nlohmann::json turnDone() {
    nlohmann::json done;
    eventually([&] {
      auto j = nlohmann::json::parse(call(port_, "GET", "/events/replay").body, nullptr, false);
      if (!j.is_object() || !j["frames"].is_array()) return false;
      for (const auto& f : j["frames"]) {
        if (f.value("kind", "") == "turn_done") done = f;
      }
      return done.is_object();
    });
    return done;
  }
};

TEST_F(FaultsTest, ABodyThatIsNotJSONSaysWhereItBreaks) {
  struct Case {
    std::string route, body, message;
    int offset;
  };
  const std::vector<Case> cases = {
      {"/submit", R"({"input": "hi)", "unexpected end of JSON input", 13},
      {"/submit", "{input: 1}", "invalid character 'i' looking for beginning of object key string", 2},
      {"/resume", R"({"path": "a.jsonl",})", "invalid character '}' looking for beginning of object key string", 20},
      {"/delete-session", "not json", "invalid character 'o' in literal null (expecting 'u')", 2},
  };
  for (const auto& c : cases) {
    auto r = call(port_, "POST", c.route, c.body);
    EXPECT_EQ(r.status, 400) << c.route << " " << c.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j.value("code", ""), "request.bad_body") << r.body;
    EXPECT_EQ(j.value("error", ""),
              fmt::format("the request body could not be read: {} at byte {}", c.message, c.offset))
        << r.body;
    EXPECT_EQ(j["params"].value("offset", -1), c.offset) << r.body;
  }
  // A body that parses but lacks its field is still told which one.
  auto missing = call(port_, "POST", "/submit", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_THAT(missing.body, HasSubstr(R"("code":"request.missing_field","error":"missing input")"));
}

TEST_F(FaultsTest, APresetWrittenInTheAgentSectionIsReportedNotIgnored) {
  restartWith("\n[agent]\npreset = \"delivery\"\n");
  auto r = call(port_, "GET", "/status");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object() && j.contains("loadWarnings")) << r.body;
  EXPECT_THAT(j["loadWarnings"].dump(), HasSubstr("agent.preset is not a setting and is ignored; a session's preset "
                                                  "is chosen with POST /preset"));
  EXPECT_EQ(j.value("preset", ""), "balanced");
  // The route takes the spellings it knows and refuses others.
  EXPECT_EQ(call(port_, "POST", "/preset", R"({"preset":"vedidadu"})").status / 100, 2);
  EXPECT_EQ(call(port_, "POST", "/preset", R"({"preset":"delivery"})").status, 400);
}

TEST_F(FaultsTest, AProviderKeyComesFromTheCredentialsFileAndIsNamedThereWhenMissing) {
  // Only in the server's environment, which provider keys are not read from:
  // the turn fails before sending, naming the variable and the file (the
  // home folder is HOME here, so it reads ~/.env).
  ASSERT_TRUE(platform::Setenv("QM_FAULTS_REMOTE_KEY", "from-the-environment"));
  restartWith(
      "\n[[providers]]\nname = \"remote\"\nkind = \"openai\"\nbase_url = \"https://api.example.invalid/v1\"\n"
      "model = \"m\"\napi_key_env = \"QM_FAULTS_REMOTE_KEY\"\n"
      "\n[[providers]]\nname = \"nearby\"\nkind = \"openai\"\nbase_url = \"" +
      provider_.OpenAIBaseURL() + "\"\nmodel = \"m\"\napi_key_env = \"QM_FAULTS_NEARBY_KEY\"\n");
  ASSERT_TRUE(platform::Unsetenv("QM_FAULTS_REMOTE_KEY"));
  ASSERT_EQ(call(port_, "POST", "/model", R"({"ref":"remote/m"})").status, 204);
  ASSERT_EQ(call(port_, "POST", "/submit", R"({"input":"hello"})").status, 202);
  EXPECT_THAT(turnDone().value("err", ""),
              HasSubstr("provider \"remote\" has no API key: QM_FAULTS_REMOTE_KEY is set in the shell's environment, "
                        "but provider keys are read from ~/.env only; put the line QM_FAULTS_REMOTE_KEY=... there"));

  // With the line in the credentials file the request carries the key.
  std::ofstream(home_ / ".env") << "QM_FAULTS_NEARBY_KEY=sk-from-the-file\n";
  fs::permissions(home_ / ".env", fs::perms::owner_read | fs::perms::owner_write);
  restartWith("");
  provider_.Enqueue(ScriptedTurn().Text("hi"));
  ASSERT_EQ(call(port_, "POST", "/model", R"({"ref":"nearby/m"})").status, 204);
  ASSERT_EQ(call(port_, "POST", "/submit", R"({"input":"hello"})").status, 202);
  EXPECT_EQ(turnDone().value("err", ""), "");
  ASSERT_EQ(provider_.Requests().size(), 1u);
  EXPECT_EQ(provider_.Requests()[0].Header("Authorization"), "Bearer sk-from-the-file");
}

}  // namespace
}  // namespace qm::servetest
