// Faults a new user met in `quillmot serve`: what a malformed body and a
// misplaced setting are answered with.
#include <gmock/gmock.h>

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

}  // namespace
}  // namespace qm::servetest
