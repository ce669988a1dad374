// An edited and re-sent message over `quillmot serve`: "POST /submit" with
// the text the message had before the edit runs the new text as a turn, and
// the transcript marks the new message edited and keeps the old text. The
// bypass switch of the same server turns auto-approval on and off.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_child_test.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace {

using qm::apptest::eventually;
using qm::apptest::Reply;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

// Each test gets a server of its own, started in SetUp, and reads its state back two ways: over
// HTTP through /status, and from the transcript file that /status names in sessionPath.
class ServeEditedSubmit : public qm::apptest::ServedProgramTest {
 protected:
  void SetUp() override {
    makeFolders("ws");
    WriteFile(home_ / "config.toml",
              fmt::format("default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\n"
                          "kind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n",
                          provider_.OpenAIBaseURL()));
    start({"--token-file", (tmp_.Path() / "token").string()});
  }
  nlohmann::json status() { return nlohmann::json::parse(http("GET", "/status").body, nullptr, false); }
  // A reply without "running" counts as busy, so a wait on this goes on polling instead of ending
  // early.
  bool idle() { return !status().value("running", true); }
  // The user lines of the transcript on disk, in order.
  std::vector<nlohmann::json> transcriptUsers() {
    std::vector<nlohmann::json> out;
    // No session path, or a path with no file yet, gives an empty list, so a caller can poll until
    // the transcript appears.
    const std::string path = status().value("sessionPath", "");
    if (path.empty() || !std::filesystem::exists(path)) return out;
    std::istringstream in(qm::testing::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a line that is not whole JSON into a discarded value,
      // which the object check then skips.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("role", "") == "user") out.push_back(j);
    }
    return out;
  }
};

TEST_F(ServeEditedSubmit, AnEditedMessageRunsAgainAndKeepsItsOriginal) {
  provider_.Enqueue(ScriptedTurn().Text("about the repository"));
  provider_.Enqueue(ScriptedTurn().Text("about the tests"));
  Reply first = http("POST", "/submit", nlohmann::json{{"input", "summarise the repository"}}.dump());
  ASSERT_EQ(first.status, 202) << first.body << log();
  // The request count is tested along with idle() because a server that has accepted the input but
  // not begun its turn could look idle too.
  ASSERT_TRUE(eventually([&] { return provider_.Requests().size() >= 1 && idle(); })) << log();

  Reply edited = http("POST", "/submit",
                      nlohmann::json{{"input", "summarise the tests"}, {"original", "summarise the repository"}}.dump());
  ASSERT_EQ(edited.status, 202) << edited.body << log();
  // Requests() still holds the first turn's request, so the edited turn is the one that brings the
  // count to 2, at index 1.
  ASSERT_TRUE(eventually([&] { return provider_.Requests().size() >= 2 && idle(); })) << log();
  EXPECT_NE(provider_.Requests()[1].body.find("summarise the tests"), std::string::npos);

  std::vector<nlohmann::json> users;
  ASSERT_TRUE(eventually([&] {
    users = transcriptUsers();
    // The size check comes first, as back() must not be called on an empty list. The last poll's
    // lines stay in users for the checks below.
    return users.size() >= 2 && users.back().value("edited", false);
  })) << log();
  // The first message is still in the transcript, and the mark belongs to the new one alone.
  EXPECT_FALSE(users.front().value("edited", false)) << users.front().dump();
  EXPECT_NE(users.back().value("content", "").find("summarise the tests"), std::string::npos) << users.back().dump();
  EXPECT_EQ(users.back().value("original", ""), "summarise the repository") << users.back().dump();
}

TEST_F(ServeEditedSubmit, TheBypassSwitchTurnsAutoApprovalOnAndOff) {
  ASSERT_EQ(http("POST", "/bypass", R"({"on":true})").status, 204) << log();
  EXPECT_EQ(status().value("toolApprovalMode", ""), "yolo");
  EXPECT_TRUE(status().value("bypass", false));
  ASSERT_EQ(http("POST", "/bypass", R"({"on":false})").status, 204) << log();
  EXPECT_EQ(status().value("toolApprovalMode", ""), "ask");
  // The fallback is the opposite of what is expected, here true and above false, so a status
  // without the field fails either check.
  EXPECT_FALSE(status().value("bypass", true));
}

}  // namespace
